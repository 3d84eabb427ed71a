-- Schema of the template stats.db in Resources/.

BEGIN;

-- The worker's recent-restore history; a path is listed once, with the time
-- (UTC, DATETIME() text) it was last recorded.
CREATE TABLE restorelog (
  path TEXT NOT NULL PRIMARY KEY,
  updatetime TEXT NOT NULL
);
CREATE INDEX restorelog_updatetime_idx ON restorelog (updatetime);

-- Bytes sent and received per UTC day (date('now') text).
CREATE TABLE networkio (
  date TEXT NOT NULL PRIMARY KEY,
  upbytes INTEGER NOT NULL DEFAULT 0,
  downbytes INTEGER NOT NULL DEFAULT 0
);

COMMIT;
