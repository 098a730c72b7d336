// The continuity facts read from the assistant's own messages: the queue of saved assistant
// messages still to be read (`commitment_reads`), the promises owed to the person
// (`commitments`) and where unfinished work stood in a conversation (`conversation_worklog`).
// A queued read leaves the queue only once it has been handled, so a read the model could not
// answer is tried again later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

struct QueuedRead {
  int64_t message_id = 0;
  int64_t conversation_id = 0;
  std::string content;
};

// The highest message id (0 when there is none or on failure).
int64_t max_message_id(Database& db);
// Drops the queued reads whose message is gone, then the oldest `limit` others with their text.
std::vector<QueuedRead> next_queued_reads(Database& db, int64_t limit);
// Removes one read from the queue (once it was handled).
void finish_queued_read(Database& db, int64_t message_id);
// The trimmed value of the account's pinned "user_name" memory; empty when there is none.
std::string pinned_user_name(Database& db, int64_t account);

// Texts are cut to 2000 bytes at a character boundary before they are stored.
inline constexpr size_t kContinuityTextBytes = 2000;

// 16 hex digits of FNV-1a over the lower-cased text.
std::string continuity_key(std::string_view text);

struct Promise {
  int64_t account = 1;
  std::optional<int64_t> conversation_id;
  std::string promise;
  std::string owed_to;
  std::string due;
  std::string evidence;
};
// Inserts the promise, or for the same (account, key) moves it to the later conversation (kept
// when the new one is none) and due time; the row's id.
Result<int64_t> record_promise(Database& db, const Promise& promise);

struct WorkNote {
  int64_t account = 1;
  int64_t conversation_id = 0;
  std::string goal;
  std::string last_step;
  std::string remaining;
};
// Records (or reopens) the note and keeps the conversation's 20 newest.
Status record_work_note(Database& db, const WorkNote& note);
// Marks the conversation's newest unfinished note done.
void settle_newest_work_note(Database& db, int64_t conversation_id);

}  // namespace sivo::db
