// The operator's tools that drive the application itself: the general `app_control` (an action
// word and a value) and the twelve bus tools called by their own names. Ten of them become an app
// action that the open windows of the run's account apply through the app-control bus; two are
// carried out by the app backend itself (the model switch and a new specialist agent), whose
// windows are then told with a notice.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.h"
#include "operator/tools/app_control_bus.h"

namespace sivo::server {
class AppEventSender;
}

namespace sivo::operator_ {

struct BusToolSpec {
  nlohmann::json parameters;  // the JSON Schema of its argument object
  std::string name;
  std::string description;
};

// The twelve bus tools in their fixed order.
const std::vector<BusToolSpec>& bus_tool_specs();
const BusToolSpec* find_bus_tool(std::string_view name);
// True for `app_control` and the bus tools.
bool is_app_control_tool(std::string_view name);

// A trimmed string argument (possibly empty); none when absent or not a string.
std::optional<std::string> string_arg(const nlohmann::json& args, std::string_view key);
// The same, and none for a blank one.
std::optional<std::string> non_empty_string_arg(const nlohmann::json& args, std::string_view key);

// {"type":"action","action":{...}} for a bus tool whose arguments form a valid action; none
// otherwise (and for the two in-process tools, which no window applies).
std::optional<nlohmann::json> form_app_action(std::string_view tool, const nlohmann::json& args);

// The app backend's own actions, answering with the JSON of the model switch and of the agent
// creation.
class AppBackend {
 public:
  virtual ~AppBackend() = default;
  virtual nlohmann::json switch_model(const nlohmann::json& body) const = 0;
  virtual nlohmann::json create_agent(const nlohmann::json& body) const = 0;
};

struct AppControlServices {
  AppControlBus* bus = nullptr;
  const server::AppEventSender* events = nullptr;  // none: no window can be reached
  const Clock* clock = nullptr;
  int64_t account = 0;  // the run's account: only its windows are told
  std::chrono::milliseconds ack_window = kAppControlAckWindow;
  // None when this process has no app backend.
  const AppBackend* backend = nullptr;
};

struct AppControlRun {
  AppControlOutcome outcome;
  std::string text;  // the tool result the model reads
};

// Runs `app_control` or a bus tool; none for any other name. Blocks while the bus waits for the
// windows (at most the acknowledgement window).
std::optional<AppControlRun> run_app_control_tool(const AppControlServices& services, std::string_view tool,
                                                  const nlohmann::json& args);

}  // namespace sivo::operator_
