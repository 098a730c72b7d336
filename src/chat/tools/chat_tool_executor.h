// Carrying out the chat's own tool calls: a call of one of the fourteen light tools gives a short
// text for the model, sometimes a text for the person, and whether it worked. A name the chat does
// not know is written down as work for the operator instead of being refused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/time.h"
#include "media/watch/video_watch.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::chat::tools {

struct ChatToolCall {
  std::string name;  // compared byte for byte with the tool names
  nlohmann::json arguments;
};

// What the session lends the executor for one call.
struct ChatToolContext {
  server::AppState& app;
  int64_t user_id = 1;
  // The turn's operator escalations; the executor only appends.
  std::vector<std::string>& operator_work;
  const Clock& clock = SystemClock::instance();
  const Env& env = ProcessEnv::instance();
  // The folder read_self_source reads under; found from the environment and the working folder
  // when not given.
  std::optional<std::filesystem::path> source_root;
  // How a watched video's frames are described and its speech read; the tool refuses without them.
  media::WatchServices watch;
};

struct ChatToolResult {
  std::string text;
  std::optional<std::string> display;  // never set on a failure
  bool ok = false;
};

// The member as a 64-bit integer: itself, a float rounded half away from zero (NaN 0, clamped to
// the range), a string holding a decimal integer; the default otherwise.
int64_t read_int_arg(const nlohmann::json* value, int64_t fallback);

boost::asio::awaitable<ChatToolResult> run_chat_tool(ChatToolCall call, ChatToolContext& context);

}  // namespace sivo::chat::tools
