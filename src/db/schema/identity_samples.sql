-- Samples tied to a named person, with an optional embedding. created_at is filled by the writer.
CREATE TABLE IF NOT EXISTS identity_samples (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  person TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT,
  embedding BLOB,
  model TEXT,
  note TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_identity_person ON identity_samples(person, kind);
