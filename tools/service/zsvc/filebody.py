"""Reply bodies that lie in blob files, sent from the file in pieces.

On this virtual machine memory taken for the first time costs about ten
times a copy into it. A large download read whole into a new bytes object
paid that for every page of the object, and again for every page-cache
page the blob (its pages dropped after its upload) was read into. A file
body goes out piece by piece instead, read by direct reads into a kept
buffer (no cache pages at all); where the file system refuses direct reads,
through the cache (sendfile on a plain socket), its pages dropped once
sent, so the next piece is read into pages just given back."""
import errno
import mmap
import os
import socket
import ssl
import threading

STREAM_MIN = 1 << 20  # ranges from this size are sent from the file
PIECE = 1 << 20  # bytes read and sent at a time
BUF_POOL_MAX = 8
ALIGN = 4096  # of a direct read's offset, length and buffer

_BUFS, _BUFS_LOCK = [], threading.Lock()


class ShortFile(OSError):
    """The file ended before the bytes its reply announced."""


class FileBody:
    """A reply body: byte strings and file ranges (path, start, end) back to
    back. It has a length and slices (a slice is a FileBody too, so faults
    that cut or slow a reply send part of it the same way); bytes() reads
    it whole, for the faults that change a body."""

    def __init__(self, segments):
        self.segments = [s for s in segments if _seg_len(s)]
        self._len = sum(_seg_len(s) for s in self.segments)

    def __len__(self):
        return self._len

    def __getitem__(self, key):
        if not isinstance(key, slice):
            raise TypeError("a file body is sliced, not indexed")
        start, stop, step = key.indices(self._len)
        if step != 1:
            raise ValueError("a file body is sliced without a step")
        out, pos = [], 0
        for s in self.segments:
            n = _seg_len(s)
            lo, hi = max(start - pos, 0), min(stop - pos, n)
            if lo < hi:
                out.append(s[lo:hi] if isinstance(s, bytes) else (s[0], s[1] + lo, s[1] + hi))
            pos += n
        return FileBody(out)

    def __bytes__(self):
        parts = []
        for s in self.segments:
            if isinstance(s, bytes):
                parts.append(s)
                continue
            with open(s[0], "rb") as f:
                f.seek(s[1])
                data = f.read(s[2] - s[1])
            if len(data) != s[2] - s[1]:
                raise ShortFile(f"{s[0]}: {len(data)} of {s[2] - s[1]} bytes")
            parts.append(data)
        return b"".join(parts)

    def send(self, sock):
        """Writes the body to the connection; OSError (ShortFile among them)
        when it cannot be sent whole."""
        for s in self.segments:
            if isinstance(s, bytes):
                sock.sendall(s)
            else:
                _send_range(sock, *s)


def whole(body):
    """The body as bytes (a file body read whole)."""
    return bytes(body) if isinstance(body, FileBody) else body


def join(parts):
    """Bodies back to back: bytes when they all are, else a FileBody."""
    if not any(isinstance(p, FileBody) for p in parts):
        return b"".join(parts)
    return FileBody([s for p in parts for s in (p.segments if isinstance(p, FileBody) else [p])])


def file_range(path, start=0, end=None):
    """The bytes of the file from start to end (the file's end when None,
    or when the file is shorter), as the reply body to send: bytes read at
    once for a small range, else a FileBody. The size is taken now, so the
    reply's length is what a read now would give."""
    size = os.stat(path).st_size
    end = size if end is None else min(end, size)
    start = min(start, end)
    if end - start < STREAM_MIN:
        with open(path, "rb") as f:
            f.seek(start)
            return f.read(end - start)
    return FileBody([(path, start, end)])


def _seg_len(s):
    return len(s) if isinstance(s, bytes) else s[2] - s[1]


def _take_buf():
    with _BUFS_LOCK:
        if _BUFS:
            return _BUFS.pop()
    return mmap.mmap(-1, PIECE)  # page-aligned, as direct reads need


def _give_buf(buf):
    with _BUFS_LOCK:
        if len(_BUFS) < BUF_POOL_MAX:
            _BUFS.append(buf)


def _send_range(sock, path, start, end):
    # Direct reads: with the blob's pages dropped after its upload, a read
    # through the cache costs a page-cache page and a copy out of it for
    # every page (sendfile on a plain socket saves only the copy; it measured
    # no better for the admin fetch).
    if end - start >= STREAM_MIN:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECT | os.O_CLOEXEC)
        except OSError:
            fd = None  # a file system without direct reads
        if fd is not None:
            try:
                if _send_direct(sock, fd, path, start, end):
                    return
            finally:
                os.close(fd)
    _send_buffered(sock, path, start, end)


def _send_direct(sock, fd, path, start, end):
    """Sends the range read by direct reads into a kept buffer: no page-cache
    pages and no copy out of them. False when the file system refuses the
    first read (nothing sent)."""
    buf = _take_buf()
    try:
        view, pos = memoryview(buf), start
        while pos < end:
            at = pos - pos % ALIGN
            want = min(PIECE, -(-(end - at) // ALIGN) * ALIGN)
            try:
                got = os.preadv(fd, [view[:want]], at)
            except OSError as e:
                if e.errno == errno.EINVAL and pos == start:
                    return False
                raise
            stop = min(got, end - at)
            if stop <= pos - at:
                raise ShortFile(f"{path}: ended at {at + got} of {end} bytes")
            sock.sendall(view[pos - at:stop])
            pos = at + stop
        return True
    finally:
        _give_buf(buf)


def _send_buffered(sock, path, start, end):
    """Sends the range through the page cache: by sendfile on a plain
    socket, else through a kept buffer."""
    plain = not isinstance(sock, ssl.SSLSocket)
    drop = end - start >= STREAM_MIN
    buf = None if plain else _take_buf()
    try:
        with open(path, "rb", buffering=0) as f:
            fd, pos, dropped = f.fileno(), start, start
            f.seek(start)
            while pos < end:
                n = min(PIECE, end - pos)
                if plain:
                    got = socket.socket.sendfile(sock, f, pos, n)
                else:
                    view, got = memoryview(buf), 0
                    while got < n:
                        k = f.readinto(view[got:n])
                        if not k:
                            break
                        got += k
                    sock.sendall(view[:got])
                if got < n:
                    raise ShortFile(f"{path}: ended at {pos + got} of {end} bytes")
                if drop and pos > dropped:  # (a length of 0 would mean the whole file)
                    # The piece before this one: the socket has most likely
                    # let go of its pages by now (sendfile lends them).
                    os.posix_fadvise(fd, dropped, pos - dropped, os.POSIX_FADV_DONTNEED)
                    dropped = pos
                pos += got
            if drop and end > dropped:
                os.posix_fadvise(fd, dropped, end - dropped, os.POSIX_FADV_DONTNEED)
    finally:
        if buf is not None:
            _give_buf(buf)
