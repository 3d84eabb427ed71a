#!/usr/bin/env python3
"""The emulator's own cost of put items and multichunk uploads, in-process
(no listener, no client): SQL statements and milliseconds per item.

    python3 bench/service_put.py [--items 1000] [--batch 90] [--service DIR]

(a) `dump` requests of `--batch` new files each, every file's content stored
beforehand (the changes a client sends after its uploads), the page of the
reply included; (b) the same number of folders; (c) `uploadmultichunk` of
`--batch` 4 KiB contents per request. Prints statements and ms per item of
each, and the CRC-32 passes per uploaded part. Works in a temporary directory under the working directory."""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import types
import zlib

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
# --service DIR measures another copy of the emulator (an earlier version).
SERVICE = sys.argv[sys.argv.index("--service") + 1] if "--service" in sys.argv else os.path.join(SRC, "tools", "service")
sys.path.insert(0, SERVICE)

import zcrypto  # noqa: E402
import zelvo_service  # noqa: E402
from zsvc import admin, blobs, put, reqlog  # noqa: E402
from zsvc.wire import Part  # noqa: E402


class Req:
    """What the handlers read of a request."""

    def __init__(self, body=None, parts=None):
        self.headers, self.rule, self.query = {}, None, {}
        self.body = json.dumps(body).encode() if body is not None else b""
        self.parts = parts

    def json(self):
        return json.loads(self.body)

    def part(self, name):
        return next((p for p in self.parts if p.name == name), None)


class Counter:
    def __init__(self, db):
        self.n = 0
        db.set_trace_callback(self.count)

    def count(self, _sql):
        self.n += 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--items", type=int, default=1000)
    p.add_argument("--batch", type=int, default=90)
    p.add_argument("--service", default=SERVICE, help="the emulator's directory")
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="bench-service-put-", dir=os.getcwd())
    try:
        app = zelvo_service.App(types.SimpleNamespace(dir=work, seed=1, knobs=None))
        acct = json.loads(admin.fixture_account(app, Req({"email": "bench@example.org"})).body)
        sig, root, share_key = acct["device_sig_b64"], acct["sync_id"], acct["share_key"]
        with app.store.tx() as db:
            user = db.execute("SELECT * FROM users WHERE user_id = ?", (acct["user_id"],)).fetchone()
            seq = db.execute("SELECT cur_seq FROM shares WHERE share_id = ?", (user["root_share_id"],)).fetchone()[0]
            contents = [blobs.fixture_content(app, db, user, share_key, b"content %d" % i) for i in range(a.items)]
        meta = acct["meta_key"]

        def file_item(i, c):
            return {"local_id": i, "sync_pid": root, "name": zcrypto.name_seal(meta, "f%d" % i), "type": "file",
                    "active": 1, "blobs": [{"cachekey": c["cachekey"], "size_bytes": c["size"],
                                            "enc_bytes": c["blob_size"], "usertime": 1700000000000000,
                                            "file_digest": c["file_digest"], "blobtype": "btFILE"}],
                    "shares": [{"share_id": user["root_share_id"], "share_sequence": seq,
                                "sharename": zcrypto.name_seal(share_key, "f%d" % i),
                                "datakey": c["enc_data_key"]}]}

        def dir_item(i):
            return {"local_id": i, "sync_pid": root, "name": zcrypto.name_seal(meta, "d%d" % i), "type": "dir",
                    "active": 1, "shares": [{"share_id": user["root_share_id"], "share_sequence": seq,
                                             "sharename": zcrypto.name_seal(share_key, "d%d" % i)}]}

        counter = Counter(app.store.db)
        position = [0]

        def run_puts(items):
            n, t = counter.n, time.perf_counter()
            for s in range(0, len(items), a.batch):
                body = {"device_sig_b64": sig, "last_hist_id": position[0], "changes": items[s:s + a.batch]}
                reply = json.loads(put._dump(app, Req(body), body).body)
                assert not reply["errors"], reply["errors"][:1]
                position[0] = reply["last_hist_id"]
            return (counter.n - n) / len(items), (time.perf_counter() - t) * 1000 / len(items)

        files = run_puts([file_item(i, c) for i, c in enumerate(contents)])
        dirs = run_puts([dir_item(i) for i in range(a.items)])

        crc32, crcs = zlib.crc32, [0]

        def counted_crc32(*args):
            crcs[0] += 1
            return crc32(*args)
        zlib.crc32 = counted_crc32
        n, t = counter.n, time.perf_counter()
        for s in range(0, a.items, a.batch):
            k = min(a.batch, a.items - s)
            datas = [os.urandom(4096) for _ in range(k)]
            chunks = [{"payload_len": len(d), "enc_chunk_size_bytes": len(d), "payload_crc32": "%08x" % crc32(d),
                       "object_type": "btFILE", "enc_offset_byte": 0, "cachekey": ""} for d in datas]
            parts = [Part("payload%d" % i, "payload%d.data" % i, d) for i, d in enumerate(datas)]
            parts.append(Part("json", None, json.dumps({"device_sig_b64": sig, "chunks": chunks}).encode()))
            req = Req(parts=parts)
            reply = blobs.uploadmultichunk(app, req)
            assert reply.status == 200 and b'"success":1' in reply.body.replace(b" ", b""), reply.body[:200]
            reqlog.body_summary(req)  # what the request log adds to every request
        chunks = ((counter.n - n) / a.items, (time.perf_counter() - t) * 1000 / a.items)
        zlib.crc32 = crc32
        for what, (stmts, ms) in (("put of a new file", files), ("put of a new folder", dirs),
                                  ("multichunk content", chunks)):
            print(f"{what:24s} {stmts:6.1f} statements {ms:7.3f} ms per item")
        print(f"CRC-32 passes per multichunk part (handler and request log): {crcs[0] / a.items:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
