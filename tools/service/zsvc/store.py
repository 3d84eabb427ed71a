"""SQLite state: schema, ids and transactions under the one state lock."""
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
CREATE TABLE IF NOT EXISTS intkeys (name TEXT PRIMARY KEY, value TEXT, user_id INTEGER, device_id INTEGER);
CREATE TABLE IF NOT EXISTS shares (share_id INTEGER PRIMARY KEY, user_id INTEGER, kind TEXT, root_item INTEGER,
  cur_seq INTEGER);
CREATE TABLE IF NOT EXISTS sharekeys (share_id INTEGER, share_seq INTEGER, user_id INTEGER, enc_share_key TEXT,
  key_id TEXT, PRIMARY KEY (share_id, share_seq, user_id));
CREATE TABLE IF NOT EXISTS fixture_secrets (user_id INTEGER PRIMARY KEY, password TEXT, meta_key TEXT,
  priv_key_pem TEXT, int_key_value TEXT, share_keys TEXT);
"""

TABLES = ("users", "devices", "intkeys", "shares", "sharekeys", "fixture_secrets")


class Store:
    def __init__(self, path, id_base=100001):
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.row_factory = sqlite3.Row
        self.db.executescript(SCHEMA)
        self.id_base = id_base

    def tx(self):
        return _Tx(self)

    def next_id(self):
        row = self.db.execute("SELECT v FROM meta WHERE k='next_id'").fetchone()
        n = int(row["v"]) if row else self.id_base
        self.db.execute("INSERT OR REPLACE INTO meta VALUES ('next_id', ?)", (str(n + 1),))
        return n

    def reset(self):
        with self.tx():
            for t in TABLES + ("meta",):
                self.db.execute(f"DELETE FROM {t}")


class _Tx:
    def __init__(self, store):
        self.store = store

    def __enter__(self):
        self.store.lock.acquire()
        self.store.db.execute("BEGIN IMMEDIATE")
        return self.store.db

    def __exit__(self, exc_type, exc, tb):
        try:
            self.store.db.execute("ROLLBACK" if exc_type else "COMMIT")
            if not exc_type:
                self.store.cond.notify_all()
        finally:
            self.store.lock.release()
        return False
