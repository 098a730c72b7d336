#include "chat/turn/run_state_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "chat/turn/operator_relay_items.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"

namespace sivo::chat {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 6> kWritingTools = {"write_file", "str_replace", "edit_file",
                                                           "insert",     "create_file", "append_file"};
constexpr size_t kFilesNamed = 4;

std::string text_at(const json& object, const char* pointer) {
  const json::json_pointer at(pointer);
  return object.contains(at) && object.at(at).is_string() ? object.at(at).get<std::string>() : std::string();
}

void add_file(std::vector<std::string>& files, const std::string& path) {
  if (!path.empty() && std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
}

// "; the last step that ran was <phrase>[ <path>]", or nothing when no step is known.
std::string last_step_clause(const RunStateSoFar& state) {
  if (state.last_tool.empty()) return {};
  std::string clause = fmt::format("; the last step that ran was {}", describe_tool_step(state.last_tool));
  if (!state.last_target.empty()) clause += " " + state.last_target;
  return clause;
}

}  // namespace

std::optional<RunStateSoFar> run_state_of_events(const json& events) {
  if (!events.is_array() || events.empty()) return std::nullopt;
  RunStateSoFar state;
  for (const json& event : events) {
    const json& payload =
        event.is_object() && event.contains("payload") && event["payload"].is_object() ? event["payload"] : event;
    if (!payload.is_object()) continue;
    if (const auto it = payload.find("iteration");
        it != payload.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
      state.turn = std::max(state.turn.value_or(0),
                            static_cast<uint32_t>(std::min<uint64_t>(it->get<uint64_t>(), UINT32_MAX)));
    if (const auto it = payload.find("files_changed"); it != payload.end() && it->is_array())
      for (const json& path : *it)
        if (path.is_string()) add_file(state.files, path.get<std::string>());
    const std::string type = text_at(payload, "/type");
    const std::string tool = text_at(payload, "/tool");
    if (type == "tool_call" && !tool.empty()) {
      state.last_tool = tool;
      state.last_target = text_at(payload, "/args/path");
    } else if (type == "tool_result" && !payload.contains(json::json_pointer("/result/error")) &&
               std::find(kWritingTools.begin(), kWritingTools.end(), tool) != kWritingTools.end()) {
      add_file(state.files, text_at(payload, "/args/path"));
    }
  }
  return state;
}

std::optional<RunStateSoFar> newest_run_state(db::Database& db, int64_t conversation_id) {
  if (conversation_id < 1) return std::nullopt;
  const Result<json> sessions = db::get_operator_sessions(db, conversation_id);
  if (!sessions || !sessions->is_array() || sessions->empty()) return std::nullopt;
  const json& newest = sessions->back();
  if (!newest.contains("id") || !newest["id"].is_string()) return std::nullopt;
  const Result<json> events =
      db::get_operator_events(db, conversation_id, newest["id"].get_ref<const std::string&>());
  if (!events) return std::nullopt;
  return run_state_of_events(*events);
}

std::string nothing_usable_run_message(const RunStateSoFar& state) {
  const std::string on_turn = state.turn ? fmt::format(" on turn {}", *state.turn) : std::string();
  const std::string last = last_step_clause(state);
  if (state.files.empty())
    return fmt::format(
        "The model gave me nothing usable{}, before anything was written{}. Say 'keep going' and I will start "
        "the task again from the top.",
        on_turn, last);
  std::string named;
  for (size_t i = 0; i < state.files.size() && i < kFilesNamed; ++i) named += (i ? ", " : "") + state.files[i];
  if (state.files.size() > kFilesNamed) named += fmt::format(" and {} more", state.files.size() - kFilesNamed);
  return fmt::format(
      "The model gave me nothing usable{}. So far {} {} written: {}{}. Say 'keep going' and I will carry on "
      "from there.",
      on_turn, state.files.size(), state.files.size() == 1 ? "file is" : "files are", named, last);
}

std::string run_state_summary(const RunStateSoFar& state) {
  return fmt::format("turn {} files {} last {}", state.turn ? std::to_string(*state.turn) : "none",
                     state.files.size(), state.last_tool.empty() ? "none" : state.last_tool);
}

}  // namespace sivo::chat
