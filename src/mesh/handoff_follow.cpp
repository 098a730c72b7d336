#include "mesh/handoff_follow.h"

#include <algorithm>
#include <cstdint>

#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

std::optional<int64_t> integer_member(const json& page, const char* key) {
  const auto it = page.find(key);
  if (it == page.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string text_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The peer's text is stored here and shown in this device's job views: a credential-looking line
// or value is hidden, and one event never carries more than the cap.
std::string copied_data(const json& payload) {
  const auto it = payload.find("data");
  if (it == payload.end() || it->is_null()) return {};
  std::string data = it->is_string() ? redact::redact_payload_text(it->get<std::string>())
                                     : dump_json(redact::redact_json_value(*it));
  if (data.size() <= kCopiedEventDataBytes) return data;
  return text::utf8_safe_cut_bytes(data, kCopiedEventDataBytes) + "\u2026 [cut]";
}

}  // namespace

std::optional<int64_t> event_seq(const json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto it = event.find("seq");
  if (it == event.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  const int64_t value = it->get<int64_t>();
  return value >= 0 ? std::optional<int64_t>(value) : std::nullopt;
}

FollowPage read_follow_page(const json& page, int64_t cursor, std::string_view now,
                            const std::function<bool(std::string_view)>& is_terminal) {
  FollowPage out;
  const json events = page.is_object() ? page.value("events", json::array()) : json::array();
  std::optional<int64_t> highest;
  if (events.is_array())
    for (const json& event : events) {
      if (const auto seq = event_seq(event)) highest = std::max(highest.value_or(*seq), *seq);
      if (!event.is_object() || !event.contains("payload") || !event["payload"].is_object()) continue;
      const json& payload = event["payload"];
      db::SwarmEvent copy;
      copy.agent = text_member(payload, "agent");
      if (copy.agent.empty()) copy.agent = "operator";
      copy.timestamp = text_member(payload, "timestamp");
      if (copy.timestamp.empty()) copy.timestamp = std::string(now);
      copy.event_type = text_member(payload, "type");
      if (copy.event_type.empty()) copy.event_type = "op_event";
      copy.data = copied_data(payload);
      out.events.push_back(std::move(copy));
    }
  const json object = page.is_object() ? page : json::object();
  if (highest)
    out.new_cursor = std::max(cursor, *highest);
  else
    out.new_cursor = std::max(cursor, integer_member(object, "last_returned_seq").value_or(cursor));
  const auto tail =
      integer_member(object, "tail") ? integer_member(object, "tail") : integer_member(object, "last_seq");
  out.tail = std::max(out.new_cursor, tail.value_or(out.new_cursor));
  const auto has_more = object.find("has_more");
  out.has_more =
      has_more != object.end() && has_more->is_boolean() ? has_more->get<bool>() : out.new_cursor < out.tail;
  out.status = text_member(object, "status");
  out.terminal = is_terminal(out.status);
  const auto terminal_seq = integer_member(object, "terminal_seq");
  out.more = out.has_more || (terminal_seq && out.new_cursor < *terminal_seq);
  out.progress = out.new_cursor > cursor;
  return out;
}

db::SwarmEvent mesh_handoff_event(std::string_view state, const json& extra, std::string_view now) {
  json data{{"type", "mesh_handoff"}, {"state", std::string(state)}};
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) data[key] = value;
  return db::SwarmEvent{"mesh", "mesh_handoff", dump_json(data), std::string(now)};
}

}  // namespace sivo::mesh
