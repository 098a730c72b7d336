// Commands between the person's devices: one app-control action (a theme, a page, a panel, an
// address to open...) applied on the open windows of this device or of a paired one, each ending
// in a receipt word ("completed", "failed", "rejected", "unknown") with its details.
//
// `POST /api/mesh/command` is the owner's: it applies the action here, or forwards it to the paired
// device it names. `POST /api/mesh/command/run` is where a paired device sends one: it is applied
// only when the owner allowed that device that action (`mesh_command_allowed`, the owner's own
// setting, which never travels with sync), only on the owner's windows, and the actions that open
// something or change the agent set ask the person at the window first. Both sides write an audit
// row (device, action, receipt). `GET/POST /api/mesh/command/allowed` read and change what each
// device may do, `read_files` (the reading of this device's files by that device) included.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/message.h"
#include "operator/door/tools.h"
#include "server/auth/peer_allow_list.h"
#include "server/route_table.h"

namespace sivo::api::mesh_routes {

// The owner's setting: device id to the action names that device may run here (and
// `read_files`, when it may read files here).
inline constexpr std::string_view kCommandAllowedKey = server::auth::kPeerAllowListKey;

struct ParsedCommand {
  std::string action;
  nlohmann::json envelope;  // {"type": "action", "action": the window's payload}
};
// A refusal made before anything is applied: its detail object.
struct CommandRefusal {
  nlohmann::json detail;
};

// The action (trimmed, matched exactly against the twelve app actions) and its envelope; an
// unknown action or arguments its rule refuses give the refusal detail.
std::variant<ParsedCommand, CommandRefusal> parse_mesh_command(const nlohmann::json& body);

// Whether a command of this action from another device asks the person at the window first.
bool command_asks_first(std::string_view action);

// The receipt answer's body of an outcome applied on the device named `device`.
nlohmann::json outcome_receipt(const operator_::AppControlOutcome& outcome, std::string_view device);
// The outcome as a log line writes it, e.g. `Unconfirmed { windows: 2, waited_ms: 3500 }`.
std::string outcome_log_text(const operator_::AppControlOutcome& outcome);
// {"ok": receipt is not "rejected", "receipt", every member of `detail`}: 409 for "rejected",
// else 200.
http::Response command_receipt_response(std::string_view receipt, const nlohmann::json& detail);

// What a peer's answer to a forwarded command says: its "receipt" when that is a text; otherwise
// "unknown" for a 2xx status and "rejected" for any other.
std::string forwarded_receipt(int status, const nlohmann::json& answer);

// The owner's allow list as stored ({device id: [action, ...]}); names that are neither known
// actions nor `read_files` are dropped, and so are devices left with none.
nlohmann::json read_allowed_commands(std::string_view stored);
bool command_allowed(const nlohmann::json& allowed, std::string_view device_id, std::string_view action);

server::RouteTable remote_command_routes();

}  // namespace sivo::api::mesh_routes
