-- Full-text index over message text; its rowid is the message id. The insert and update triggers
-- are made again at every open so an older version without the length cut is replaced, and
-- messages written before the index existed are indexed.
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  content, conversation_id UNINDEXED, role UNINDEXED, created_at UNINDEXED
);

CREATE TRIGGER IF NOT EXISTS trg_messages_fts_delete AFTER DELETE ON messages
BEGIN
  DELETE FROM messages_fts WHERE rowid = OLD.id;
END;

DROP TRIGGER IF EXISTS trg_messages_fts_insert;
CREATE TRIGGER trg_messages_fts_insert AFTER INSERT ON messages
BEGIN
  INSERT INTO messages_fts (rowid, content, conversation_id, role, created_at)
  VALUES (NEW.id,
          CASE WHEN length(NEW.content) > 8192 THEN substr(NEW.content, 1, 8192) || '…[truncated]'
               ELSE NEW.content END,
          NEW.conversation_id, NEW.role, NEW.created_at);
END;

DROP TRIGGER IF EXISTS trg_messages_fts_update;
CREATE TRIGGER trg_messages_fts_update AFTER UPDATE ON messages
BEGIN
  DELETE FROM messages_fts WHERE rowid = OLD.id;
  INSERT INTO messages_fts (rowid, content, conversation_id, role, created_at)
  VALUES (NEW.id,
          CASE WHEN length(NEW.content) > 8192 THEN substr(NEW.content, 1, 8192) || '…[truncated]'
               ELSE NEW.content END,
          NEW.conversation_id, NEW.role, NEW.created_at);
END;

INSERT INTO messages_fts (rowid, content, conversation_id, role, created_at)
SELECT m.id,
       CASE WHEN length(m.content) > 8192 THEN substr(m.content, 1, 8192) || '…[truncated]'
            ELSE m.content END,
       m.conversation_id, m.role, m.created_at
FROM messages m
WHERE NOT EXISTS (SELECT 1 FROM messages_fts f WHERE f.rowid = m.id);
