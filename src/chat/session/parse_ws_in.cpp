#include "chat/session/parse_ws_in.h"

#include <array>
#include <limits>

#include "core/json.h"
#include "core/json_depth.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& frame, const char* name) {
  auto it = frame.find(name);
  if (it == frame.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> int64_member(const json& frame, const char* name) {
  auto it = frame.find(name);
  if (it == frame.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return it->get<int64_t>();
}

json member_or_null(const json& frame, const char* name) {
  auto it = frame.find(name);
  return it == frame.end() ? json(nullptr) : *it;
}

}  // namespace

Result<WsIn> parse_ws_in(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(is_json_too_deep(parsed.error()) ? parsed.error().message : "frame is not JSON");
  json frame = std::move(*parsed);
  if (!frame.is_object()) return fail("frame is not a JSON object");

  WsIn in;
  in.type = string_member(frame, "type");
  in.text = string_member(frame, "text").value_or(std::string());
  in.cid = int64_member(frame, "cid");
  in.client_message_id = string_member(frame, "client_message_id");
  if (auto it = frame.find("web"); it != frame.end()) in.web = *it;
  in.model = string_member(frame, "model");
  in.mode = string_member(frame, "mode");
  if (auto it = frame.find("attachments"); it != frame.end() && it->is_array()) in.attachments = *it;
  in.abilities = member_or_null(frame, "abilities");
  in.interaction_turn = member_or_null(frame, "interaction_turn");
  in.project_dir = string_member(frame, "project_dir");
  if (auto level = int64_member(frame, "level"); level && *level >= 0 && *level <= 255)
    in.level = static_cast<uint8_t>(*level);
  in.data = string_member(frame, "data");
  in.mime = string_member(frame, "mime");
  in.reason = string_member(frame, "reason");
  if (auto it = frame.find("client_device"); it != frame.end() && it->is_object()) in.client_device = *it;
  in.raw = std::move(frame);
  return in;
}

bool is_control_frame_type(std::string_view type) {
  static constexpr std::array<std::string_view, 7> kControl = {
      "warmup", "view", "prewarm", "set_autonomy", "op_cancel", "voice_end", "voice_interrupt"};
  for (std::string_view word : kControl)
    if (type == word) return true;
  return false;
}

}  // namespace sivo::chat
