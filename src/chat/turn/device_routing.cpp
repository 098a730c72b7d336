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

// The answer's trimmed "reason", else its "error"; empty when it gives neither.
std::string answer_reason(const json& body) {
  for (const char* key : {"reason", "error"}) {
    if (!body.is_object()) break;
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) {
      std::string text(text::trim(it->get<std::string>()));
      if (!text.empty()) return text;
    }
  }
  return {};
}

std::vector<std::string> words_of(std::string_view normal) {
  std::vector<std::string> words;
  for (const std::string_view w : text::split_whitespace(normal)) words.emplace_back(w);
  return words;
}

// The platform class a normal-form device text names, with the class aliases.
std::string platform_class(std::string_view normal) {
  if (normal == "mac" || normal == "macos" || normal == "darwin" || normal == "osx") return "macos";
  if (normal == "iphone" || normal == "ios" || normal == "ipad") return "ios";
  if (normal == "windows" || normal == "pc" || normal == "win") return "windows";
  if (normal == "android" || normal == "phone android") return "android";
  return std::string(normal);
}

TargetMatch single_or_ambiguous(const std::vector<size_t>& found, const std::vector<PeerEndpoint>& peers,
                                TargetMatchKind kind) {
  TargetMatch match;
  if (found.size() == 1) {
    match.kind = kind;
    match.index = found.front();
  } else {
    match.kind = TargetMatchKind::ambiguous;
    for (size_t i : found) match.names.push_back(peers[i].device_name);
  }
  return match;
}

json routing_facts(const std::string& target, const TargetMatch& match,
                   const std::vector<PeerEndpoint>& peers, const std::optional<HandoffOutcome>& outcome) {
  json facts = json::object();
  if (match.kind == TargetMatchKind::unknown || match.kind == TargetMatchKind::ambiguous) {
    facts["device"] = target;
    facts["paired"] = false;
    if (match.kind == TargetMatchKind::ambiguous) facts["ambiguous"] = match.names;
    return facts;
  }
  facts["device"] = peers[match.index].device_name;
  facts["matched_by"] = match.kind == TargetMatchKind::id     ? "id"
                        : match.kind == TargetMatchKind::name ? "name"
                                                              : "class";
  if (outcome && outcome->accepted) {
    facts["accepted"] = true;
    facts["remote_job_id"] = outcome->job_id;
    return facts;
  }
  facts["accepted"] = false;
  const std::string key = outcome && !outcome->failure.empty() ? outcome->failure : "unresolved";
  facts[key] = outcome ? outcome->reason : "this device has no way to hand work to another device";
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

TargetMatch resolve_target_device(std::string_view target, const std::vector<PeerEndpoint>& peers) {
  const std::string wanted = normalize_device_text(target);
  TargetMatch none;
  if (wanted.empty()) return none;
  std::vector<size_t> by_id, by_name, by_word, by_class;
  for (size_t i = 0; i < peers.size(); ++i) {
    const std::string name = normalize_device_text(peers[i].device_name);
    if (normalize_device_text(peers[i].device_id) == wanted) by_id.push_back(i);
    if (name == wanted) by_name.push_back(i);
    const std::vector<std::string> name_words = words_of(name);
    const std::vector<std::string> wanted_words = words_of(wanted);
    if (!wanted_words.empty() && std::search(name_words.begin(), name_words.end(), wanted_words.begin(),
                                             wanted_words.end()) != name_words.end())
      by_word.push_back(i);
    if (!peers[i].platform.empty() &&
        platform_class(normalize_device_text(peers[i].platform)) == platform_class(wanted))
      by_class.push_back(i);
  }
  if (!by_id.empty()) return single_or_ambiguous(by_id, peers, TargetMatchKind::id);
  if (!by_name.empty()) return single_or_ambiguous(by_name, peers, TargetMatchKind::name);
  if (!by_word.empty()) return single_or_ambiguous(by_word, peers, TargetMatchKind::name);
  if (!by_class.empty()) return single_or_ambiguous(by_class, peers, TargetMatchKind::platform_class);
  return none;
}

json handoff_request_json(const HandoffRequest& request) {
  return json{{"origin_device_id", request.origin_device_id},
              {"origin_device_name", request.origin_device_name},
              {"origin_job_id", request.origin_job_id ? json(*request.origin_job_id) : json(nullptr)},
              {"request_id", request.request_id},
              {"task", request.task},
              {"weight", request.weight}};
}

HandoffOutcome classify_handoff_answer(int status, std::string_view body) {
  HandoffOutcome out;
  auto parsed = parse_json(body);
  const json answer = parsed ? *parsed : json();
  const std::string reason = answer_reason(answer);
  auto failed = [&](std::string kind, std::string fallback) {
    out.failure = std::move(kind);
    out.reason = reason.empty() ? std::move(fallback) : reason;
    return out;
  };
  if (status >= 200 && status <= 299) {
    if (!parsed) {
      out.failure = "unresolved";
      out.reason = fmt::format("answered {} with something that could not be read ({})", status,
                               parsed.error().message);
      return out;
    }
    const json job = answer.is_object() ? answer.value("job_id", json()) : json();
    if (job.is_number_integer() && job.get<int64_t>() >= 1) {
      out.accepted = true;
      out.job_id = job.get<int64_t>();
      return out;
    }
    return failed("unresolved", "answered without saying which job it started");
  }
  if (status == 409) {
    if (answer.is_object() && answer.value("conflict", json()) == true)
      return failed("conflict", "that request already names different work there");
    return failed("refused", "it would not say why");
  }
  if (status >= 500 && status <= 599) return failed("unresolved", fmt::format("answered {}", status));
  return failed("unreachable", fmt::format("answered {}", status));
}

HandoffOutcome post_handoff_request(HttpClient& client, std::string_view base_url, std::string_view token,
                                    const HandoffRequest& request, std::chrono::milliseconds limit) {
  std::string base(text::trim(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest post;
  post.method = "POST";
  post.url = base + "/api/mesh/handoff/run";
  post.headers.emplace_back("Content-Type", "application/json");
  post.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  post.body = dump_json(handoff_request_json(request));
  post.total_timeout = limit;
  post.connect_timeout = limit;
  post.no_proxy = true;
  auto reply = client.fetch(std::move(post));
  if (!reply) {
    HandoffOutcome out;
    switch (reply.error().kind) {
      case HttpErrorKind::bad_url:
      case HttpErrorKind::dns:
      case HttpErrorKind::connect_refused:
      case HttpErrorKind::connect_failed:
      case HttpErrorKind::connect_timeout:
      case HttpErrorKind::blocked:
        out.failure = "unreachable";
        out.reason = fmt::format("could not be reached ({})", reply.error().message);
        break;
      default:
        out.failure = "unresolved";
        out.reason = fmt::format("did not answer ({})", reply.error().message);
    }
    return out;
  }
  return classify_handoff_answer(reply->head.status, reply->body);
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
    const TargetMatch match = resolve_target_device(*call.target, peers);
    std::optional<HandoffOutcome> outcome;
    const bool matched = match.kind != TargetMatchKind::unknown && match.kind != TargetMatchKind::ambiguous;
    if (matched && services.post_handoff) {
      HandoffRequest request;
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
                                          HandoffRequest request) -> asio::awaitable<HandoffOutcome> {
      std::function<HandoffOutcome()> post = [client, peer = std::move(peer), request = std::move(request)] {
        return post_handoff_request(*client, peer.base_url, peer.peer_token, request,
                                    std::chrono::duration_cast<std::chrono::milliseconds>(kHandoffLimit));
      };
      co_return co_await server::run_blocking_work(*app, std::move(post));
    };
  }
  return services;
}

}  // namespace sivo::chat
