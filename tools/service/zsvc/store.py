"""SQLite state: schema, ids and transactions under the one state lock.

Ids of every kind (users, devices, shares, items, blobs) come from one
counter, so an id passed where another kind belongs is caught; history ids
come from a second counter. Both start at their knob (`id_base`,
`hist_base`) on an empty state. Blob bytes live in files under `blobs/`."""
import json
import os
import shutil
import sqlite3
import threading

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE IF NOT EXISTS users (user_id INTEGER PRIMARY KEY, email TEXT UNIQUE, login_hash TEXT, salt TEXT,
  enc_meta_key TEXT, enc_priv_key TEXT, pub_key TEXT, enc_password TEXT, first_name_b64 TEXT, last_name_b64 TEXT,
  sync_id INTEGER, web_sync_id INTEGER, root_share_id INTEGER, disklimit INTEGER DEFAULT 0,
  keys_present INTEGER DEFAULT 1, created_us INTEGER);
CREATE TABLE IF NOT EXISTS devices (device_id INTEGER PRIMARY KEY, user_id INTEGER, device_sig TEXT UNIQUE,
  name_b64 TEXT, version TEXT, devicetype_id INTEGER, revoked INTEGER DEFAULT 0, last_progress_header TEXT,
  last_refresh TEXT, created_us INTEGER);
CREATE INDEX IF NOT EXISTS devices_user ON devices (user_id);
CREATE TABLE IF NOT EXISTS intkeys (name TEXT PRIMARY KEY, value TEXT, user_id INTEGER, device_id INTEGER);
CREATE TABLE IF NOT EXISTS shares (share_id INTEGER PRIMARY KEY, user_id INTEGER, kind TEXT, root_item INTEGER,
  cur_seq INTEGER);
CREATE TABLE IF NOT EXISTS sharekeys (share_id INTEGER, share_seq INTEGER, user_id INTEGER, enc_share_key TEXT,
  key_id TEXT, PRIMARY KEY (share_id, share_seq, user_id));
CREATE TABLE IF NOT EXISTS items (sync_id INTEGER PRIMARY KEY, user_id INTEGER, sync_pid INTEGER, metaname TEXT,
  is_dir INTEGER, synctype INTEGER, active INTEGER, blob_id INTEGER DEFAULT 0, size_bytes INTEGER DEFAULT 0,
  mtime_us INTEGER DEFAULT 0, servtime_us INTEGER, hist_id INTEGER, event_device_id INTEGER,
  hidden INTEGER DEFAULT 0, link_share_id INTEGER, link_cachekey TEXT, link_enc_password TEXT,
  link_features INTEGER);
CREATE INDEX IF NOT EXISTS items_hist ON items (user_id, hist_id);
CREATE INDEX IF NOT EXISTS items_name ON items (user_id, sync_pid, metaname, active);
CREATE TABLE IF NOT EXISTS memberships (sync_id INTEGER, share_id INTEGER, sharetype INTEGER,
  PRIMARY KEY (sync_id, share_id));
CREATE INDEX IF NOT EXISTS memberships_share ON memberships (share_id);
CREATE TABLE IF NOT EXISTS sharenames (sync_id INTEGER, share_id INTEGER, share_seq INTEGER, sharename TEXT,
  PRIMARY KEY (sync_id, share_id, share_seq));
CREATE TABLE IF NOT EXISTS blobs (blob_id INTEGER PRIMARY KEY, cachekey TEXT UNIQUE, user_id INTEGER, btype TEXT,
  enc_size INTEGER, vault INTEGER DEFAULT 0, rejected INTEGER DEFAULT 0, created_us INTEGER, sig_key TEXT,
  thumb1_key TEXT, thumb2_key TEXT, file_digest TEXT, plain_size INTEGER, in_item INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS blobs_user ON blobs (user_id, btype);
CREATE TABLE IF NOT EXISTS datakeys (blob_id INTEGER, share_id INTEGER, share_seq INTEGER, enc_data_key TEXT,
  PRIMARY KEY (blob_id, share_id, share_seq));
CREATE TABLE IF NOT EXISTS own_pending (device_id INTEGER, sync_id INTEGER, hist_id INTEGER,
  PRIMARY KEY (device_id, sync_id));
CREATE TABLE IF NOT EXISTS links (link_share_id INTEGER PRIMARY KEY, sync_id INTEGER, user_id INTEGER,
  cachekey TEXT UNIQUE, enc_password TEXT, iterations INTEGER, salt_hex TEXT, compat INTEGER);
CREATE INDEX IF NOT EXISTS links_item ON links (sync_id);
CREATE TABLE IF NOT EXISTS link_done (link_share_id INTEGER, sync_id INTEGER, enc_share_name TEXT, data_keys TEXT,
  PRIMARY KEY (link_share_id, sync_id));
CREATE TABLE IF NOT EXISTS dirty_work (work_id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, kind TEXT,
  share_id INTEGER, share_seq INTEGER, payload TEXT, batch_hist_id INTEGER, offered_us INTEGER,
  answered_us INTEGER, answer TEXT);
CREATE INDEX IF NOT EXISTS dirty_work_user ON dirty_work (user_id, answered_us, offered_us);
CREATE TABLE IF NOT EXISTS dirty_last (device_id INTEGER PRIMARY KEY, work_ids TEXT);
CREATE TABLE IF NOT EXISTS dirty_answers (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, device_id INTEGER,
  work_ids TEXT, answer TEXT, verdict TEXT, received_us INTEGER);
CREATE TABLE IF NOT EXISTS share_plain (share_id INTEGER PRIMARY KEY, share_key TEXT);
CREATE TABLE IF NOT EXISTS link_ignored (id INTEGER PRIMARY KEY AUTOINCREMENT, link_share_id INTEGER,
  user_id INTEGER, item TEXT, reason TEXT);
CREATE TABLE IF NOT EXISTS autologin (lookup_key TEXT PRIMARY KEY, device_id INTEGER, val TEXT, created_us INTEGER,
  consumed_us INTEGER);
CREATE TABLE IF NOT EXISTS refresh_updates (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT, scope_id INTEGER,
  item TEXT, standing INTEGER, consumed INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS refresh_updates_scope ON refresh_updates (scope, scope_id, consumed);
CREATE TABLE IF NOT EXISTS transfer (user_id INTEGER, month TEXT, up_bytes INTEGER DEFAULT 0,
  down_bytes INTEGER DEFAULT 0, PRIMARY KEY (user_id, month));
CREATE TABLE IF NOT EXISTS debugdumps (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER, device_id INTEGER,
  names TEXT, dir TEXT, created_us INTEGER);
CREATE TABLE IF NOT EXISTS fixture_secrets (user_id INTEGER PRIMARY KEY, password TEXT, meta_key TEXT,
  priv_key_pem TEXT, int_key_value TEXT, share_keys TEXT);
"""

TABLES = ("meta", "users", "devices", "intkeys", "shares", "sharekeys", "items", "memberships", "sharenames",
          "blobs", "datakeys", "own_pending", "links", "link_done", "dirty_work", "autologin", "refresh_updates",
          "transfer", "debugdumps", "fixture_secrets", "dirty_last", "dirty_answers", "share_plain", "link_ignored")


class Store:
    def __init__(self, dir_, knobs):
        """knobs: the emulator's knob record, read for the counters' bases."""
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.blob_dir = os.path.join(dir_, "blobs")
        self.package_dir = os.path.join(dir_, "packages")
        self.debugdump_dir = os.path.join(dir_, "debugdumps")
        os.makedirs(self.blob_dir, exist_ok=True)
        self.db = sqlite3.connect(os.path.join(dir_, "state.sqlite"), check_same_thread=False, isolation_level=None)
        self.db.row_factory = sqlite3.Row
        # Test state: speed over durability (a crash loses the test run anyway).
        self.db.execute("PRAGMA journal_mode = WAL")
        self.db.execute("PRAGMA synchronous = OFF")
        self.db.executescript(SCHEMA)
        self.knobs = knobs

    def tx(self):
        return _Tx(self)

    def _counter(self, name, base):
        # One statement: the counter starts at base + 1 stored, else steps.
        with self.lock:
            row = self.db.execute("INSERT INTO meta VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = CAST(v AS INTEGER) "
                                  "+ 1 RETURNING v", (name, str(int(base) + 1))).fetchone()
        return int(row["v"]) - 1

    def next_id(self):
        return self._counter("next_id", self.knobs["id_base"])

    def next_hist(self):
        return self._counter("next_hist", self.knobs["hist_base"])

    def saved_knobs(self):
        row = self.db.execute("SELECT v FROM meta WHERE k = 'knobs'").fetchone()
        return json.loads(row["v"]) if row else {}

    def save_knobs(self, knobs):
        with self.tx() as db:
            db.execute("INSERT OR REPLACE INTO meta VALUES ('knobs', ?)", (json.dumps(knobs),))

    def reset(self):
        with self.tx() as db:
            for t in TABLES:
                db.execute(f"DELETE FROM {t}")  # names from the fixed list above
            shutil.rmtree(self.blob_dir, ignore_errors=True)
            os.makedirs(self.blob_dir, exist_ok=True)
            shutil.rmtree(self.package_dir, ignore_errors=True)
            shutil.rmtree(self.debugdump_dir, ignore_errors=True)


class _Tx:
    def __init__(self, store):
        self.store = store

    def __enter__(self):
        self.store.lock.acquire()
        try:
            self.store.db.execute("BEGIN IMMEDIATE")
        except BaseException:
            self.store.lock.release()
            raise
        return self.store.db

    def __exit__(self, exc_type, exc, tb):
        try:
            self.store.db.execute("ROLLBACK" if exc_type else "COMMIT")
            if not exc_type:
                self.store.cond.notify_all()
        finally:
            self.store.lock.release()
        return False
