-- The ranking index of message text: the tokens the full-text index holds for each message, with
-- how often each occurs and the message's length in tokens, so the best-ranked matches of a word
-- can be read in rank order instead of ranking every match. It mirrors messages_fts row for row:
-- triggers queue every inserted, re-worded or deleted message, and the writer applies the queue
-- from the full-text rows before each search.
CREATE TABLE IF NOT EXISTS message_search_tokens (
  id INTEGER PRIMARY KEY,
  token TEXT NOT NULL UNIQUE,
  rows INTEGER NOT NULL DEFAULT 0
);

-- One row per (token, message): read per token and count, shortest messages first.
CREATE TABLE IF NOT EXISTS message_search_postings (
  token_id INTEGER NOT NULL,
  tf INTEGER NOT NULL,
  length INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  PRIMARY KEY (token_id, tf, length, message_id)
) WITHOUT ROWID;

-- Each indexed message's length and its (token id, count) pairs as varints.
CREATE TABLE IF NOT EXISTS message_search_rows (
  message_id INTEGER PRIMARY KEY,
  length INTEGER NOT NULL,
  terms BLOB NOT NULL
);

CREATE TABLE IF NOT EXISTS message_search_totals (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rows INTEGER NOT NULL,
  tokens INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS message_search_queue (message_id INTEGER PRIMARY KEY);

CREATE TRIGGER IF NOT EXISTS trg_message_search_insert AFTER INSERT ON messages
BEGIN
  INSERT OR IGNORE INTO message_search_queue (message_id) VALUES (NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_message_search_update AFTER UPDATE OF id, content ON messages
BEGIN
  INSERT OR IGNORE INTO message_search_queue (message_id) VALUES (OLD.id);
  INSERT OR IGNORE INTO message_search_queue (message_id) VALUES (NEW.id);
END;

CREATE TRIGGER IF NOT EXISTS trg_message_search_delete AFTER DELETE ON messages
BEGIN
  INSERT OR IGNORE INTO message_search_queue (message_id) VALUES (OLD.id);
END;
