-- Schema of the template cfg.db in Resources/.

-- One row per option. Lookups compare names case-blind, setters exactly.
-- editable: the service may change the value; preserved: carried into a fresh
-- configuration from a settings stash.
CREATE TABLE prefs (
  name TEXT NOT NULL PRIMARY KEY,
  val TEXT,
  editable INTEGER NOT NULL DEFAULT 0,
  preserved INTEGER NOT NULL DEFAULT 0
);

-- List tables: one value per row, read by their first column. The primary
-- key keeps each value once (the inserts ignore duplicates).
CREATE TABLE selsyncincpaths (path TEXT NOT NULL PRIMARY KEY);
CREATE TABLE selsyncexcpaths (path TEXT NOT NULL PRIMARY KEY);
CREATE TABLE includepatterns (pattern TEXT NOT NULL PRIMARY KEY);
CREATE TABLE excludepatterns (pattern TEXT NOT NULL PRIMARY KEY);
CREATE TABLE ignorepatterns (pattern TEXT NOT NULL PRIMARY KEY);
CREATE TABLE excludepatterns_shared (pattern TEXT NOT NULL PRIMARY KEY);
CREATE TABLE deltaexcludepatterns (pattern TEXT NOT NULL PRIMARY KEY);

-- Factory rows of the list tables (a reset copies them back).
CREATE TABLE defaultselsyncincpaths (path TEXT NOT NULL PRIMARY KEY);
CREATE TABLE defaultselsyncexcpaths (path TEXT NOT NULL PRIMARY KEY);
CREATE TABLE defaultincludepatterns (pattern TEXT NOT NULL PRIMARY KEY);
CREATE TABLE defaultexcludepatterns (pattern TEXT NOT NULL PRIMARY KEY);

-- Schema version: the count of migration steps a database has been through.
-- The template is current, so a new configuration runs no step.
CREATE TABLE dbversion (version INTEGER NOT NULL);
INSERT INTO dbversion (version) VALUES (16);

-- The list rows the migrations up to version 16 leave in a database that
-- started with empty lists, so a new configuration has the same. The fixed
-- exclude patterns are added by the options store at its first open.
INSERT INTO excludepatterns (pattern) VALUES
  ('*.crdownload'), ('*.fcpcache'), ('~*.idlk'), ('*.icloud'), ('*.Zelvo.Cache');
INSERT INTO defaultexcludepatterns SELECT * FROM excludepatterns;
INSERT INTO ignorepatterns (pattern) VALUES
  ('.Zelvo.Cache'), ('~*.tmp'), ('~*.idlk'), ('*~$*'), ('.~*'), ('*.crdownload'), ('$RECYCLE.BIN');
-- Step 16: the cache folder inside the sync folder is excluded by its fixed
-- pattern; it is not an item the user should see listed as not in sync.
INSERT INTO ignorepatterns (pattern) VALUES ('Zelvo.Cache');
