-- Schema of the template state.db in Resources/, at database version 6.
--
-- Every statement of the statement catalogue (engine/gen/statements.txt) runs
-- against these tables and views; the build prepares each of them against this
-- file. Column order matters: several statements read "SELECT *" rows by
-- position. The views are the same ones the state database migrations create.
--
-- No foreign keys: the state store switches them on for every connection, and
-- no statement relies on one, so declaring any would only add ways to fail.

-- The state store reports the size of the write-ahead log beside the database,
-- and the tray program reads while the worker writes.
PRAGMA journal_mode = WAL;

BEGIN;

CREATE TABLE dbversion (version INTEGER NOT NULL);
INSERT INTO dbversion (version) VALUES (6);

-- Names of tree entries, keyed by the CRC-64 of the name (0 for the empty name).
CREATE TABLE labels (
  labelid INTEGER PRIMARY KEY NOT NULL,
  label VARCHAR(256) NOT NULL
);

-- The remote tree: one row per entry at the service, keyed by the service's id.
-- pathcrc has no default: a row stored from the service has none until the
-- state store derives it from the parent's.
CREATE TABLE remotepaths (
  id INTEGER PRIMARY KEY NOT NULL,
  pid INTEGER NOT NULL DEFAULT 0,
  filetype INTEGER NOT NULL DEFAULT 0,
  labelid INTEGER NOT NULL DEFAULT 0,
  blobid INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  servtime INTEGER NOT NULL DEFAULT 0,
  perms INTEGER NOT NULL DEFAULT 0,
  active INTEGER NOT NULL DEFAULT 0,
  pathcrc INTEGER,
  synctype INTEGER NOT NULL DEFAULT 0,
  blobtype INTEGER NOT NULL DEFAULT 0,
  pauseduntil INTEGER NOT NULL DEFAULT 0,
  pausedcount INTEGER NOT NULL DEFAULT 0,
  excluded INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 0,
  shortdigest INTEGER NOT NULL DEFAULT 0,
  eventdeviceid INTEGER NOT NULL DEFAULT 0,
  histid INTEGER NOT NULL DEFAULT 0
);
-- Children of a folder, and a child by name. blobid stays without an index:
-- the blob-kind update narrows its search by parent instead.
CREATE INDEX remotepaths_pid_labelid_idx ON remotepaths (pid, labelid);
-- By path CRC; it also finds the rows still without one (NULL) for the path
-- CRC repair and the hiding of orphans.
CREATE INDEX remotepaths_pathcrc_idx ON remotepaths (pathcrc);
-- Named by the count of live files with one content (INDEXED BY).
CREATE INDEX remotepath_shortdigest_idx ON remotepaths (shortdigest);
-- Dirty rows by parent: dirtiness climbs one level per pass through them
-- alone (a query names "dirty <> 0" to use it). Few rows are dirty once a
-- sync has settled; with (pid, dirty) the passes never read the table itself.
CREATE INDEX remotepaths_dirty_idx ON remotepaths (pid, dirty) WHERE dirty <> 0;
-- Rows with an exclusion mark (excluded and included): the marks spread one
-- level per pass from them, and the wipe-out and the dirty marking of
-- excluded rows read only them ("excluded <> 0" in a query selects it).
CREATE INDEX remotepaths_excluded_idx ON remotepaths (excluded) WHERE excluded <> 0;

-- The local tree. Ids are never handed out again after a delete, so an id kept
-- by a path cache or a running transfer cannot come to name another entry.
CREATE TABLE localpaths (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pid INTEGER NOT NULL DEFAULT 0,
  filetype INTEGER NOT NULL DEFAULT 0,
  labelid INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  device INTEGER NOT NULL DEFAULT 0,
  inode INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  perms INTEGER NOT NULL DEFAULT 0,
  pathcrc INTEGER,
  timestamp INTEGER NOT NULL DEFAULT 0,
  pauseduntil INTEGER NOT NULL DEFAULT 0,
  pausedcount INTEGER NOT NULL DEFAULT 0,
  dirty INTEGER NOT NULL DEFAULT 0,
  shortdigest INTEGER NOT NULL DEFAULT 0
);
-- Not unique: the state store keeps one row per parent and name itself, and a
-- unique key would let the insert-or-ignore skip a row while the store still
-- takes the last inserted id as the new entry's.
CREATE INDEX localpaths_pid_labelid_idx ON localpaths (pid, labelid);
CREATE INDEX localpaths_pathcrc_idx ON localpaths (pathcrc);
CREATE INDEX localpaths_shortdigest_idx ON localpaths (shortdigest);
CREATE INDEX localpaths_finfo_idx ON localpaths (device, inode, mtime, size);
-- Dirty rows by parent, as for the remote tree: dirtiness climbs through
-- them alone.
CREATE INDEX localpaths_dirty_idx ON localpaths (pid, dirty) WHERE dirty <> 0;

-- Stored content versions with their keys.
CREATE TABLE blobs (
  blobid INTEGER PRIMARY KEY NOT NULL,
  cachekey VARCHAR(256),
  datakey VARCHAR(512),
  digest VARCHAR(256),
  shortdigest INTEGER NOT NULL DEFAULT 0,
  shareid INTEGER NOT NULL DEFAULT 0,
  shareseq INTEGER NOT NULL DEFAULT 0,
  pending INTEGER NOT NULL DEFAULT 0,
  blobsize INTEGER NOT NULL DEFAULT 0
);
-- Named by the read of pending blobs (INDEXED BY).
CREATE INDEX blobs_pending_idx ON blobs (pending);
CREATE INDEX blobs_digest_idx ON blobs (digest);
CREATE INDEX blobs_shortdigest_idx ON blobs (shortdigest);

-- Keys of the shares; the rows whose shareseq equals maxshareseq hold a
-- share's current key.
CREATE TABLE sharekeys (
  shareid INTEGER NOT NULL,
  shareseq INTEGER NOT NULL,
  sharekey VARCHAR(1024),
  maxshareseq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (shareid, shareseq)
);

-- No statement writes maxshareseq: these triggers keep it at the highest
-- stored shareseq of the share on every row of that share, whichever way keys
-- come and go. They update maxshareseq only, so with recursive triggers on
-- they do not fire each other.
CREATE TRIGGER sharekeys_maxshareseq_insert AFTER INSERT ON sharekeys
BEGIN
  UPDATE sharekeys
     SET maxshareseq = (SELECT MAX(shareseq) FROM sharekeys WHERE shareid = NEW.shareid)
   WHERE shareid = NEW.shareid;
END;
CREATE TRIGGER sharekeys_maxshareseq_delete AFTER DELETE ON sharekeys
BEGIN
  UPDATE sharekeys
     SET maxshareseq = (SELECT MAX(shareseq) FROM sharekeys WHERE shareid = OLD.shareid)
   WHERE shareid = OLD.shareid;
END;
CREATE TRIGGER sharekeys_maxshareseq_update AFTER UPDATE OF shareid, shareseq ON sharekeys
BEGIN
  UPDATE sharekeys
     SET maxshareseq = (SELECT MAX(shareseq) FROM sharekeys WHERE shareid = OLD.shareid)
   WHERE shareid = OLD.shareid;
  UPDATE sharekeys
     SET maxshareseq = (SELECT MAX(shareseq) FROM sharekeys WHERE shareid = NEW.shareid)
   WHERE shareid = NEW.shareid;
END;

-- Which shares a remote entry belongs to; sharetype bit 32 marks the share
-- whose root the entry is. One record per entry and share.
CREATE TABLE shares (
  id INTEGER NOT NULL,
  shareid INTEGER NOT NULL,
  sharetype INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (id, shareid)
);

-- Public links; linkfeatures came with database version 4.
CREATE TABLE publinks (
  id INTEGER PRIMARY KEY,
  password VARCHAR(512) NOT NULL,
  cachekey VARCHAR(256) NOT NULL,
  linkfeatures INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE sharelinks (
  id INTEGER PRIMARY KEY,
  cachekey VARCHAR(256),
  password VARCHAR(512)
);

-- Digest of every hashed local file version, keyed by its identity on disk.
CREATE TABLE digestcache (
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  digest VARCHAR(256),
  PRIMARY KEY (device, inode, mtime, size)
);

-- Keys of interrupted uploads, per file version and content.
CREATE TABLE uploadresume (
  device INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  size INTEGER NOT NULL,
  digest VARCHAR(256) NOT NULL,
  cachekey VARCHAR(256),
  datakey VARCHAR(512),
  PRIMARY KEY (device, inode, mtime, size, digest),
  -- The data key only ever in its envelope ("<type>:<base64>", type 1 to 99):
  -- a raw key is base64 or hex and never holds a colon, so it is refused.
  CHECK (datakey IS NULL OR datakey GLOB '[1-9]:?*' OR datakey GLOB '[1-9][0-9]:?*')
);

-- The losers of name clashes at the service (version 6): remote items whose
-- rows the case check forgot, by their own id, with their folder's id, name
-- and path. A row is written in the transaction that forgets the item's
-- remote row, so no stop loses the record; it goes when the loser is placed
-- or gone.
CREATE TABLE clashlosers (
  id INTEGER PRIMARY KEY NOT NULL,
  pid INTEGER NOT NULL,
  label VARCHAR(256) NOT NULL,
  path VARCHAR(4096) NOT NULL
);

-- The last history id received per remote folder (-1: the whole tree).
CREATE TABLE lasthistids (
  pid INTEGER PRIMARY KEY NOT NULL,
  histid INTEGER NOT NULL DEFAULT 0,
  timestamp INTEGER NOT NULL DEFAULT 0
);

-- Transfer queues. At most one entry per tree entry and per content; queue
-- ids are never handed out again, so a transfer that outlives its entry
-- cannot delete or reschedule a newer one.
CREATE TABLE downqueue (
  queueid INTEGER PRIMARY KEY AUTOINCREMENT,
  shortdigest INTEGER NOT NULL UNIQUE,
  id INTEGER NOT NULL UNIQUE,
  size INTEGER NOT NULL DEFAULT 0,
  queuestatus INTEGER NOT NULL DEFAULT 0,
  pausedcount INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE upqueue (
  queueid INTEGER PRIMARY KEY AUTOINCREMENT,
  shortdigest INTEGER NOT NULL UNIQUE,
  id INTEGER NOT NULL UNIQUE,
  size INTEGER NOT NULL DEFAULT 0,
  queuestatus INTEGER NOT NULL DEFAULT 0,
  pausedcount INTEGER NOT NULL DEFAULT 0
);
-- Queue batch reads: pending entries of one size class, and entries that
-- have been scheduled often. A first sync can queue every file, and both
-- reads run on each refill and retry pass.
CREATE INDEX downqueue_status_size_idx ON downqueue (queuestatus, size);
CREATE INDEX downqueue_pausedcount_idx ON downqueue (pausedcount);
CREATE INDEX upqueue_status_size_idx ON upqueue (queuestatus, size);
CREATE INDEX upqueue_pausedcount_idx ON upqueue (pausedcount);

-- Whether local and remote content agree, per path. Nothing in the engine
-- writes it (the catalogue's insert has no caller); it is only emptied and read.
CREATE TABLE pathstate (
  pathcrc INTEGER PRIMARY KEY,
  lshortdigest INTEGER NOT NULL DEFAULT 0,
  rshortdigest INTEGER NOT NULL DEFAULT 0,
  insync INTEGER NOT NULL DEFAULT 0
);

-- Paths whose dirty mark changed, with the time. Only one walk that nothing
-- calls reads it, so no trigger fills it: it would cost every dirty update.
CREATE TABLE dirtychanges (
  pathcrc INTEGER NOT NULL,
  timestamp INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX dirtychanges_pathcrc_idx ON dirtychanges (pathcrc);

CREATE VIEW webpaths2 AS
  SELECT * FROM remotepaths JOIN labels USING (labelid);

CREATE VIEW view_remotepath_details AS
  SELECT *,filetype AS origfiletype,
         CASE WHEN active > 0 THEN filetype ELSE 99 END AS filetype,
         CASE WHEN (synctype&128 AND synctype&16)
              THEN IFNULL((SELECT shareid FROM shares WHERE id = remotepaths.id AND sharetype&32 LIMIT 1), 0)
              ELSE blobs.shareid END AS shareid
    FROM labels
    JOIN remotepaths USING (labelid)
    JOIN blobs USING (blobid)
    JOIN sharekeys USING (shareid, shareseq);

CREATE VIEW webpaths AS
  SELECT label AS name,
         r.id AS sync_id, r.id AS sync_id__NUM,
         r.pid AS pid, r.pid AS pid__NUM,
         servtime AS servtime, servtime AS servtime__NUM,
         SUBSTR(r.mtime, 1, 13) AS date, SUBSTR(r.mtime, 1, 13) AS date__NUM,
         r.size AS size, r.size AS size__NUM,
         cachekey AS cachekey,
         digest AS digest,
         shareid AS share_id__NUM,
         shareseq AS share_sequence__NUM,
         CASE WHEN r.synctype & 16 THEN 1 ELSE 0 END AS is_shared__NUM,
         CASE WHEN r.synctype & 2 THEN 0 ELSE 1 END AS is_readonly__NUM,
         blobtype AS blobtype,
         CASE r.filetype WHEN 1 THEN 'file' WHEN 2 THEN 'dir' ELSE 'other' END AS type,
         IFNULL(l.id, 0) AS is_local, IFNULL(l.id, 0) AS is_local__NUM,
         CASE WHEN r.active > 0 THEN 0 ELSE 1 END AS is_deleted,
         CASE WHEN r.active > 0 THEN 0 ELSE 1 END AS is_deleted__NUM,
         r.active AS active, r.active AS active__NUM
    FROM labels
    JOIN remotepaths AS r USING (labelid)
    JOIN blobs ON (r.blobid = blobs.blobid)
    LEFT JOIN localpaths AS l ON (r.pathcrc = l.pathcrc AND r.labelid = l.labelid);

CREATE VIEW view_localpath_details AS
  SELECT *, IFNULL(digest, '') AS digest
    FROM labels
    JOIN localpaths USING (labelid)
    LEFT JOIN digestcache USING (device, inode, mtime, size);

-- Rows the statements take for granted although none writes them.
--
-- The empty label (0, ''): the local root and the sync root carry it, and the
-- views join labels with inner joins.
INSERT INTO labels (labelid, label) VALUES (0, '');

-- The local root: id 0, parent -1, the empty label, path CRC 0.
INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, timestamp, dirty)
  VALUES (0, -1, 2, 0, 0, 0, 0);

-- Remote row 0, the parent of the sync root and the web root (both have pid 0).
-- It is its own parent with a path CRC, so hiding orphans never hides the roots
-- and the key repair derives their keys from it. It does not exist at the
-- service (active 0): dirtiness and deletions never propagate into it, and the
-- maintenance statements leave ids of 0 alone.
INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc, dirty)
  VALUES (0, 0, 2, 0, 0, 0, 0, 0);

-- Folders and the two roots are stored with blobid 0 and the details view
-- joins blobs and sharekeys with inner joins: blob 0 (no content, short digest
-- 0, never pending) and its share key (share 0, sequence 0) keep them visible.
INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize)
  VALUES (0, '', '', '', 0, 0, 0, 0, 0);
INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (0, 0, '');

COMMIT;
