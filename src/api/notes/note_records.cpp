#include "api/notes/note_records.h"

#include <ctime>

#include "core/text.h"
#include "core/time.h"

namespace sivo::api::notes {
using nlohmann::json;

std::string rfc3339_utc(std::chrono::system_clock::time_point now) {
  const int64_t millis = unix_millis(now);
  const std::time_t seconds = std::time_t(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  const int64_t fraction = ((millis % 1000) + 1000) % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, int(fraction));
  return text;
}

std::string NoteIdSource::next(std::string_view prefix) const {
  return std::string(prefix) + "_" + std::to_string(unix_millis(now)) + "_" + std::to_string(++counter);
}

json normalize_note_record(const json& value, std::string_view prefix, const NoteIdSource& ids) {
  const std::string stamp = rfc3339_utc(ids.now);
  if (value.is_object()) {
    json record = value;
    const auto id = record.find("id");
    if (id == record.end() || !id->is_string() || text::trim(id->get_ref<const std::string&>()).empty()) {
      record["id"] = ids.next(prefix);
    }
    if (!record.contains("created")) record["created"] = stamp;
    record["updated"] = stamp;
    return record;
  }
  const std::string body =
      value.is_string() ? std::string(text::trim(value.get_ref<const std::string&>())) : "";
  return json{{"id", ids.next(prefix)}, {"title", ""},      {"text", body},
              {"created", stamp},       {"updated", stamp}, {"source", "api"}};
}

void upsert_json_item_by_id(json& list, json record) {
  if (!list.is_array()) list = json::array();
  const json id = record.value("id", json());
  if (id.is_string()) {
    for (auto& element : list) {
      if (element.is_object() && element.value("id", json()) == id) {
        element = std::move(record);
        return;
      }
    }
  }
  list.push_back(std::move(record));
}

std::string notes_prompt_block(const json& notes) {
  if (!notes.is_array() || notes.empty()) return "(no notes yet)";
  std::string block;
  size_t number = 0;
  for (const auto& note : notes) {
    ++number;
    std::string title = "(untitled)";
    std::string body;
    if (note.is_object()) {
      if (note.contains("title") && note["title"].is_string() &&
          !note["title"].get_ref<const std::string&>().empty()) {
        title = note["title"].get<std::string>();
      }
      if (note.contains("text") && note["text"].is_string()) {
        body = note["text"].get<std::string>();
      } else if (note.contains("body") && note["body"].is_string()) {
        body = note["body"].get<std::string>();
      }
    }
    block += "[" + std::to_string(number) + "] " + title + "\n" + body + "\n\n";
    if (block.size() >= 12001) break;
  }
  return block;
}

}  // namespace sivo::api::notes
