#include "chat/session/parse_ws_in.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/json.h"
#include "core/json_depth.h"
#include "core/json_duplicate_key.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

// A member of the record: absent is fine; present with a JSON type the record does not allow is
// the frame's error. `null_ok` members may also be null (read as absent).
struct FieldReader {
  const json& frame;
  std::optional<std::string> error;

  const json* find(const char* name) {
    auto it = frame.find(name);
    return it == frame.end() ? nullptr : &*it;
  }
  void wrong(const char* name, const char* expected, const json& got) {
    if (!error) error = fmt::format("invalid type: {}, expected {} for `{}`", got.type_name(), expected, name);
  }
  std::optional<std::string> string(const char* name, bool null_ok = true) {
    const json* v = find(name);
    if (v == nullptr || (null_ok && v->is_null())) return std::nullopt;
    if (!v->is_string()) {
      wrong(name, "a string", *v);
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<int64_t> int64(const char* name) {
    const json* v = find(name);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (!error) error = fmt::format("invalid value: integer `{}`, expected i64 for `{}`", v->dump(), name);
      return std::nullopt;
    }
    if (!v->is_number_integer()) {
      wrong(name, "i64", *v);
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  std::optional<bool> boolean(const char* name) {
    const json* v = find(name);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) {
      wrong(name, "a boolean", *v);
      return std::nullopt;
    }
    return v->get<bool>();
  }
  json any(const char* name) {
    const json* v = find(name);
    return v == nullptr ? json(nullptr) : *v;
  }
};

}  // namespace

Result<WsIn> parse_ws_in(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(is_json_too_deep(parsed.error()) ? parsed.error().message : "frame is not JSON");
  json frame = std::move(*parsed);
  if (!frame.is_object()) return fail("frame is not a JSON object");

  if (auto key = first_duplicate_key(text)) return fail("duplicate field `" + *key + "`");

  WsIn in;
  FieldReader r{frame, std::nullopt};
  in.text = r.string("text", false).value_or(std::string());
  in.cid = r.int64("cid");
  in.client_message_id = r.string("client_message_id");
  in.model = r.string("model");
  (void)r.string("operator_model_override");
  if (json web = r.any("web"); !web.is_null()) in.web = std::move(web);
  in.mode = r.string("mode");
  for (const char* name : {"operator_tab_id", "access", "access_mode", "permission_mode", "gpu", "context_mode",
                           "reasoning", "device_policy_intent"})
    (void)r.string(name);
  (void)r.boolean("auto_accept");
  in.project_dir = r.string("project_dir");
  in.type = r.string("type");
  if (auto level = r.int64("level")) {
    if (*level < 0 || *level > 255) return fail(fmt::format("invalid value: integer `{}`, expected u8 for `level`", *level));
    in.level = static_cast<uint8_t>(*level);
  }
  if (const json* attachments = r.find("attachments"); attachments && !attachments->is_null()) {
    if (!attachments->is_array()) {
      r.wrong("attachments", "a sequence", *attachments);
    } else {
      for (const json& a : *attachments) {
        if (!a.is_object()) {
          r.wrong("attachments", "a map for each attachment", a);
          break;
        }
        FieldReader ar{a, std::nullopt};
        for (const char* name : {"path", "mime", "category"}) (void)ar.string(name, false);
        if (ar.error) {
          r.error = ar.error;
          break;
        }
      }
      in.attachments = *attachments;
    }
  }
  in.abilities = r.any("abilities");
  in.interaction_turn = r.any("interaction_turn");
  in.data = r.string("data");
  in.mime = r.string("mime");
  in.reason = r.string("reason");
  if (r.error) return fail(*r.error);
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
