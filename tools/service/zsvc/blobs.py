"""Blobs: multichunk uploads (both forms), the resume query, ranged and
batched downloads, the blob store on disk, disk usage and the monthly
transfer counters.

A blob is stored ciphertext under a cache key, in `blobs/<cachekey>`, with
its row in `blobs`. Content blobs (btFILE) later get their signature and
thumbnails attached by the change items that name them."""
import base64
import hashlib
import fcntl
import json
import mmap
import os
import queue
import threading
import time
import zlib

import zcrypto

from . import faults, filebody
from .account import authenticate, now_us
from .wire import ApiError, Reply, json_command, malformed, member

BLOB_TYPES = ("btFILE", "btSIG", "btTHUMB1", "btTHUMB2")
MAX_CHUNKS = 491


# Chunks from this size bypass the page cache (see _write_chunk).
DIRECT_MIN = 1 << 20
DIRECT_ALIGN = 4096  # file offsets and memory of direct writes
BOUNCE_LEN = 4 << 20  # bytes of one direct write
BOUNCE_POOL_MAX = 4  # kept bounce buffers
_BOUNCE_POOL, _BOUNCE_LOCK = [], threading.Lock()


def _write_chunk(f, offset, data):
    """Writes data at the file's position (offset). A large chunk goes to
    the disk straight from a kept, aligned buffer (O_DIRECT), bypassing the
    page cache: pages the cache takes anew cost (on a virtual machine)
    several times the copy, and a large upload wrote one for every 4 KiB.
    Its unaligned head and tail, and every write where the file system
    refuses direct writes, go through the cache, whose large chunks are
    then written out and dropped so the next step's write reuses them."""
    if len(data) < DIRECT_MIN:
        f.write(data)
        return
    f.flush()
    data = memoryview(data)
    fd, end = f.fileno(), offset + len(data)
    start = min(end, -(-offset // DIRECT_ALIGN) * DIRECT_ALIGN)
    stop = max(start, end // DIRECT_ALIGN * DIRECT_ALIGN)
    _pwrite_all(fd, data[:start - offset], offset)
    done = _write_direct(fd, data[start - offset:stop - offset], start)
    _pwrite_all(fd, data[done - offset:], done)
    f.seek(end)
    if done < stop:
        os.fdatasync(fd)
        os.posix_fadvise(fd, offset, len(data), os.POSIX_FADV_DONTNEED)


def _pwrite_all(fd, data, pos):
    view = memoryview(data)
    while view:
        n = os.pwrite(fd, view, pos)
        view, pos = view[n:], pos + n


def _write_direct(fd, data, pos):
    """Writes data (a multiple of DIRECT_ALIGN long) at pos (aligned) with
    O_DIRECT through a kept bounce buffer; returns the offset it got to,
    short of the end when the file system refuses direct writes there."""
    if not data:
        return pos
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    with _BOUNCE_LOCK:
        bounce = _BOUNCE_POOL.pop() if _BOUNCE_POOL else None
    try:
        if bounce is None:
            bounce = mmap.mmap(-1, BOUNCE_LEN)  # page-aligned
        fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_DIRECT)
        with memoryview(bounce) as b:
            for i in range(0, len(data), BOUNCE_LEN):
                n = min(len(data) - i, BOUNCE_LEN)
                b[:n] = data[i:i + n]
                wrote = os.pwrite(fd, b[:n], pos)
                pos += wrote - wrote % DIRECT_ALIGN
                if wrote < n:
                    break
    except OSError:
        pass  # no direct writes here (EINVAL): the rest goes through the cache
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)
        if bounce is not None:
            with _BOUNCE_LOCK:
                if len(_BOUNCE_POOL) < BOUNCE_POOL_MAX:
                    _BOUNCE_POOL.append(bounce)
    return pos


STREAM_HOLD_BACK = 64 << 10  # last bytes of a body never streamed: they hold the json part
# The open streams by blob path: one at a time a blob, and a write to the
# blob from any other request stops it first (see StepStream.abandon).
_STREAMS, _STREAMS_LOCK = {}, threading.Lock()


class StepStream:
    """The payload of an upload step written to its blob while the body is
    still received, by a thread of its own, so that the disk's write runs
    beside the receipt. The step's json part comes last, so where it goes
    is a guess: the blob and offset right after the step this connection
    sent before. Only the blob's end is written to (the file must end at
    the offset), and what the step's handler does not claim (another blob
    or offset, a refusal, a body cut short) is cut off again, leaving the
    file as it was. Another request that writes the blob meanwhile (a
    step sent again on a new connection) stops the stream first and owns
    the file from then on: nothing streamed is cut after that write."""

    def __init__(self, path, offset, fd, length, delim):
        self.path, self.offset, self.fd, self.length, self.delim = path, offset, fd, length, delim
        self.start = None  # where payload0's bytes begin in the body
        self.queued = 0  # payload bytes handed to the writer
        self.crc = 0  # CRC-32 of those
        self.done = 0  # payload bytes written
        self.failed = False
        self.claimed = False
        self.jobs = None
        self.writer = None
        self.lock = threading.Lock()  # the writer's start and end, from either request

    @classmethod
    def open(cls, app, guess, length, delim):
        """A stream for a body of length bytes whose parts are delimited by
        delim (b"--" and the boundary), or None when the guess
        (cachekey, offset) does not hold or faults are armed (their delays
        and holds would keep a late step's bytes in the blob)."""
        if guess is None or app.faults.rules:
            return None
        key, offset = guess
        try:
            fd = os.open(blob_path(app, key), os.O_WRONLY | os.O_CLOEXEC)
        except OSError:
            return None
        path = blob_path(app, key)
        with _STREAMS_LOCK:
            if path in _STREAMS or os.fstat(fd).st_size != offset:
                os.close(fd)
                return None
            stream = _STREAMS[path] = cls(path, offset, fd, length, delim)
        return stream

    def feed(self, body, got):
        """body: the kept buffer's view, its first got bytes received (the
        buffer outlives the stream: it is given back after close)."""
        if self.fd is None or self.failed:
            return
        if self.start is None:
            head = bytes(body[:min(got, 4096)])
            end = head.find(b"\r\n\r\n")
            if end < 0:
                if got >= 4096:
                    self.close()
                return
            # payload0 first, its bytes where the body's parse will find them
            if not head.startswith(self.delim + b"\r\n") or b'name="payload0"' not in head[:end]:
                self.close()  # not a one-payload step as this client sends it
                return
            self.start = end + 4
        upto = min(got, self.length - STREAM_HOLD_BACK) - self.start
        # Whole disk blocks only: the handler writes the rest.
        upto = (self.offset + upto) // DIRECT_ALIGN * DIRECT_ALIGN - self.offset
        if upto - self.queued < (256 << 10):
            return
        with self.lock:
            if self.failed:
                return
            if self.writer is None:
                self.jobs = queue.SimpleQueue()
                self.writer = threading.Thread(target=self._write, name="step-stream", daemon=True)
                self.writer.start()
            self.jobs.put((body, self.start + self.queued, self.start + upto))
        # The receiving thread waits for the sender anyway: the CRC-32 of
        # what came is worked out here rather than after the body.
        self.crc = zlib.crc32(body[self.start + self.queued:self.start + upto], self.crc)
        self.queued = upto

    def crc_head(self, part):
        """Gives payload0's part the CRC-32 of the bytes streamed (its own:
        it starts where the stream found it)."""
        if part.name == "payload0" and self.start is not None and self.queued <= len(part.view):
            part.crc_head = (self.queued, self.crc)

    def _write(self):
        last = False
        while not last:
            job = self.jobs.get()
            if job is None:
                return
            # Ranges waiting together go out as one write (fewer, larger
            # writes keep the disk busier).
            body, a, b = job
            while b - a < BOUNCE_LEN:
                try:
                    more = self.jobs.get_nowait()
                except queue.Empty:
                    break
                if more is None:
                    last = True
                    break
                b = more[2]
            if self.failed:
                continue
            data = body[a:b]
            try:
                pos = self.offset + self.done
                head = min(len(data), -(-pos // DIRECT_ALIGN) * DIRECT_ALIGN - pos)
                _pwrite_all(self.fd, data[:head], pos)
                reached = _write_direct(self.fd, data[head:], pos + head)
                _pwrite_all(self.fd, data[reached - pos:], reached)
                self.done += len(data)
            except OSError:
                self.failed = True

    def _finish(self):
        """Waits for the writer to end."""
        with self.lock:
            writer, self.writer = self.writer, None
            if writer is not None:
                self.jobs.put(None)
        if writer is not None:
            writer.join()

    def abandon(self):
        """Another request writes the blob: the stream writes nothing more
        and leaves the file to that write (close cuts nothing)."""
        with self.lock:
            self.failed = True
        self._finish()
        with _STREAMS_LOCK:  # after a cut that close has begun, never before our write
            self.claimed = True

    def claim(self, path, offset, data, first):
        """The payload bytes already in place when a step writes data (its
        first chunk's when first) at offset of the blob at path: 0 when
        none are. A write to the stream's blob cuts it at offset, so what
        was streamed is never cut again afterwards."""
        if self.fd is None or path != self.path:
            return 0
        self._finish()
        self.claimed = True
        ok = first and not self.failed and offset == self.offset and self.done <= len(data)
        return self.done if ok else 0

    def close(self):
        """Cuts what was streamed and not claimed."""
        if self.fd is None:
            return
        self._finish()
        try:
            with _STREAMS_LOCK:
                if _STREAMS.get(self.path) is self:
                    del _STREAMS[self.path]
                if self.queued and not self.claimed:
                    os.ftruncate(self.fd, self.offset)
        finally:
            os.close(self.fd)
            self.fd = None


def blob_path(app, cachekey):
    return os.path.join(app.store.blob_dir, cachekey)


def read_blob(app, cachekey):
    with open(blob_path(app, cachekey), "rb") as f:
        return f.read()


def data_keys(db, blob_id):
    """[(share_id, share_seq, enc_data_key)] of a blob."""
    return [tuple(r) for r in db.execute("SELECT share_id, share_seq, enc_data_key FROM datakeys WHERE blob_id = ? "
                                         "ORDER BY share_id, share_seq", (blob_id,))]


def plain_sha1(app, cachekey, envelopes, share_keys):
    """The SHA-1 (hex) of a content blob's plain bytes, opened packet by
    packet under its data key, which one of the envelopes (data_keys) gives
    under a share key the emulator knows ({str(share_id): key}); None when
    no envelope opens or the stream does not (a blob not whole). The
    emulator's own reading of what was stored, never the client's digest."""
    for share_id, _, enc in envelopes:
        key = share_keys.get(str(share_id))
        if not key:
            continue
        try:
            data_key = zcrypto.open2(key, enc)
        except zcrypto.EnvelopeError:
            continue
        h, offset = hashlib.sha1(), 0
        try:
            with open(blob_path(app, cachekey), "rb") as f:
                for packet in iter(lambda: f.read(zcrypto.PACKET), b""):
                    plain = zcrypto.stream_open(data_key, packet, offset)
                    h.update(plain)
                    offset += len(plain)
        except (OSError, zcrypto.EnvelopeError):
            return None
        return h.hexdigest()
    return None


def new_cachekey(app, db):
    n = app.knobs["cachekey_len"]
    while True:
        key = app.rand((n + 1) // 2).hex()[:n]
        if not db.execute("SELECT 1 FROM blobs WHERE cachekey = ?", (key,)).fetchone():
            return key


def store_new_blob(app, db, user_id, btype, data, vault=False):
    """A new blob of the account under a fresh cache key, inside the
    caller's transaction: (blob_id, cachekey). The bytes go to a temporary
    name first, so a blob file is never seen half-written."""
    key, blob_id = new_cachekey(app, db), app.store.next_id()
    path = blob_path(app, key)
    with open(path + ".tmp", "wb") as f:
        _write_chunk(f, 0, data)
    os.replace(path + ".tmp", path)
    db.execute("INSERT INTO blobs (blob_id, cachekey, user_id, btype, enc_size, vault, created_us) "
               "VALUES (?,?,?,?,?,?,?)", (blob_id, key, user_id, btype, len(data), int(vault), now_us()))
    return blob_id, key


def write_at(app, db, row, offset, data, stream=None, first=False):
    """Cuts the blob at offset and writes data there (a step sent again
    after a lost reply rewrites the same bytes). The bytes a stream wrote
    there while the body came in (the body's own) are kept."""
    path = blob_path(app, row["cachekey"])
    with _STREAMS_LOCK:
        other = _STREAMS.get(path)
    if other is not None and other is not stream:
        other.abandon()
    with open(path, "r+b") as f:
        have = stream.claim(path, offset, data, first) if stream else 0
        f.truncate(offset + have)
        f.seek(offset + have)
        _write_chunk(f, offset + have, memoryview(data)[have:])
    db.execute("UPDATE blobs SET enc_size = ? WHERE blob_id = ?", (offset + len(data), row["blob_id"]))


def disk_usage(db, user_id):
    """The plain sizes of the account's active files."""
    return db.execute("SELECT COALESCE(SUM(size_bytes), 0) FROM items WHERE user_id = ? AND is_dir = 0 "
                      "AND active = 1", (user_id,)).fetchone()[0]


def month():
    return time.strftime("%Y-%m", time.gmtime())


def transfer_row(db, user_id):
    row = db.execute("SELECT up_bytes, down_bytes FROM transfer WHERE user_id = ? AND month = ?",
                     (user_id, month())).fetchone()
    return (row["up_bytes"], row["down_bytes"]) if row else (0, 0)


def count_transfer(db, user_id, up=0, down=0):
    db.execute("INSERT INTO transfer (user_id, month) VALUES (?, ?) ON CONFLICT DO NOTHING", (user_id, month()))
    db.execute("UPDATE transfer SET up_bytes = up_bytes + ?, down_bytes = down_bytes + ? "
               "WHERE user_id = ? AND month = ?", (up, down, user_id, month()))


def transfer_cap(app, direction):
    """The monthly cap of that direction ("up_bytes", "down_bytes"), or None."""
    cap = app.knobs["transfer_cap"]
    return cap.get(direction) if isinstance(cap, dict) else None


def check_chunk(i, c, part):
    """Step 3 of the multichunk checks for one chunk (its part); the text
    names the check."""
    data = part.view
    def bad(what):
        return ApiError(109, f"chunk {i}: {what}")
    if not isinstance(c, dict):
        raise bad("not an object")
    length, size = c.get("payload_len"), c.get("enc_chunk_size_bytes")
    if length != len(data) or size != len(data):
        raise bad(f"payload_len {length} and enc_chunk_size_bytes {size} must equal the part's {len(data)} bytes")
    crc = c.get("payload_crc32")
    if not isinstance(crc, str) or crc.lower() != "%08x" % part.crc32():
        raise bad(f"payload_crc32 {crc!r} does not match the part")
    if c.get("object_type") not in BLOB_TYPES:
        raise bad(f"unknown object_type {c.get('object_type')!r}")
    offset, key = c.get("enc_offset_byte"), c.get("cachekey")
    if not isinstance(offset, (int, float)) or isinstance(offset, bool) or offset != int(offset) or offset < 0:
        raise bad(f"bad enc_offset_byte {offset!r}")
    if not isinstance(key, str):
        raise bad("cachekey is not a string")
    return key, int(offset), c["object_type"]


def multichunk_parts(req, n):
    """The payload parts in chunk order: payload<i> with the file name
    payload<i>.data, each once, then json, and nothing else."""
    want = {f"payload{i}": f"payload{i}.data" for i in range(n)}
    seen, data = set(), [None] * n
    for p in req.parts:
        if p.name in seen:
            raise ApiError(109, f"part {p.name} sent twice")
        seen.add(p.name)
        if p.name == "json":
            continue
        if p.name not in want:
            raise ApiError(109, f"unexpected part {p.name}")
        if p.filename != want[p.name]:
            raise ApiError(109, f"part {p.name} without its file name {want[p.name]}")
        data[int(p.name[7:])] = p
    missing = [name for name in want if name not in seen]
    if missing:
        raise ApiError(109, f"part {missing[0]} missing")
    return data


def _multichunk(app, req, vault):
    if req.parts is None:
        return Reply.text("not a multipart body", 400)
    try:
        part = req.part("json")
        try:
            meta = json.loads(part.data) if part is not None else None
        except (ValueError, UnicodeDecodeError):
            meta = None
        if not isinstance(meta, dict):
            raise malformed("no json part, or one that is not a JSON object")
        with app.store.tx() as db:
            user_id, _ = authenticate(app, db, meta, req)
            chunks = member(meta, "chunks", list)
            if len(chunks) > MAX_CHUNKS:
                raise ApiError(109, f"{len(chunks)} chunks, at most {MAX_CHUNKS}")
            if not chunks:
                raise ApiError(109, "no chunks")
            parts = multichunk_parts(req, len(chunks))
            data = [p.view for p in parts]
            plan, lengths = [], {}
            for i, c in enumerate(chunks):
                key, offset, btype = check_chunk(i, c, parts[i])
                if not key:
                    if offset != 0:
                        raise ApiError(109, f"chunk {i}: a new blob starts at offset 0, not {offset}")
                    plan.append((None, btype, offset, data[i]))
                    continue
                row = db.execute("SELECT * FROM blobs WHERE cachekey = ? AND user_id = ?", (key, user_id)).fetchone()
                if row is None or row["btype"] != btype:
                    raise ApiError(109, f"chunk {i}: no {btype} blob {key} of this account")
                # A late step (of a client that died, held on its way) must
                # not cut what an item already stands for.
                if row["in_item"] and app.knobs["item_blobs_complete"]:
                    raise ApiError(109, f"chunk {i}: blob {key} is part of an item")
                have = lengths.get(key, row["enc_size"])
                if offset > have:
                    raise ApiError(109, f"chunk {i}: offset {offset} leaves a gap after {have} bytes")
                lengths[key] = offset + len(data[i])
                plan.append((row, btype, offset, data[i]))
            payload = sum(len(d) for d in data)
            limit = db.execute("SELECT disklimit FROM users WHERE user_id = ?", (user_id,)).fetchone()[0]
            if app.knobs["quota_enforce"] and limit and disk_usage(db, user_id) + payload > limit:
                raise ApiError(107, "disk quota exceeded")
            cap = transfer_cap(app, "up_bytes")
            if cap is not None and transfer_row(db, user_id)[0] + payload > cap:
                raise ApiError(108, "monthly transfer cap exceeded")
            keys = []
            for i, (row, btype, offset, chunk) in enumerate(plan):
                if row is None:
                    keys.append(store_new_blob(app, db, user_id, btype, chunk, vault)[1])
                else:
                    write_at(app, db, row, offset, chunk, req.stream, first=i == 0)
                    keys.append(row["cachekey"])
            count_transfer(db, user_id, up=payload)
        if len(plan) == 1 and plan[0][1] == "btFILE":
            # Where this connection's next step most likely goes.
            req.next_step = (keys[0], plan[0][2] + len(plan[0][3]))
    except ApiError as e:
        e.extra.setdefault("chunks", [])
        return e.reply()
    return Reply.json({"success": 1, "chunks": [{"cachekey": k} for k in keys]})


def uploadmultichunk(app, req):
    return _multichunk(app, req, vault=False)


def vaultuploadmultichunk(app, req):
    return _multichunk(app, req, vault=True)


@json_command
def resume(app, req, body):
    with app.store.tx() as db:
        user_id, _ = authenticate(app, db, body, req)
        key = member(body, "cachekey")
        row = db.execute("SELECT enc_size FROM blobs WHERE cachekey = ? AND user_id = ? AND btype = 'btFILE'",
                         (key, user_id)).fetchone()
    rule = faults.in_handler(req, "resume")
    if rule is not None:
        return Reply.json({"success": 1, "resume": rule["value"]})
    if row is None:
        raise ApiError(106, "unknown cache key")
    return Reply.json({"success": 1, "resume": row["enc_size"]})


def _cap_refusal(app, db, bytes_by_user):
    """The 509 reply when serving these bytes passes an account's monthly
    download cap, else None (and the bytes are counted)."""
    cap = transfer_cap(app, "down_bytes")
    if cap is not None:
        for user_id, n in bytes_by_user.items():
            if transfer_row(db, user_id)[1] + n > cap:
                return Reply.text("monthly transfer cap exceeded", 509)
    for user_id, n in bytes_by_user.items():
        count_transfer(db, user_id, down=n)
    return None


def blob_body(app, cachekey, start=0, end=None):
    """A reply body of the blob's bytes from start to end (its end when
    None): bytes for a small range, else sent from the file in pieces."""
    return filebody.file_range(blob_path(app, cachekey), start, end)


def thumbnail_of(db, content_key, blobtype):
    """The thumbnail blob row of that type attached to a content, or None."""
    if blobtype not in ("btTHUMB1", "btTHUMB2"):
        return None
    row = db.execute(f"SELECT {blobtype[2:].lower()}_key AS k FROM blobs WHERE cachekey = ? AND btype = 'btFILE'",
                     (content_key,)).fetchone()  # column: thumb1_key or thumb2_key
    if row is None or not row["k"]:
        return None
    return db.execute("SELECT * FROM blobs WHERE cachekey = ?", (row["k"],)).fetchone()


def download(app, req):
    """A range of a blob by `piece_id`, or a whole thumbnail by `cachekey`
    and `blobtype`. The cache key alone authorises. Never an empty 200."""
    q = req.query
    with app.store.tx() as db:
        if q.get("piece_id"):
            try:
                offset, length = int(q.get("offset", "")), int(q.get("length", ""))
            except ValueError:
                return Reply.text("offset and length must be decimal integers", 400)
            row = db.execute("SELECT * FROM blobs WHERE cachekey = ?", (q["piece_id"],)).fetchone()
            if row is None:
                return Reply.text("no such blob", 404)
            size = row["enc_size"]
            if offset < 0 or length <= 0 or offset >= size:
                return Reply.text(f"range {offset}+{length} outside the blob's {size} bytes", 416)
            end = min(offset + length, size)
            if app.knobs["download_piece_max"]:
                end = min(end, offset + app.knobs["download_piece_max"])
        elif q.get("cachekey"):
            if q.get("blobtype") not in ("btTHUMB1", "btTHUMB2"):
                return Reply.text("blobtype must be btTHUMB1 or btTHUMB2", 400)
            row = thumbnail_of(db, q["cachekey"], q["blobtype"])
            if row is None or not row["enc_size"]:
                return Reply.text("no such thumbnail", 404)
            offset, end = 0, row["enc_size"]
        else:
            return Reply.text("piece_id or cachekey missing", 400)
        refusal = _cap_refusal(app, db, {row["user_id"]: end - offset})
        if refusal is not None:
            return refusal
        data = blob_body(app, row["cachekey"], offset, end)
    return Reply(200, data, "application/octet-stream")


def downloadmulti(app, req):
    """The requested blobs back to back, then a footer of [offset, length]
    pairs, one per item ([-1,0] for an unknown one), as JSON padded with
    blanks to exactly 4,096 bytes."""
    try:
        items = req.json()["items"]
        if not isinstance(items, list) or not all(
                isinstance(i, dict) and isinstance(i.get("cachekey"), str) for i in items):
            raise ValueError
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        return Reply.text("malformed downloadmulti body", 400)
    with app.store.tx() as db:
        rows = []
        for item in items:
            kind = item.get("blobtype")
            if kind == "btFILE":
                row = db.execute("SELECT * FROM blobs WHERE cachekey = ? AND btype = 'btFILE'",
                                 (item["cachekey"],)).fetchone()
            else:
                row = thumbnail_of(db, item["cachekey"], kind)
            rows.append(row)
        pairs, pos, by_user = [], 0, {}
        for row in rows:
            if row is None:
                pairs.append([-1, 0])
                continue
            pairs.append([pos, row["enc_size"]])
            pos += row["enc_size"]
            by_user[row["user_id"]] = by_user.get(row["user_id"], 0) + row["enc_size"]
        footer = json.dumps(pairs, separators=(",", ":")).encode()
        if len(footer) > faults.FOOTER_LEN:
            return Reply.text(f"footer of {len(footer)} bytes does not fit", 400)
        refusal = _cap_refusal(app, db, by_user)
        if refusal is not None:
            return refusal
        parts = [blob_body(app, row["cachekey"]) for row in rows if row is not None]
        parts.append(footer.ljust(faults.FOOTER_LEN, b" "))
    return Reply(200, filebody.join(parts), "application/octet-stream")


ROUTES = [
    ("GET", "/proxyapi.fcgi", "download", download),
    ("POST", "/proxyapi.fcgi", "downloadmulti", downloadmulti),
    ("POST", "/upload.fcgi", "uploadmultichunk", uploadmultichunk),
    ("POST", "/upload.fcgi", "vaultuploadmultichunk", vaultuploadmultichunk),
    ("POST", "/api.php", "resume", resume),
]


def fixture_content(app, db, user, share_key, content, thumbs=False):
    """A content blob made as a client's upload makes it: a fresh data key,
    the packet stream under it, the digest envelope under the data key and
    the data-key envelope under the root share key, held for that share.
    With thumbs, two small thumbnail blobs attached. Inside the caller's
    transaction; returns what fixture/blob answers."""
    rand = app.rand
    data_key = zcrypto.rand_key(32, rand)
    blob_id, key = store_new_blob(app, db, user["user_id"], "btFILE", zcrypto.stream_seal(data_key, content, rand=rand))
    share_id = user["root_share_id"]
    seq = db.execute("SELECT cur_seq FROM shares WHERE share_id = ?", (share_id,)).fetchone()[0]
    file_digest = zcrypto.seal_digest(data_key, content, rand)
    enc_data_key = zcrypto.seal2(share_key, zcrypto.key_bytes(data_key), rand)
    db.execute("UPDATE blobs SET file_digest = ?, plain_size = ? WHERE blob_id = ?", (file_digest, len(content), blob_id))
    db.execute("INSERT INTO datakeys VALUES (?,?,?,?)", (blob_id, share_id, seq, enc_data_key))
    out = {"blob_id": blob_id, "cachekey": key, "blob_size": zcrypto.gcmenc_len(len(content)),
           "enc_data_key": enc_data_key, "file_digest": file_digest, "digest": hashlib.sha1(content).hexdigest(),
           "share_id": share_id, "share_sequence": seq, "data_key": data_key, "size": len(content)}
    if thumbs:
        for n in (1, 2):
            picture = (b"thumbnail %d of " % n) + out["digest"].encode() * (20 * n)
            _, tkey = store_new_blob(app, db, user["user_id"], f"btTHUMB{n}",
                                     zcrypto.stream_seal(data_key, picture, rand=rand))
            db.execute(f"UPDATE blobs SET thumb{n}_key = ? WHERE blob_id = ?", (tkey, blob_id))  # n: 1 or 2
            out[f"thumb{n}_cachekey"] = tkey
            out[f"thumb{n}_b64"] = base64.b64encode(picture).decode()
    return out
