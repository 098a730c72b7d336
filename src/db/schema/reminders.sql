-- Reminders: due and creation times are Unix seconds, unlike the text time stamps elsewhere.
CREATE TABLE IF NOT EXISTS reminders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL DEFAULT 1,
  text TEXT NOT NULL,
  due_ts INTEGER NOT NULL,
  created_ts INTEGER NOT NULL,
  fired INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'user'
);
CREATE INDEX IF NOT EXISTS idx_reminders_due ON reminders(user_id, fired, due_ts);
