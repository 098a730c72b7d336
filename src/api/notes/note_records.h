// Records of the notes page: the two per-account JSON lists (`notes_v1`, `reminders_v1`), how a
// sent value becomes a record (`normalize_note_record`), the upsert by id, and the notes block of
// the ask prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sivo::api::notes {

inline constexpr std::string_view kNotesKey = "notes_v1";
inline constexpr std::string_view kRemindersKey = "reminders_v1";

// The current time as RFC 3339 UTC text with milliseconds ("2026-01-02T03:04:05.678Z").
std::string rfc3339_utc(std::chrono::system_clock::time_point now);

// Makes generated ids: the prefix, "_", the Unix time in milliseconds, "_" and a counter that
// keeps ids made in the same millisecond apart.
struct NoteIdSource {
  std::chrono::system_clock::time_point now;
  std::atomic<uint64_t>& counter;
  std::string next(std::string_view prefix) const;
};

// An object keeps its fields, gains an id when it has no non-blank text one, `created` when
// missing, and `updated` now; any other value becomes {id, title "", text (trimmed), created,
// updated, source "api"}.
nlohmann::json normalize_note_record(const nlohmann::json& value, std::string_view prefix,
                                     const NoteIdSource& ids);

// Replaces the first element whose `id` text equals the record's, else appends it.
void upsert_json_item_by_id(nlohmann::json& list, nlohmann::json record);

// The numbered notes block of the ask prompt, cut after the note that reaches 12001 bytes.
std::string notes_prompt_block(const nlohmann::json& notes);

}  // namespace sivo::api::notes
