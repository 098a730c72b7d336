#include "chat/turn/device_routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "chat/prompt/prompt_sources.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/settings_store.h"
#include "mesh/endpoints.h"
#include "mesh/peer_list.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/paired_peer_list.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr size_t kHandoffTaskChars = 2000;
constexpr int64_t kFrameLifetimeMs = 90'000;
constexpr auto kHandoffLimit = std::chrono::seconds(8);
// How old a kept list of the paired devices a turn may use.
constexpr auto kPeerListFreshness = std::chrono::seconds(30);

json routing_facts(const std::string& target, const mesh::DeviceResolution& match,
                   const std::vector<PeerEndpoint>& peers, const std::optional<mesh::HandoffOutcome>& outcome) {
  json facts = json::object();
  if (match.kind != mesh::DeviceResolution::Kind::found) {
    facts["device"] = target;
    facts["paired"] = false;
    if (match.kind == mesh::DeviceResolution::Kind::ambiguous) facts["ambiguous"] = match.names;
    return facts;
  }
  facts["device"] = peers[match.index].device_name;
  facts["matched_by"] = match.matched_by;
  if (outcome && outcome->accepted()) {
    facts["accepted"] = true;
    facts["remote_job_id"] = outcome->job_id;
    return facts;
  }
  facts["accepted"] = false;
  if (outcome)
    facts[std::string(mesh::handoff_outcome_word(outcome->kind))] = outcome->text;
  else
    facts["unresolved"] = "this device has no way to hand work to another device";
  return facts;
}

}  // namespace

const DeviceAbility* find_offered_ability(const DeviceAbilities& abilities, std::string_view name) {
  for (const auto& ability : abilities.abilities)
    if (ability.name == name && ability.needs.size() <= 1) return &ability;
  return nullptr;
}

std::string normalize_device_text(std::string_view text) {
  return text::to_lower(text::collapse_white_space(text));
}

std::string describe_ability_call(const DeviceAction& call, std::string_view device_label) {
  std::string out = "ability: " + call.action;
  if (call.argument) out += "\nargument: " + *call.argument;
  out += "\ndevice: ";
  out += device_label;
  return out;
}

json build_device_action_frame(const DeviceAction& call, const DeviceAbility& ability,
                               int64_t conversation_id, const std::optional<json>& facts, int64_t now_ms,
                               int64_t generation) {
  json args = json::object();
  if (ability.needs.size() == 1 && call.argument) args[ability.needs.front()] = *call.argument;
  return json{{"type", "device_action"},
              {"cid", conversation_id},
              {"request_id", fmt::format("da-{}-{}", conversation_id, now_ms)},
              {"generation", generation},
              {"expires_at_ms", now_ms + kFrameLifetimeMs},
              {"action", call.action},
              {"argument", call.argument ? json(*call.argument) : json(nullptr)},
              {"target", call.target ? json(*call.target) : json(nullptr)},
              {"args", std::move(args)},
              {"ran_elsewhere", facts.has_value()},
              {"result", facts ? *facts : json(nullptr)}};
}

asio::awaitable<std::optional<std::string>> route_device_action(const DeviceAction& call,
                                                                const DeviceAbilities& abilities,
                                                                std::string user_text,
                                                                int64_t conversation_id,
                                                                const DeviceRoutingServices& services) {
  if (find_offered_ability(abilities, call.action) == nullptr) {
    log::out(fmt::format("[DeviceAction] the read named {}, which this window did not offer - not dispatched",
                         call.action));
    co_return std::nullopt;
  }
  const std::string target_normal = call.target ? normalize_device_text(*call.target) : std::string();
  const bool local = !call.target ||
                     (abilities.self_name && target_normal == normalize_device_text(*abilities.self_name)) ||
                     (abilities.self_id && target_normal == normalize_device_text(*abilities.self_id));
  std::optional<json> facts;
  if (!local) {
    std::vector<PeerEndpoint> peers;
    if (services.peers) {
      auto listing = services.peers();
      peers = co_await std::move(listing);
    }
    std::vector<mesh::HandoffDevice> devices;
    for (const PeerEndpoint& peer : peers) devices.push_back({peer.device_id, peer.device_name, peer.platform});
    const mesh::DeviceResolution match = mesh::resolve_target_device(*call.target, devices);
    std::optional<mesh::HandoffOutcome> outcome;
    if (match.kind == mesh::DeviceResolution::Kind::found && services.post_handoff) {
      mesh::HandoffRequest request;
      request.task = text::utf8_prefix_chars(user_text, kHandoffTaskChars);
      request.origin_device_id = services.local_device_id;
      request.origin_device_name = services.local_device_name;
      request.request_id = services.new_request_id ? services.new_request_id() : server::auth::uuid_v4();
      PeerEndpoint peer = peers[match.index];
      auto post = services.post_handoff(std::move(peer), std::move(request));
      outcome = co_await std::move(post);
    }
    facts = routing_facts(*call.target, match, peers, outcome);
    log::out(fmt::format("[DeviceAction] {} handed to {}: {}", call.action, *call.target, dump_json(*facts)));
  } else {
    log::out(fmt::format("[DeviceAction] {} handed to the window (argument {})", call.action,
                         call.argument ? fmt::format("Some(\"{}\")", *call.argument) : std::string("None")));
  }
  const DeviceAbility* ability = find_offered_ability(abilities, call.action);
  if (ability == nullptr) co_return std::nullopt;
  const int64_t now = unix_millis(services.clock->system_now());
  json frame = build_device_action_frame(call, *ability, conversation_id, facts, now, services.generation);
  bool delivered = false;
  if (services.send_frame) {
    auto send = services.send_frame(std::move(frame));
    delivered = co_await std::move(send);
  }
  if (!delivered) co_return std::nullopt;
  co_return describe_ability_call(call,
                                  local ? std::string_view("this device") : std::string_view(*call.target));
}

DeviceRoutingServices node_device_routing_services(
    server::AppState& state, int64_t account_id,
    std::function<asio::awaitable<bool>(json frame)> send_frame) {
  DeviceRoutingServices services;
  server::AppState* app = &state;
  services.local_device_id = state.device_id;
  services.local_device_name = state.device_name;
  services.generation = state.start_time_ms;
  services.clock = state.auth.clock;
  services.send_frame = std::move(send_frame);
  // Only devices this account paired with, at the address the pairing recorded: the person's
  // words and the token the device gave go nowhere a LAN announce or a discovery record points.
  services.peers = [app, account_id]() -> asio::awaitable<std::vector<PeerEndpoint>> {
    auto listing = server::list_peer_endpoints_cached(*app, kPeerListFreshness, account_id);
    const std::vector<mesh::PairedPeer> paired = co_await std::move(listing);
    std::vector<PeerEndpoint> out;
    for (const mesh::PairedPeer& peer : paired) {
      PeerEndpoint endpoint;
      endpoint.device_id = peer.device_id;
      endpoint.device_name = peer.name;
      endpoint.platform = peer.platform;
      endpoint.base_url = peer.base_url;
      endpoint.peer_token = peer.token;
      out.push_back(std::move(endpoint));
    }
    co_return out;
  };
  if (state.http_client) {
    std::shared_ptr<HttpClient> client = state.http_client;
    services.post_handoff = [app, client](PeerEndpoint peer,
                                          mesh::HandoffRequest request) -> asio::awaitable<mesh::HandoffOutcome> {
      std::function<mesh::HandoffOutcome()> post = [client, peer = std::move(peer),
                                                    request = std::move(request)] {
        return mesh::post_handoff_request(*client, peer.base_url, peer.peer_token, request,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kHandoffLimit));
      };
      co_return co_await server::run_blocking_work(*app, std::move(post));
    };
  }
  return services;
}

}  // namespace sivo::chat
