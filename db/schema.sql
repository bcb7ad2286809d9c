-- The schema of torvaline.db. The server never creates or alters a table:
-- apply this file once to a new database (scripts/serve does it when the
-- file is absent or has none of these tables):
--   sqlite3 torvaline.db < db/schema.sql
--
-- iden is the row id of domains and lines (INTEGER PRIMARY KEY), which the
-- server reads back as the last inserted row id.
--
-- Write-ahead logging: a reader never waits for a writer and a writer never
-- waits for readers, so page views go on while lines are added. The journal
-- mode is stored in the file itself; the server sets no pragma.
PRAGMA journal_mode=WAL;

CREATE TABLE IF NOT EXISTS domains (
  iden INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS lines (
  iden INTEGER PRIMARY KEY,
  domain_iden INTEGER NOT NULL,
  txt TEXT NOT NULL,
  color TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS arrows (
  domain_iden INTEGER NOT NULL,
  src INTEGER NOT NULL,
  dst INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS lines_by_domain ON lines (domain_iden);
CREATE INDEX IF NOT EXISTS arrows_by_src ON arrows (domain_iden, src);
CREATE INDEX IF NOT EXISTS arrows_by_dst ON arrows (domain_iden, dst);
