// The one model request a self-built tool's program comes from: the tool's name, the prompt for a
// new tool or for an improvement of one, the call to the local engine (through the one engine
// client, with the lane's key) and the reading of the answer, which must follow a fixed
// line-oriented shape (SUMMARY / ALSO CALLED / RUN / SELFTEST / FILE: ... END).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/http_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_api_keys.h"

namespace sivo::self_extension {

inline constexpr size_t kMaxToolFiles = 12;
inline constexpr std::string_view kCheckFileName = "selftest.py";

struct SelfExtensionTask;

struct PreviousTool {
  std::string name;
  std::string summary;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
  std::vector<std::string> run;
  std::vector<std::string> selftest;
};

struct BuilderRequest {
  std::string name;
  std::string app;
  std::string missing_capability;
  std::string goal;
  std::optional<PreviousTool> previous;
};

struct BuilderAnswer {
  std::string summary;
  std::vector<std::string> also_called;
  std::vector<std::string> run;
  std::vector<std::string> selftest;
  std::vector<std::pair<std::string, std::string>> files;
};

// Where the builder is asked: the engine's loopback port, its model name and the lanes' keys.
struct BuilderSettings {
  HttpClient* http = nullptr;
  const lanes::LaneApiKeys* keys = nullptr;
  uint16_t port = 0;
  std::string model = "local";
  // The request's limit, its wait for a turn on the engine included.
  std::chrono::milliseconds limit{std::chrono::seconds(240)};
  // The node's engine gates and the port they guard: on that port the request waits its turn.
  lanes::GatedPort gated;
};

// "app missing" as lower-case letters and digits with single dashes, at most 48 characters;
// "sivo-tool" when nothing is left.
std::string tool_name_for(std::string_view app, std::string_view missing);
BuilderRequest build_tool_request(const SelfExtensionTask& task);

std::string builder_system_message();
std::string builder_user_message(const BuilderRequest& request, std::string_view last_failure);

// The answer's text and finish reason read into an answer, or the failure sentence.
std::variant<BuilderAnswer, std::string> parse_builder_answer(std::string_view content,
                                                              std::string_view finish_reason);

// The builder model's answer, or the failure sentence (blocking). On the port `settings.gated`
// guards, the request first waits its turn on the engine within `settings.limit`.
std::variant<BuilderAnswer, std::string> ask_tool_builder(const BuilderSettings& settings,
                                                          const BuilderRequest& request,
                                                          std::string_view last_failure);

}  // namespace sivo::self_extension
