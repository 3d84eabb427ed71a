"""Blobs: multichunk uploads with their checks, resume, quota and transfer
counting, load shedding, the blob fixture and the blob admin; zcrypto plays
the client and opens what the emulator stored."""
import base64
import gzip
import hashlib
import http.client
import json
import os
import random
import socket
import threading
import unittest
import zlib

from svc import Service

import zcrypto as z

BOUNDARY = "------------------------zelvotestboundary"


def chunk_json(sig, chunks):
    """The JSON part as the client formats it."""
    text = '{ "device_sig_b64" : "%s",  \n  "chunks"         : [        \n ' % sig
    for c in chunks:
        text += ('{ "cachekey":"%s", "payload_crc32":"%s", "payload_len":%d, "enc_chunk_size_bytes":%d, '
                 '"enc_offset_byte":%.0f, "object_type":"%s"}\n,' % (
                     c["cachekey"], c["crc"], c["len"], c["len"], c["offset"], c["type"]))
    return text[:-1] + "] }"


def multipart(parts):
    """parts: (name, filename or None, bytes) in order."""
    out = b""
    for name, filename, data in parts:
        fn = b'; filename="%s"' % filename.encode() if filename is not None else b""
        ctype = b"Content-Type: application/octet-stream\r\n" if filename is not None else b""
        out += b'--%s\r\nContent-Disposition: form-data; name="%s"%s\r\n%s\r\n%s\r\n' % (
            BOUNDARY.encode(), name.encode(), fn, ctype, data)
    return out + b"--%s--\r\n" % BOUNDARY.encode()


def chunk(data, key="", offset=0, type_="btFILE"):
    return {"cachekey": key, "crc": "%08x" % zlib.crc32(data), "len": len(data), "offset": offset, "type": type_,
            "data": data}


class Blobs(Service):
    def send(self, body, label="xfer1", command="uploadmultichunk", ctype=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.ready["hosts"][label], context=self.ctx, timeout=30)
        try:
            conn.request("POST", f"/upload.fcgi?command={command}&canbackoff=1", body,
                         {"Content-Type": ctype or f"multipart/form-data; boundary={BOUNDARY}", "Expect": ""})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def upload(self, sig, chunks, label="xfer1", command="uploadmultichunk", parts=None, meta=None):
        """(status, reply) of a multichunk request; parts and meta replace
        the well-formed ones."""
        if parts is None:
            parts = [(f"payload{i}", f"payload{i}.data", c["data"]) for i, c in enumerate(chunks)]
            parts.append(("json", None, (meta or chunk_json(sig, chunks)).encode()))
        st, raw = self.send(multipart(parts), label, command)
        return st, json.loads(raw) if st == 200 else raw

    def call(self, command, body, label="api1"):
        st, raw = self.post(label, command, body)
        assert st == 200, (st, raw)
        return json.loads(raw)

    def blob(self, key):
        import urllib.request
        with urllib.request.urlopen(self.ready["admin"] + "/_admin/blob/" + key, timeout=30) as r:
            return r.read()

    def blob_meta(self, key):
        return self.admin("GET", f"/_admin/blob/{key}?meta=1")

    def blob_files(self):
        return sorted(os.listdir(os.path.join(self.dir, "blobs")))


class Upload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Blobs()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "up@example.org"})
        cls.sig = cls.acct["device_sig_b64"]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"quota_enforce": True, "transfer_cap": None, "max_inflight": 0})
        self.svc.admin("POST", "/_admin/account", {"email": "up@example.org", "disklimit": 0})

    def test_large_steps_through_a_kept_buffer(self):
        # Bodies from 1 MiB are read into buffers kept between requests: a
        # smaller body after a larger one must be parsed to its own end only,
        # never into the bytes the larger one left behind.
        first, second = os.urandom(3 << 20), os.urandom((1 << 20) + 123)
        st, reply = self.svc.upload(self.sig, [chunk(first)])
        self.assertEqual((200, 1), (st, reply["success"]), reply)
        key = reply["chunks"][0]["cachekey"]
        cut = multipart([("payload0", "payload0.data", second),
                         ("json", None, chunk_json(self.sig, [chunk(second, key, len(first))]).encode())])
        cut = cut[:cut.rindex(b"\r\n--")]  # no closing delimiter
        self.assertEqual(400, self.svc.send(cut + b"x" * 200)[0])
        st, reply = self.svc.upload(self.sig, [chunk(second, key, len(first))])
        self.assertEqual((200, 1), (st, reply["success"]), reply)
        self.assertEqual(first + second, self.svc.blob(key))

    def test_large_steps_at_unaligned_offsets(self):
        # Large chunks go to the disk directly in aligned blocks, their heads
        # and tails through the cache; a step sent again rewrites its range.
        steps = [os.urandom((1 << 20) + 123), os.urandom((9 << 20) + 7), os.urandom(1 << 20)]
        key, offset = "", 0
        for i, data in enumerate(steps + steps[1:2]):
            if i == 3:
                offset -= len(steps[1]) + len(steps[2])
            st, reply = self.svc.upload(self.sig, [chunk(data, key, offset)])
            self.assertEqual((200, 1), (st, reply["success"]), reply)
            key, offset = reply["chunks"][0]["cachekey"], offset + len(data)
        self.assertEqual(steps[0] + steps[1], self.svc.blob(key))

    def test_steps_on_one_connection(self):
        # A step on the connection of the step before is written to its blob
        # while its body comes in (where that step ended); whatever the step
        # turns out to be, the blob ends as if it had been written after.
        import time
        first, second, sig = os.urandom((3 << 20) + 5), os.urandom((4 << 20) + 77), os.urandom(5000)
        blob_dir = os.path.join(self.svc.dir, "blobs")
        cases = [
            ("the next step", lambda key: [chunk(second, key, len(first))], True, first + second),
            ("with a signature chunk", lambda key: [chunk(second, key, len(first)), chunk(sig, type_="btSIG")],
             True, first + second),
            ("a bad CRC", lambda key: [dict(chunk(second, key, len(first)), crc="00000000")], False, first),
            ("the first step again", lambda key: [chunk(second, key, 0)], True, second),
            ("another blob", lambda key: [chunk(second)], True, first),
            ("cut short", lambda key: [chunk(second, key, len(first))], None, first),
        ]
        for what, chunks_of, ok, want in cases:
            with self.subTest(what):
                conn = http.client.HTTPSConnection("127.0.0.1", self.svc.ready["hosts"]["xfer1"],
                                                   context=self.svc.ctx, timeout=30)
                try:
                    def post(chunks, cut=False):
                        parts = [(f"payload{i}", f"payload{i}.data", c["data"]) for i, c in enumerate(chunks)]
                        body = multipart(parts + [("json", None, chunk_json(self.sig, chunks).encode())])
                        conn.putrequest("POST", "/upload.fcgi?command=uploadmultichunk&canbackoff=1")
                        conn.putheader("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")
                        conn.putheader("Content-Length", str(len(body)))
                        conn.endheaders()
                        conn.send(body[:len(body) - (100 << 10)] if cut else body)
                        if cut:
                            return None
                        r = conn.getresponse()
                        return json.loads(r.read())
                    key = post([chunk(first)])["chunks"][0]["cachekey"]
                    path = os.path.join(blob_dir, key)
                    if ok is None:
                        log = os.path.join(self.svc.dir, "service.log")
                        seen = open(log).read().count("body cut") if os.path.exists(log) else 0
                        post(chunks_of(key), cut=True)
                        conn.close()
                        deadline = time.monotonic() + 30
                        while not (os.path.exists(log) and open(log).read().count("body cut") > seen):
                            self.assertLess(time.monotonic(), deadline, "the cut body was never noticed")
                            time.sleep(0.02)
                    else:
                        reply = post(chunks_of(key))
                        self.assertEqual(int(ok), reply["success"], reply)
                    with open(path, "rb") as f:
                        self.assertEqual(want, f.read())
                    self.assertEqual(len(want), self.svc.blob_meta(key)["enc_size"])
                finally:
                    conn.close()

    def test_step_sent_again_on_another_connection_while_the_first_streams(self):
        # A client that gave up on a step sends it again on a new connection
        # while the first connection's body is still being written to the
        # blob; when that first body is then cut, the second step's bytes stay.
        import time
        first, second = os.urandom((3 << 20) + 5), os.urandom((4 << 20) + 77)
        port = self.svc.ready["hosts"]["xfer1"]
        conns = [http.client.HTTPSConnection("127.0.0.1", port, context=self.svc.ctx, timeout=30) for _ in "ab"]

        def body_of(chunks):
            parts = [(f"payload{i}", f"payload{i}.data", c["data"]) for i, c in enumerate(chunks)]
            return multipart(parts + [("json", None, chunk_json(self.sig, chunks).encode())])

        def start(conn, body):
            conn.putrequest("POST", "/upload.fcgi?command=uploadmultichunk&canbackoff=1")
            conn.putheader("Content-Type", f"multipart/form-data; boundary={BOUNDARY}")
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()

        def post(conn, chunks):
            body = body_of(chunks)
            start(conn, body)
            conn.send(body)
            return json.loads(conn.getresponse().read())

        try:
            key = post(conns[0], [chunk(first)])["chunks"][0]["cachekey"]
            path = os.path.join(self.svc.dir, "blobs", key)
            body = body_of([chunk(second, key, len(first))])
            start(conns[0], body)
            conns[0].send(body[:2 << 20])
            deadline = time.monotonic() + 60
            while os.path.getsize(path) <= len(first):  # the first connection's stream has begun
                self.assertLess(time.monotonic(), deadline, "the step was never streamed")
                time.sleep(0.02)
            self.assertEqual(1, post(conns[1], [chunk(second, key, len(first))])["success"])
            log = os.path.join(self.svc.dir, "service.log")
            seen = open(log).read().count("body cut") if os.path.exists(log) else 0
            conns[0].close()
            while not (os.path.exists(log) and open(log).read().count("body cut") > seen):
                self.assertLess(time.monotonic(), deadline, "the cut body was never noticed")
                time.sleep(0.02)
            with open(path, "rb") as f:
                got = f.read()
            self.assertEqual((len(first + second), hashlib.sha1(first + second).hexdigest()),
                             (len(got), hashlib.sha1(got).hexdigest()))
            self.assertEqual(len(first + second), self.svc.blob_meta(key)["enc_size"])
        finally:
            for c in conns:
                c.close()

    def test_three_steps_with_the_second_sent_twice(self):
        # Steps of two packets, two packets and the rest, as the client cuts
        # a file: each step continues the one packet stream.
        key = z.rand_key(32)
        source = os.urandom(5 * z.PACKET_DATA + 1000)
        bounds = [0, 2 * z.PACKET_DATA, 4 * z.PACKET_DATA, len(source)]
        cachekey, stored = "", []
        for step in range(3):
            lo, hi = bounds[step], bounds[step + 1]
            enc = z.stream_seal(key, source[lo:hi], lo)
            chunks = [chunk(enc, cachekey, z.gcmenc_len(lo))]
            if step == 2:
                chunks.append(chunk(b"signature bytes", type_="btSIG"))
            for _ in range(2 if step == 1 else 1):  # a lost reply: the step comes again
                st, reply = self.svc.upload(self.sig, chunks, label=f"xfer{step + 1}")
                self.assertEqual(200, st)
                self.assertEqual(1, reply["success"], reply)
                self.assertEqual(len(chunks), len(reply["chunks"]))
                self.assertRegex(reply["chunks"][0]["cachekey"], "^[0-9a-f]{64}$")
                if cachekey:
                    self.assertEqual(cachekey, reply["chunks"][0]["cachekey"])
                cachekey = reply["chunks"][0]["cachekey"]
                # The resume query answers the stored length.
                resume = self.svc.call("resume", {"device_sig_b64": self.sig, "cachekey": cachekey})
                self.assertEqual({"success": 1, "resume": z.gcmenc_len(hi)}, resume)
            stored.append(reply)
        blob = self.svc.blob(cachekey)
        self.assertEqual(z.gcmenc_len(len(source)), len(blob))
        self.assertEqual(source, z.stream_open(key, blob))
        sig_key = stored[2]["chunks"][1]["cachekey"]
        self.assertEqual(b"signature bytes", self.svc.blob(sig_key))
        self.assertEqual(("btSIG", 0), (self.svc.blob_meta(sig_key)["btype"], self.svc.blob_meta(sig_key)["vault"]))
        # The vault form stores alike and flags the blob.
        st, reply = self.svc.upload(self.sig, [chunk(b"x" * 100)], command="vaultuploadmultichunk")
        self.assertEqual(1, self.svc.blob_meta(reply["chunks"][0]["cachekey"])["vault"])

    def test_a_blob_of_an_item_refuses_later_steps(self):
        # A late step (a dead client's, held on its way) lands after the
        # item was made: refused, unless the knob turns the rule off.
        for complete in (True, False):
            with self.subTest(item_blobs_complete=complete):
                self.svc.admin("POST", "/_admin/knobs", {"item_blobs_complete": complete})
                self.addCleanup(self.svc.admin, "POST", "/_admin/knobs", {"item_blobs_complete": True})
                key = z.rand_key(32)
                source = os.urandom(3 * z.PACKET_DATA + 500)
                enc = z.stream_seal(key, source)
                first, rest = enc[:2 * z.PACKET], enc[2 * z.PACKET:]
                st, reply = self.svc.upload(self.sig, [chunk(first)])
                cachekey = reply["chunks"][0]["cachekey"]
                st, reply = self.svc.upload(self.sig, [chunk(rest, cachekey, len(first))])
                self.assertEqual(1, reply["success"], reply)
                # Before the item, the step may come again.
                st, reply = self.svc.upload(self.sig, [chunk(rest, cachekey, len(first))])
                self.assertEqual(1, reply["success"], reply)
                self.assertFalse(self.svc.blob_meta(cachekey)["in_item"])
                name = z.name_seal(self.acct["meta_key"], "late.bin")
                item = {"local_id": 7, "sync_pid": self.acct["sync_id"], "name": name, "type": "file", "active": 1,
                        "blobs": [{"cachekey": cachekey, "size_bytes": len(source), "enc_bytes": len(enc),
                                   "usertime": 1600000000000000, "blobtype": "btFILE",
                                   "file_digest": z.seal_digest(key, source)}],
                        "shares": [{"share_id": self.acct["share_id"], "share_sequence": 1,
                                    "sharename": z.name_seal(self.acct["share_key"], "late.bin"),
                                    "datakey": z.seal2(self.acct["share_key"], z.key_bytes(key))}]}
                made = self.svc.admin("POST", "/_admin/changes", {"device_id": self.acct["device_id"],
                                                                  "changes": [item]})
                self.assertEqual([], made.get("errors", []), made)
                self.assertTrue(self.svc.blob_meta(cachekey)["in_item"])
                late = enc[z.PACKET:2 * z.PACKET]
                st, reply = self.svc.upload(self.sig, [chunk(late, cachekey, z.PACKET)])
                resume = self.svc.call("resume", {"device_sig_b64": self.sig, "cachekey": cachekey})["resume"]
                if complete:
                    self.assertEqual((0, 109, []), (reply["success"], reply["error_code"], reply["chunks"]))
                    self.assertIn(f"blob {cachekey} is part of an item", reply["errors"][0]["error_msg"])
                    self.assertEqual(enc, self.svc.blob(cachekey))
                    self.assertEqual(len(enc), resume)
                else:
                    self.assertEqual(1, reply["success"], reply)
                    self.assertEqual(enc[:2 * z.PACKET], self.svc.blob(cachekey))
                    self.assertEqual(2 * z.PACKET, resume)

    def test_refused_bodies_store_nothing(self):
        st, reply = self.svc.upload(self.sig, [chunk(b"a" * 300)])
        key = reply["chunks"][0]["cachekey"]
        st, reply = self.svc.upload(self.sig, [chunk(b"s" * 30, type_="btSIG")])
        sig_key = reply["chunks"][0]["cachekey"]
        other = self.svc.admin("POST", "/_admin/fixture/account", {"email": "other@example.org"})
        st, reply = self.svc.upload(other["device_sig_b64"], [chunk(b"o" * 30)])
        foreign = reply["chunks"][0]["cachekey"]
        good = chunk(b"b" * 200)
        sig = self.sig

        def with_(**kw):
            c = dict(good)
            c.update(kw)
            return c
        many = [chunk(b"c") for _ in range(492)]
        two = [good, chunk(b"d" * 10)]
        cases = [
            ("bad CRC", [with_(crc="00000000")], None, None, 109),
            ("CRC in upper case passes the check, length does not", [with_(crc=good["crc"].upper(), len=199)],
             None, None, 109),
            ("gap after the stored length", [chunk(b"e" * 10, key, 301)], None, None, 109),
            ("492 chunks", many, None, None, 109),
            ("unknown cache key", [chunk(b"e", "f" * 64, 0)], None, None, 109),
            ("another account's blob", [chunk(b"e", foreign, 0)], None, None, 109),
            ("a blob of another type", [chunk(b"e", sig_key, 0)], None, None, 109),
            ("a new blob not at offset 0", [with_(offset=131072)], None, None, 109),
            ("unknown object type", [with_(type="btMOVIE")], None, None, 109),
            ("a part without its file name",
             two, [("payload0", "payload0.data", good["data"]), ("payload1", None, b"d" * 10),
                   ("json", None, chunk_json(sig, two).encode())], None, 109),
            ("a part missing", two, [("payload0", "payload0.data", good["data"]),
                                     ("json", None, chunk_json(sig, two).encode())], None, 109),
            ("a stray part", [good], [("payload0", "payload0.data", good["data"]), ("extra", "x", b"x"),
                                      ("json", None, chunk_json(sig, [good]).encode())], None, 109),
            ("no chunks", [], [("json", None, chunk_json(sig, []).encode())], None, 109),
            ("unknown device", [good], None, chunk_json("AAAA", [good]), 101),
            ("json part not JSON", [good], None, "{not json", 100),
            ("no json part", [good], [("payload0", "payload0.data", good["data"])], None, 100),
        ]
        files = self.svc.blob_files()
        for what, chunks, parts, meta, code in cases:
            with self.subTest(what):
                st, reply = self.svc.upload(sig, chunks, parts=parts, meta=meta)
                self.assertEqual(200, st)
                self.assertEqual((0, code, []), (reply["success"], reply["error_code"], reply["chunks"]), reply)
                self.assertTrue(reply["errors"][0]["error_msg"])
                self.assertEqual(files, self.svc.blob_files())
                self.assertEqual(300, self.svc.blob_meta(key)["enc_size"])
        # Not a multipart body at all.
        st, _ = self.svc.send(b"{}", ctype="application/x-www-form-urlencoded")
        self.assertEqual(400, st)
        st, _ = self.svc.send(b"--nope\r\n", ctype="multipart/form-data; boundary=other")
        self.assertEqual(400, st)

    def test_quota_transfer_cap_and_counters(self):
        before = self.svc.admin("GET", "/_admin/stats")["transfer"].get("up@example.org", {}).get("up_bytes", 0)
        self.assertEqual(1, self.svc.upload(self.sig, [chunk(b"q" * 1000), chunk(b"r" * 24, type_="btSIG")])[1]
                         ["success"])
        up = self.svc.admin("GET", "/_admin/stats")["transfer"]["up@example.org"]["up_bytes"]
        self.assertEqual(before + 1024, up)
        cases = [
            ("disk limit below the payload", {"disklimit": 99}, {}, 107),
            ("disk limit not enforced", {"disklimit": 99}, {"quota_enforce": False}, None),
            ("transfer cap reached", {}, {"transfer_cap": {"up_bytes": up + 99}}, 108),
            ("transfer cap just enough", {}, {"transfer_cap": {"up_bytes": up + 200}}, None),
        ]
        for what, account, knobs, code in cases:
            with self.subTest(what):
                self.setUp()
                self.svc.admin("POST", "/_admin/account", {"email": "up@example.org", **account})
                self.svc.admin("POST", "/_admin/knobs", knobs)
                files = self.svc.blob_files()
                st, reply = self.svc.upload(self.sig, [chunk(b"t" * 100)])
                if code is None:
                    self.assertEqual(1, reply["success"])
                    up += 100
                else:
                    self.assertEqual((0, code, []), (reply["success"], reply["error_code"], reply["chunks"]))
                    self.assertEqual(files, self.svc.blob_files())
        self.assertEqual(up, self.svc.admin("GET", "/_admin/stats")["transfer"]["up@example.org"]["up_bytes"])

    def test_resume_refusals_and_fault(self):
        st, reply = self.svc.upload(self.sig, [chunk(b"f" * 500), chunk(b"g" * 20, type_="btSIG")])
        content, sig_key = (c["cachekey"] for c in reply["chunks"])
        other = self.svc.admin("POST", "/_admin/fixture/device", {"email": "up@example.org"})["device_sig_b64"]
        cases = [
            ("content blob, another device of the account", other, content, {"success": 1, "resume": 500}),
            ("signature blob", self.sig, sig_key, 106),
            ("unknown key", self.sig, "0" * 64, 106),
            ("unknown device", "AAAA", content, 101),
        ]
        for what, sig, key, want in cases:
            with self.subTest(what):
                # The client formats this body itself.
                body = '{ "device_sig_b64" : "%s",  "cachekey"       : "%s"}' % (sig, key)
                reply = self.svc.call("resume", body.encode())
                self.assertEqual(want, reply if isinstance(want, dict) else reply["error_code"])
        self.svc.fault(command="resume", action="resume", value=20000000)
        self.assertEqual(20000000, self.svc.call("resume", {"device_sig_b64": self.sig, "cachekey": content})["resume"])
        self.assertEqual(500, self.svc.call("resume", {"device_sig_b64": self.sig, "cachekey": content})["resume"])

    def test_load_shedding_per_label(self):
        self.svc.admin("POST", "/_admin/knobs", {"max_inflight": 1, "shed_status": 521})
        port = self.svc.ready["hosts"]["xfer3"]
        # A transfer that stays in flight: its body never ends.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with self.svc.ctx.wrap_socket(raw, server_hostname="127.0.0.1") as held:
                held.sendall(b"POST /upload.fcgi?command=uploadmultichunk HTTP/1.1\r\nHost: x\r\n"
                             b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000\r\n\r\n--b")
                for _ in range(50):  # until the emulator has counted it
                    st, body = self.svc.upload(self.sig, [chunk(b"h" * 10)], label="xfer3")
                    if st == 521:
                        break
                self.assertEqual(521, st)
                self.assertEqual(1, self.svc.upload(self.sig, [chunk(b"h" * 10)], label="xfer4")[1]["success"])
        for _ in range(50):  # the held request ends when its connection closes
            st, reply = self.svc.upload(self.sig, [chunk(b"h" * 10)], label="xfer3")
            if st == 200:
                break
        self.assertEqual(1, reply["success"])

    def test_blob_fixture_and_admin(self):
        content = os.urandom(300000)
        b = self.svc.admin("POST", "/_admin/fixture/blob", {"email": "up@example.org", "thumbs": True,
                                                           "content_b64": base64.b64encode(content).decode()})
        data_key = z.open2(self.acct["share_key"], b["enc_data_key"])
        self.assertEqual(32, len(data_key))
        blob = self.svc.blob(b["cachekey"])
        self.assertEqual((b["blob_size"], z.gcmenc_len(300000)), (len(blob), len(blob)))
        self.assertEqual(content, z.stream_open(data_key, blob))
        self.assertEqual(hashlib.sha1(content).digest(), z.open2(data_key, b["file_digest"]))
        self.assertEqual(hashlib.sha1(content).hexdigest(), b["digest"])
        self.assertEqual((self.acct["share_id"], 1), (b["share_id"], b["share_sequence"]))
        for n in (1, 2):
            thumb = self.svc.blob(b[f"thumb{n}_cachekey"])
            self.assertEqual(base64.b64decode(b[f"thumb{n}_b64"]), z.stream_open(data_key, thumb))
            self.assertEqual(f"btTHUMB{n}", self.svc.blob_meta(b[f"thumb{n}_cachekey"])["btype"])
        # Size and seed make the same content again.
        seeded = [self.svc.admin("POST", "/_admin/fixture/blob", {"email": "up@example.org", "size": 5000, "seed": 3})
                  for _ in range(2)]
        self.assertEqual(seeded[0]["digest"], seeded[1]["digest"])
        self.assertNotIn("thumb1_cachekey", seeded[0])
        # Blob admin: the rejected flag, and one flipped byte that breaks the tag.
        self.assertEqual(1, self.svc.admin("POST", f"/_admin/blob/{b['cachekey']}", {"rejected": True})["rejected"])
        self.svc.admin("POST", f"/_admin/blob/{b['cachekey']}", {"corrupt_offset": 140000})
        damaged = self.svc.blob(b["cachekey"])
        self.assertEqual([140000], [i for i in range(len(blob)) if blob[i] != damaged[i]])
        with self.assertRaises(z.EnvelopeError):
            z.stream_open(data_key, damaged)


class Download(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Blobs()
        cls.acct = cls.svc.admin("POST", "/_admin/fixture/account", {"email": "down@example.org"})
        # The first is large enough to be sent from its file in pieces.
        cls.contents = [os.urandom(n) for n in (1500000, 1000, 0)]
        cls.blobs = [cls.svc.admin("POST", "/_admin/fixture/blob", {
            "email": "down@example.org", "content_b64": base64.b64encode(c).decode(), "thumbs": i == 0})
            for i, c in enumerate(cls.contents)]
        cls.keys = [z.open2(cls.acct["share_key"], b["enc_data_key"]) for b in cls.blobs]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.admin("DELETE", "/_admin/faults")
        self.svc.admin("POST", "/_admin/knobs", {"download_piece_max": 0, "transfer_cap": None})

    def get(self, query, label="xfer2"):
        """(status, body); None for a body cut short."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.svc.ready["hosts"][label], context=self.svc.ctx,
                                           timeout=30)
        try:
            conn.request("GET", "/proxyapi.fcgi?command=download&" + query)
            r = conn.getresponse()
            try:
                return r.status, r.read()
            except http.client.IncompleteRead:
                return r.status, None
        finally:
            conn.close()

    def multi(self, items, label="xfer3"):
        body = "{ \"items\" : [  " + ",\n".join(
            '{ "cachekey":"%s", "blobtype":"%s" }' % (k, t) for k, t in items) + "  ] }"
        st, raw = self.svc.post(label, "downloadmulti", body.encode(), path="/proxyapi.fcgi")
        return st, raw

    def down_bytes(self):
        return self.svc.admin("GET", "/_admin/stats")["transfer"].get("down@example.org", {}).get("down_bytes", 0)

    def test_ranges(self):
        b = self.blobs[0]
        key, size = b["cachekey"], b["blob_size"]
        blob = self.svc.blob(key)
        cases = [
            ("whole blob", f"piece_id={key}&offset=0&length={size}", 200, blob),
            ("a range asked past the end", f"piece_id={key}&offset={size - 10}&length=100", 200, blob[-10:]),
            ("a large range inside", f"piece_id={key}&offset=7&length={size - 12}", 200, blob[7:-5]),
            ("the last byte", f"piece_id={key}&offset={size - 1}&length=1", 200, blob[-1:]),
            ("offset at the end", f"piece_id={key}&offset={size}&length=1", 416, None),
            ("negative offset", f"piece_id={key}&offset=-1&length=10", 416, None),
            ("length 0", f"piece_id={key}&offset=0&length=0", 416, None),
            ("unknown key", f"piece_id={'e' * 64}&offset=0&length=10", 404, None),
            ("offset not a number", f"piece_id={key}&offset=1e3&length=10", 400, None),
            ("no key at all", "offset=0&length=10", 400, None),
            ("thumbnail", f"cachekey={key}&blobtype=btTHUMB2", 200, self.svc.blob(b["thumb2_cachekey"])),
            ("piece_id wins over the thumbnail form",
             f"piece_id={key}&offset=0&length=5&cachekey={key}&blobtype=btTHUMB1", 200, blob[:5]),
            ("content without thumbnails", f"cachekey={self.blobs[1]['cachekey']}&blobtype=btTHUMB1", 404, None),
            ("blob of size 0", f"piece_id={self.blobs[2]['cachekey']}&offset=0&length=1", 416, None),
        ]
        for what, query, status, want in cases:
            with self.subTest(what):
                counted = self.down_bytes()
                st, body = self.get(query)
                self.assertEqual(status, st)
                if want is not None:
                    self.assertEqual(want, body)
                self.assertEqual(counted + (len(want) if status == 200 else 0), self.down_bytes())
        # Short replies on purpose: the client asks again from where it got to.
        self.svc.admin("POST", "/_admin/knobs", {"download_piece_max": 100000})
        got = b""
        while len(got) < size:
            st, body = self.get(f"piece_id={key}&offset={len(got)}&length={size - len(got)}")
            self.assertLessEqual(len(body), 100000)
            got += body
        self.assertEqual(self.contents[0], z.stream_open(self.keys[0], got))

    def test_batched_download_footer(self):
        b = self.blobs
        items = [(b[0]["cachekey"], "btFILE"), ("f" * 64, "btFILE"), (b[1]["cachekey"], "btFILE"),
                 (b[0]["cachekey"], "btTHUMB1"), (b[1]["cachekey"], "btTHUMB2"), (b[2]["cachekey"], "btFILE"),
                 (b[0]["cachekey"], "btSIG")]
        counted = self.down_bytes()
        st, reply = self.multi(items)
        self.assertEqual(200, st)
        footer = reply[-4096:]
        pairs = json.loads(footer)
        self.assertEqual(len(items), len(pairs))
        self.assertEqual(footer.rstrip(b" ") + b" " * (4096 - len(footer.rstrip(b" "))), footer)
        self.assertEqual([[-1, 0]] * 3, [pairs[i] for i in (1, 4, 6)])
        for item, blob in ((0, 0), (2, 1), (5, 2)):  # item of the batch, fixture blob
            off, n = pairs[item]
            self.assertEqual(self.svc.blob(b[blob]["cachekey"]), reply[off:off + n])
            self.assertEqual(self.contents[blob], z.stream_open(self.keys[blob], reply[off:off + n]))
        off, n = pairs[3]
        self.assertEqual(self.svc.blob(b[0]["thumb1_cachekey"]), reply[off:off + n])
        self.assertEqual(len(reply) - 4096, sum(n for _, n in pairs if n > 0))
        self.assertEqual(counted + len(reply) - 4096, self.down_bytes())
        # A footer that cannot fit in 4,096 bytes.
        st, _ = self.multi([("f" * 64, "btFILE")] * 600)
        self.assertEqual(400, st)
        st, _ = self.svc.post("xfer1", "downloadmulti", b'{"items":"x"}', path="/proxyapi.fcgi")
        self.assertEqual(400, st)

    def test_transfer_cap_and_blob_faults(self):
        b = self.blobs[0]
        key, size = b["cachekey"], b["blob_size"]
        blob = self.svc.blob(key)
        self.svc.admin("POST", "/_admin/knobs", {"transfer_cap": {"down_bytes": self.down_bytes() + 150}})
        self.assertEqual(200, self.get(f"piece_id={key}&offset=0&length=100")[0])
        self.assertEqual(509, self.get(f"piece_id={key}&offset=0&length=100")[0])
        self.assertEqual(509, self.multi([(key, "btFILE")])[0])
        self.setUp()
        cases = [
            ("flip", dict(command="download", action="flip", offset=70000),
             lambda: self.get(f"piece_id={key}&offset=0&length={size}"),
             lambda st, body: [i for i in range(size) if body[i] != blob[i]] == [70000]),
            ("flip on the batch", dict(command="downloadmulti", action="flip", offset=3),
             lambda: self.multi([(key, "btFILE")]),
             lambda st, body: body[3] == blob[3] ^ 1 and body[:3] == blob[:3]),
            ("cut", dict(command="download", action="cut", bytes=1000),
             lambda: self.get(f"piece_id={key}&offset=0&length={size}"), lambda st, body: body is None),
            ("footer", dict(command="downloadmulti", action="footer", text="[[0,1],[1,2],[2,3]]"),
             lambda: self.multi([(key, "btFILE")] * 4),
             lambda st, body: json.loads(body[-4096:]) == [[0, 1], [1, 2], [2, 3]] and len(body) == 4 * size + 4096),
        ]
        for what, rule, call, check in cases:
            with self.subTest(what):
                self.svc.fault(**rule)
                st, body = call()
                self.assertEqual(200, st)
                self.assertTrue(check(st, body))
                self.assertEqual((200, blob[:10]), self.get(f"piece_id={key}&offset=0&length=10"))  # used up

    def test_large_blobs_sent_from_the_file(self):
        """Blobs from 1 MiB up are sent from their file in pieces: the same
        replies as small ones, faults included, on a kept-alive connection."""
        made = [self.svc.admin("POST", "/_admin/fixture/blob", {"email": "down@example.org", "size": n, "seed": n})
                for n in (3_000_000, 1_100_000)]
        contents = [random.Random(n).randbytes(n) for n in (3_000_000, 1_100_000)]
        keys = [z.open2(self.acct["share_key"], b["enc_data_key"]) for b in made]
        key, size = made[0]["cachekey"], made[0]["blob_size"]
        with open(os.path.join(self.svc.dir, "blobs", key), "rb") as f:
            blob = f.read()
        self.assertEqual(size, len(blob))
        self.assertEqual(contents[0], z.stream_open(keys[0], blob))
        self.assertEqual(blob, self.svc.blob(key))  # the admin listener, plain HTTP
        whole = f"piece_id={key}&offset=0&length={size}"
        ranges = [("whole", whole, blob), ("unaligned start", f"piece_id={key}&offset=4097&length={size}", blob[4097:]),
                  ("inside", f"piece_id={key}&offset=5&length=1500000", blob[5:1500005]),
                  ("small range", f"piece_id={key}&offset=1000&length=10", blob[1000:1010])]
        conn = http.client.HTTPSConnection("127.0.0.1", self.svc.ready["hosts"]["xfer1"], context=self.svc.ctx,
                                           timeout=30)
        try:
            for what, query, want in ranges:
                with self.subTest(what):
                    conn.request("GET", "/proxyapi.fcgi?command=download&" + query)
                    r = conn.getresponse()
                    self.assertEqual((200, str(len(want)), "application/octet-stream"),
                                     (r.status, r.headers["Content-Length"], r.headers["Content-Type"]))
                    self.assertEqual(want, r.read())
        finally:
            conn.close()
        # The batch: large and small blobs back to back, then the footer.
        small = self.blobs[1]["cachekey"]
        st, reply = self.multi([(key, "btFILE"), (small, "btFILE"), (made[1]["cachekey"], "btFILE")])
        self.assertEqual(200, st)
        pairs = json.loads(reply[-4096:])
        self.assertEqual(blob, reply[pairs[0][0]:pairs[0][0] + pairs[0][1]])
        self.assertEqual(self.contents[1], z.stream_open(self.keys[1], reply[pairs[1][0]:sum(pairs[1])]))
        self.assertEqual(contents[1], z.stream_open(keys[1], reply[pairs[2][0]:sum(pairs[2])]))
        self.assertEqual(len(reply) - 4096, sum(n for _, n in pairs))
        cases = [
            ("flip", dict(action="flip", offset=2_000_000),
             lambda st, body: [i for i in range(size) if body[i] != blob[i]] == [2_000_000]),
            ("cut", dict(action="cut", bytes=1_500_000), lambda st, body: body is None),
            ("slow", dict(action="slow", bps=30_000_000), lambda st, body: body == blob),
            ("stall", dict(action="stall", seconds=0.2), lambda st, body: body == blob),
            ("pad", dict(action="pad", size=size + 7), lambda st, body: body == blob + b" " * 7),
            ("malformed", dict(action="malformed"), lambda st, body: body == blob[:size // 2]),
            ("gzip", dict(action="gzip"), lambda st, body: gzip.decompress(body) == blob),
            ("status", dict(action="status", code=203), lambda st, body: st == 203 and body == blob),
        ]
        for what, rule, check in cases:
            with self.subTest(what):
                self.svc.fault(command="download", **rule)
                st, body = self.get(whole)
                self.assertTrue(check(st, body))
                self.assertEqual((200, blob), self.get(whole))  # used up
        # A file shorter than its record gives what it has, as a read would.
        with open(os.path.join(self.svc.dir, "blobs", made[1]["cachekey"]), "r+b") as f:
            f.truncate(1_050_000)
            f.seek(0)
            short = f.read()
        self.assertEqual((200, short), self.get(f"piece_id={made[1]['cachekey']}&offset=0&length=2000000"))

    def test_file_cut_while_sent(self):
        """A file that ends before the bytes its reply announced stops the
        send with ShortFile (the connection is then closed)."""
        from zsvc import filebody
        path = os.path.join(self.svc.dir, "cut-while-sent")
        with open(path, "wb") as f:
            f.write(os.urandom(3 << 20))
        body = filebody.file_range(path, 10)
        self.assertEqual(((3 << 20) - 10, 100), (len(body), len(body[5:105])))
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(data[15:115] + data[-20:], bytes(filebody.join([body[5:105], body[-20:]])))
        os.truncate(path, 2 << 20)

        def direct(sock):  # the read large ranges take, where the file system has it
            fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
            try:
                if not filebody._send_direct(sock, fd, path, 10, 3 << 20):
                    raise filebody.ShortFile("no direct reads here: nothing sent")
            finally:
                os.close(fd)
        for what, send in (("through the cache", lambda s: filebody._send_buffered(s, path, 10, 3 << 20)),
                           ("direct reads", direct)):
            with self.subTest(what):
                a, b = socket.socketpair()
                try:
                    b.settimeout(30)
                    got = []
                    reader = threading.Thread(target=lambda: got.append(_read_all(b)))
                    reader.start()
                    with self.assertRaises(filebody.ShortFile):
                        send(a)
                    a.close()
                    reader.join(30)
                    if got[0] or what == "through the cache":
                        self.assertEqual(data[10:2 << 20], got[0])
                finally:
                    a.close()
                    b.close()


def _read_all(sock):
    out = bytearray()
    while True:
        b = sock.recv(1 << 16)
        if not b:
            return bytes(out)
        out += b


class WriteChunk(unittest.TestCase):
    """A large chunk's write when the file system refuses direct writes, at
    once or part way: what it leaves is what was sent."""

    def test_refused_direct_writes(self):
        import errno
        import fcntl
        import tempfile
        from unittest import mock
        from zsvc import blobs
        real = os.pwrite
        for what, refuse in [("direct writes taken", lambda n: None),
                             ("refused at once", lambda n: OSError(errno.EINVAL, "refused")),
                             ("a short direct write", lambda n: n // 3)]:
            def pwrite(fd, data, pos, refuse=refuse):
                if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_DIRECT:
                    r = refuse(len(data))
                    if isinstance(r, OSError):
                        raise r
                    if r is not None:
                        return real(fd, bytes(data)[:r], pos)
                return real(fd, data, pos)
            for offset, size in [(0, 1 << 20), (5, (6 << 20) + 3), (4096, 4 << 20)]:
                with self.subTest(what, offset=offset, size=size), tempfile.TemporaryFile(dir=self.tmp) as f, \
                        mock.patch("os.pwrite", pwrite):
                    head, data = os.urandom(offset), os.urandom(size)
                    f.write(head)
                    blobs._write_chunk(f, offset, memoryview(bytearray(data)).toreadonly())
                    f.write(b"end")
                    f.seek(0)
                    self.assertEqual(head + data + b"end", f.read())
                    self.assertFalse(fcntl.fcntl(f.fileno(), fcntl.F_GETFL) & os.O_DIRECT)

    def setUp(self):
        from svc import tmp_base
        self.tmp = tmp_base()


if __name__ == "__main__":
    unittest.main()
