#include "api/mesh/remote_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/device_grants.h"
#include "db/stores/peer_links.h"
#include "mesh/handoff.h"
#include "operator/door/run.h"
#include "operator/door/tools.h"
#include "server/app_state.h"
#include "server/auth/audit_log.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/paired_peer_list.h"

namespace sivo::api::mesh_routes {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using operator_::AppControlOutcome;
using server::AppState;
using Kind = AppControlOutcome::Kind;

constexpr auto kPeerListFreshness = std::chrono::seconds(30);
constexpr auto kForwardLimit = std::chrono::seconds(8);
constexpr std::string_view kAuditAgent = "mesh_command";

// The actions that open something on the device or change what it runs: the person at the window
// says yes before a command from another device does them.
constexpr std::array<std::string_view, 5> kAskingActions = {"app_navigate", "app_open_browser", "app_open_editor",
                                                            "app_set_model", "app_create_agent"};

// A name the allow-list keeps: an app action, or the reading of this device's files.
bool allow_list_name(std::string_view name) {
  return name == server::auth::kReadFilesEntry || operator_::find_bus_tool(name) != nullptr;
}

std::string trimmed_text(const json& body, std::string_view key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

std::string quote_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// One audit row: the action, where it came from or went ("from <device id> key <node id>", "to
// ...", "for ...", "here") and its receipt. A device is named by what proves it: the device id of
// the grant its token stands for (or of the pairing a command went out on) and the node key it
// showed at the pairing ("key unknown" for a pairing made before keys were swapped), never by the
// name it chose for itself, which any caller can send.
void audit(AppState& state, std::string_view action, std::string_view direction, std::string_view device_id,
           std::string_view receipt) {
  if (!state.database) return;
  std::string where(direction);
  if (device_id.empty() && direction != "here") where += " no paired device";
  if (!device_id.empty()) {
    const std::string key = db::peer_node_id(*state.database, nullptr, device_id);
    where += " " + std::string(device_id) + " key " + (key.empty() ? std::string("unknown") : key);
  }
  server::auth::AuditEntry entry{state.auth.now_seconds(), std::string(kAuditAgent), std::string(action),
                                 text::utf8_prefix_chars(where, server::auth::kAuditSummaryChars),
                                 std::string(receipt)};
  (void)server::auth::insert_audit_entry(*state.database, entry);
}

// Publishes the envelope to the owner's windows alone and waits for their answer. Blocking.
AppControlOutcome apply_here(AppState& state, json envelope, std::chrono::milliseconds wait) {
  operator_::AppControlBus& bus = operator_::operator_state(state).app_control;
  return bus.publish_request(&state.app_events, kOwnerAccountId, std::move(envelope), "chat", *state.auth.clock,
                             wait);
}

std::chrono::milliseconds ack_window(const AppState& state) {
  return env::milliseconds(*state.auth.env, "SIVO_APP_CONTROL_ACK_MS");
}

std::chrono::milliseconds ask_window(const AppState& state) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      env::seconds(*state.auth.env, "SIVO_MESH_COMMAND_ASK_SECS"));
}

json read_allowed(AppState& state) {
  if (!state.database) return json::object();
  return read_allowed_commands(
      db::read_setting_row(*state.database, kOwnerAccountId, kCommandAllowedKey).value_or(""));
}

// The paired device a peer token stands for: the device of its grant. None for any other
// credential (an app token, the local key).
std::optional<std::string> calling_device(AppState& state, const http::Request& request) {
  if (!state.database) return std::nullopt;
  const auto token = server::auth::bearer_token_text(request.headers);
  if (!token) return std::nullopt;
  const auto claims = server::auth::verify_token_claims(*state.database, state.jwt_secret, *token,
                                                        state.auth.now_seconds(),
                                                        server::auth::TokenAudience::app_or_peer);
  if (!claims || server::auth::token_audience(*claims) != "peer") return std::nullopt;
  const auto gid = claims->find("gid");
  if (gid == claims->end() || !gid->is_string()) return std::nullopt;
  auto grant = db::find_device_grant(*state.database, gid->get<std::string>());
  if (!grant || !*grant || (*grant)->device_id.empty()) return std::nullopt;
  return (*grant)->device_id;
}

// POST /api/mesh/command/run: a paired device's command, applied here when the owner allowed it.
asio::awaitable<http::Response> run_peer_command(http::Request& request, AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  std::string origin = trimmed_text(body, "origin_device_name");
  if (origin.empty()) origin = "another device";

  auto command = parse_mesh_command(body);
  if (auto* refused = std::get_if<CommandRefusal>(&command))
    co_return command_receipt_response("rejected", refused->detail);
  ParsedCommand& cmd = std::get<ParsedCommand>(command);

  auto work = [&state, &request, &cmd, &origin]() -> http::Response {
    const std::optional<std::string> device = calling_device(state, request);
    const std::string device_id = device.value_or("");
    if (!device || !command_allowed(read_allowed(state), *device, cmd.action)) {
      log::out("[MeshCommand] " + origin + " asked for " + cmd.action + " here -> not allowed");
      audit(state, cmd.action, "from", device_id, "rejected");
      return command_receipt_response(
          "rejected", json{{"device", state.device_name}, {"reason", "not_allowed"}, {"action", cmd.action}});
    }
    const bool asks = command_asks_first(cmd.action);
    json envelope = std::move(cmd.envelope);
    envelope["origin_device_name"] = origin;
    envelope["ask"] = asks;
    const AppControlOutcome outcome = apply_here(state, std::move(envelope), asks ? ask_window(state) : ack_window(state));
    log::out("[MeshCommand] " + origin + " asked for " + cmd.action + " here -> " + outcome_log_text(outcome));
    const json receipt = outcome_receipt(outcome, state.device_name);
    audit(state, cmd.action, "from", device_id, receipt.value("receipt", "unknown"));
    return command_receipt_response(receipt.value("receipt", "unknown"), receipt);
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

// POST /api/mesh/command: the owner's command, applied here or forwarded to the device it names.
asio::awaitable<http::Response> owner_command(http::Request& request, AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  auto command = parse_mesh_command(body);
  if (auto* refused = std::get_if<CommandRefusal>(&command)) co_return command_receipt_response("rejected", refused->detail);
  ParsedCommand cmd = std::get<ParsedCommand>(std::move(command));

  // A present `device_id` hides `device`, even when it is not a text.
  std::string target;
  if (body.contains("device_id"))
    target = trimmed_text(body, "device_id");
  else
    target = trimmed_text(body, "device");

  if (target.empty() || target == state.device_id || target == state.device_name) {
    auto work = [&state, &cmd]() -> http::Response {
      const AppControlOutcome outcome = apply_here(state, std::move(cmd.envelope), ack_window(state));
      log::out("[MeshCommand] " + cmd.action + " here -> " + outcome_log_text(outcome));
      const json receipt = outcome_receipt(outcome, state.device_name);
      audit(state, cmd.action, "here", "", receipt.value("receipt", "unknown"));
      return command_receipt_response(receipt.value("receipt", "unknown"), receipt);
    };
    co_return co_await server::run_blocking_work(state, std::move(work));
  }

  auto listing = server::list_peer_endpoints_cached(state, kPeerListFreshness, kOwnerAccountId);
  const std::vector<mesh::PairedPeer> peers = co_await std::move(listing);
  std::vector<mesh::HandoffDevice> devices;
  for (const mesh::PairedPeer& peer : peers) devices.push_back({peer.device_id, peer.name, peer.platform});
  const mesh::DeviceResolution match = mesh::resolve_target_device(target, devices);
  if (match.kind == mesh::DeviceResolution::Kind::none)
    co_return command_receipt_response("rejected", json{{"reason", "no_such_device"}, {"device", target}});
  if (match.kind == mesh::DeviceResolution::Kind::ambiguous)
    co_return command_receipt_response(
        "rejected", json{{"reason", "ambiguous_device"}, {"device", target}, {"devices", match.names}});
  const mesh::PairedPeer peer = peers.at(match.index);
  if (!state.http_client)
    co_return command_receipt_response(
        "unknown", json{{"device", peer.name}, {"reason", "unreachable"}, {"detail", "no HTTP client"}});

  const json forwarded = {{"action", cmd.action},
                          {"params", body.contains("params") ? body["params"] : json::object()},
                          {"origin_device_name", state.device_name}};
  // A command the person there must confirm is waited for as long as the window there waits.
  const std::chrono::milliseconds limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(kForwardLimit) +
      (command_asks_first(cmd.action) ? ask_window(state) : std::chrono::milliseconds(0));
  std::shared_ptr<HttpClient> client = state.http_client;
  auto send = [client, peer, text = dump_json(forwarded), limit] {
    return mesh::post_to_peer(*client, peer.base_url, "/api/mesh/command/run", peer.token, text, limit);
  };
  auto reply = co_await server::run_blocking_work(state, std::move(send));
  if (!reply) {
    const std::string error = reply.error().message;
    log::out("[MeshCommand] " + cmd.action + " on " + peer.name + ": " + error);
    auto write = [&state, &cmd, &peer] { audit(state, cmd.action, "to", peer.device_id, "unknown"); };
    co_await server::run_blocking_work(state, std::move(write));
    co_return command_receipt_response("unknown",
                                       json{{"device", peer.name}, {"reason", "unreachable"}, {"detail", error}});
  }
  json answer = parse_json_or_discarded(reply->body);
  if (!answer.is_object()) answer = json::object();
  const std::string receipt = forwarded_receipt(reply->head.status, answer);
  log::out("[MeshCommand] " + cmd.action + " on " + peer.name + " -> " + receipt);
  auto write = [&state, &cmd, &peer, receipt] { audit(state, cmd.action, "to", peer.device_id, receipt); };
  co_await server::run_blocking_work(state, std::move(write));
  co_return command_receipt_response(receipt, json{{"device", peer.name}, {"answer", answer}});
}

// GET /api/mesh/command/allowed: what each paired device may do here.
asio::awaitable<http::Response> get_allowed(http::Request&, AppState& state) {
  auto work = [&state] { return read_allowed(state); };
  json allowed = co_await server::run_blocking_work(state, std::move(work));
  co_return common::json_answer(200, json{{"devices", std::move(allowed)}});
}

// POST /api/mesh/command/allowed {"device_id", "actions": [...]}: sets one device's actions; an
// empty list takes every one back.
asio::awaitable<http::Response> set_allowed(http::Request& request, AppState& state) {
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string device = trimmed_text(body, "device_id");
  if (device.empty())
    co_return common::json_answer(400, json{{"ok", false}, {"error", "device_id is required"}});
  const auto list = body.find("actions");
  if (list == body.end() || !list->is_array())
    co_return common::json_answer(400, json{{"ok", false}, {"error", "actions must be a list of action names"}});
  std::vector<std::string> actions;
  for (const json& item : *list) {
    const std::string name = item.is_string() ? std::string(text::trim(item.get<std::string>())) : "";
    if (!allow_list_name(name))
      co_return common::json_answer(
          400, json{{"ok", false}, {"error", "not an app action: " + (item.is_string() ? name : item.dump())}});
    if (std::ranges::find(actions, name) == actions.end()) actions.push_back(name);
  }
  auto work = [&state, &request, device, actions]() -> http::Response {
    if (!state.database) return common::json_answer(503, json{{"ok", false}, {"error", "no database"}});
    json allowed = read_allowed(state);
    if (actions.empty())
      allowed.erase(device);
    else
      allowed[device] = actions;
    const Status stored = db::upsert_setting(*state.database, &request.context, kOwnerAccountId, kCommandAllowedKey,
                                             dump_json(allowed));
    if (!stored) return common::json_answer(500, json{{"ok", false}, {"error", stored.error().message}});
    audit(state, "allow", "for", device, actions.empty() ? std::string("none") : fmt::format("{}", fmt::join(actions, ",")));
    return common::json_answer(200, json{{"ok", true}, {"devices", allowed}});
  };
  co_return co_await server::run_blocking_work(state, std::move(work));
}

}  // namespace

std::variant<ParsedCommand, CommandRefusal> parse_mesh_command(const json& body) {
  const std::string action = trimmed_text(body, "action");
  if (operator_::find_bus_tool(action) == nullptr)
    return CommandRefusal{json{{"reason", "unknown_action"}, {"action", action}}};
  json params = json::object();
  if (body.is_object() && body.contains("params")) params = body["params"];
  std::optional<json> envelope = operator_::form_app_action(action, params);
  if (!envelope) return CommandRefusal{json{{"reason", "bad_arguments"}, {"action", action}}};
  return ParsedCommand{action, std::move(*envelope)};
}

bool command_asks_first(std::string_view action) {
  return std::ranges::find(kAskingActions, action) != kAskingActions.end();
}

json outcome_receipt(const AppControlOutcome& o, std::string_view device) {
  const std::string name(device);
  switch (o.kind) {
    case Kind::applied_by_window:
      return {{"receipt", "completed"}, {"device", name}, {"window", o.window}, {"state_version", o.text}};
    case Kind::not_applied_by_window:
      return {{"receipt", "failed"}, {"device", name}, {"window", o.window}, {"reason", o.text}};
    case Kind::no_window:
      return {{"receipt", "rejected"}, {"device", name}, {"reason", "no_window"}};
    case Kind::not_confirmed:
      return {{"receipt", "unknown"},
              {"device", name},
              {"reason", "no_window_answered"},
              {"windows", o.count},
              {"waited_ms", o.waited_ms}};
    case Kind::stale_window:
      return {{"receipt", "unknown"},
              {"device", name},
              {"reason", "stale_window"},
              {"window", o.window},
              {"generation", o.generation}};
    case Kind::applied_in_app:
      return {{"receipt", "completed"}, {"device", name}, {"note", o.text}};
    case Kind::not_applied:
      return {{"receipt", "failed"}, {"device", name}, {"reason", o.text}};
    case Kind::invalid_args:
      return {{"receipt", "rejected"}, {"device", name}, {"reason", "invalid"}, {"detail", o.text}};
  }
  return {{"receipt", "unknown"}, {"device", name}};
}

std::string outcome_log_text(const AppControlOutcome& o) {
  switch (o.kind) {
    case Kind::applied_by_window:
      return "Applied { window: " + quote_text(o.window) + ", state_version: " + quote_text(o.text) + " }";
    case Kind::not_applied_by_window:
      return "Failed { window: " + quote_text(o.window) + ", reason: " + quote_text(o.text) + " }";
    case Kind::no_window:
      return "NoWindow";
    case Kind::not_confirmed:
      return fmt::format("Unconfirmed {{ windows: {}, waited_ms: {} }}", o.count, o.waited_ms);
    case Kind::stale_window:
      return "StaleWindow { window: " + quote_text(o.window) + ", generation: " + std::to_string(o.generation) + " }";
    case Kind::applied_in_app:
      return "DoneInBackend { note: " + quote_text(o.text) + " }";
    case Kind::not_applied:
      return "BackendRefused { reason: " + quote_text(o.text) + " }";
    case Kind::invalid_args:
      return "Invalid { message: " + quote_text(o.text) + " }";
  }
  return "Unknown";
}

http::Response command_receipt_response(std::string_view receipt, const json& detail) {
  json answer = {{"ok", receipt != "rejected"}, {"receipt", std::string(receipt)}};
  if (detail.is_object())
    for (const auto& [key, value] : detail.items()) answer[key] = value;
  return common::json_answer(receipt == "rejected" ? 409 : 200, answer);
}

std::string forwarded_receipt(int status, const json& answer) {
  if (answer.is_object()) {
    const auto it = answer.find("receipt");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return status >= 200 && status <= 299 ? "unknown" : "rejected";
}

json read_allowed_commands(std::string_view stored) {
  json kept = json::object();
  const json parsed = parse_json_or_discarded(stored);
  if (!parsed.is_object()) return kept;
  for (const auto& [device, actions] : parsed.items()) {
    if (!actions.is_array()) continue;
    json names = json::array();
    for (const json& a : actions)
      if (a.is_string() && allow_list_name(a.get<std::string>())) names.push_back(a);
    if (!names.empty()) kept[device] = std::move(names);
  }
  return kept;
}

bool command_allowed(const json& allowed, std::string_view device_id, std::string_view action) {
  if (!allowed.is_object() || device_id.empty()) return false;
  const auto it = allowed.find(device_id);
  if (it == allowed.end() || !it->is_array()) return false;
  return std::ranges::any_of(*it, [&](const json& a) { return a.is_string() && a.get<std::string>() == action; });
}

server::RouteTable remote_command_routes() {
  return {
      // The owner's own windows (or the owner's machine) send commands; every other account is
      // answered as if it had brought no credential.
      {.method = "POST",
       .path = "/api/mesh/command",
       .handler = owner_command,
       .access = server::RouteAccess::owner_sign_in},
      // A paired device of the owner presents the peer token this device gave it.
      {.method = "POST",
       .path = "/api/mesh/command/run",
       .handler = run_peer_command,
       .access = server::RouteAccess::owner_peer},
      {.method = "GET",
       .path = "/api/mesh/command/allowed",
       .handler = get_allowed,
       .access = server::RouteAccess::owner_sign_in},
      {.method = "POST",
       .path = "/api/mesh/command/allowed",
       .handler = set_allowed,
       .access = server::RouteAccess::owner_sign_in},
  };
}

}  // namespace sivo::api::mesh_routes
