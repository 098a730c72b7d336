#include "api/mesh/handoff_dispatch.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "mesh/delegations.h"
#include "mesh/handoff.h"
#include "mesh/handoff_follow.h"
#include "mesh/handoff_inbox.h"
#include "mesh/paired_peers.h"
#include "mesh/placement.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"

namespace sivo::api::mesh_routes {

namespace asio = boost::asio;
using common::json_answer;
using nlohmann::json;
using sivo::mesh::DelegationRow;
using sivo::mesh::PairedPeer;
using sivo::mesh::PeerCandidate;

sivo::mesh::PowerReport own_power(const MeshDeps& deps) {
  sivo::mesh::PowerInputs in;
  if (deps.presence)
    deps.presence->read([&](const server::PhonePresenceState& p) {
      in.reported = p.updated_at > 0;
      in.battery_pct = p.battery_pct;
      in.plugged = p.plugged;
      in.hot = p.hot;
    });
  in.job_running = deps.device_work && deps.device_work().operator_task.is_object();
  // A running job answers the busy test at once; only an idle device asks the GPU.
  in.gpu_busy = !in.job_running && sivo::mesh::probe_gpu_busy();
  in.wake_mac = deps.mesh_sync->wake_mac([&deps] {
    const auto root = env::path(*deps.auth.env, "SIVO_NET_CLASS_ROOT");
    return sivo::mesh::find_local_wake_mac(root.value_or("/sys/class/net"));
  });
  return sivo::mesh::build_own_power_report(in);
}

namespace {

constexpr auto kPeerListFreshness = std::chrono::seconds(30);
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kHandoffLimit = std::chrono::seconds(8);
constexpr auto kPollLimit = std::chrono::seconds(5);
constexpr int kPageSize = 200;
constexpr int kMaxAsks = 3;
constexpr size_t kMaxHelpers = 4;

std::string now_text(const MeshDeps& deps) { return std::to_string(deps.auth.now_seconds()); }

std::chrono::milliseconds poll_pause(const MeshDeps& deps) {
  return env::milliseconds(*deps.auth.env, "SIVO_HANDOFF_POLL_MS");
}

// The account's paired peers; the owner's, since handing work on is the owner's.
std::vector<PairedPeer> owner_peers(const MeshDeps& deps, std::chrono::milliseconds max_age) {
  return deps.mesh_sync->paired_peers.account_peers(kOwnerAccountId, max_age, *deps.database,
                                                    deps.mesh_peers.get(), deps.device_id);
}

const PairedPeer* peer_by_id(const std::vector<PairedPeer>& peers, std::string_view id) {
  for (const PairedPeer& p : peers)
    if (p.device_id == id) return &p;
  return nullptr;
}

std::string events_url(uint64_t job) { return "/api/swarm/jobs/" + std::to_string(job) + "/events"; }
std::string job_page_url(uint64_t job) { return "/rarerorid.html?job=" + std::to_string(job); }

// The power each peer had when the mesh status was last built, by device id.
std::map<std::string, sivo::mesh::PowerReport> last_known_peer_power(const MeshDeps& deps) {
  std::map<std::string, sivo::mesh::PowerReport> out;
  const auto kept = deps.mesh_sync->status.read();
  if (!kept || !kept->document.is_object()) return out;
  const json peers = kept->document.value("peers", json::array());
  if (!peers.is_array()) return out;
  for (const json& entry : peers) {
    if (!entry.is_object() || !entry.value("device_id", json()).is_string()) continue;
    if (auto report = sivo::mesh::power_report_from_json(entry.value("power", json())))
      out.emplace(entry["device_id"].get<std::string>(), *report);
  }
  return out;
}

struct Gathered {
  std::vector<PeerCandidate> candidates;
  std::vector<PairedPeer> peers;
};

// Every paired peer asked for its power at once (2 s each); a silent one keeps the power it last
// told the mesh status, and counts as asleep.
Gathered gather_peer_candidates(const MeshDeps& deps) {
  Gathered out;
  out.peers = owner_peers(deps, kPeerListFreshness);
  std::vector<std::future<std::optional<sivo::mesh::PeerPower>>> probes;
  for (const PairedPeer& p : out.peers)
    probes.push_back(std::async(std::launch::async, [&deps, p] {
      return sivo::mesh::fetch_peer_power(*deps.http_client, p.base_url, p.token, kProbeLimit);
    }));
  const auto known = last_known_peer_power(deps);
  for (size_t i = 0; i < out.peers.size(); ++i) {
    const PairedPeer& p = out.peers[i];
    const std::optional<sivo::mesh::PeerPower> probed = probes[i].get();
    PeerCandidate c{.device_id = p.device_id, .base_url = p.base_url, .awake = probed.has_value()};
    for (const std::string& name : {probed ? probed->device_name : std::string(), p.name})
      if (c.name.empty() && !text::trim(name).empty()) c.name = std::string(text::trim(name));
    if (c.name.empty()) c.name = "that device";
    if (probed)
      c.power = probed->report;
    else if (auto it = known.find(p.device_id); it != known.end())
      c.power = it->second;
    out.candidates.push_back(std::move(c));
  }
  return out;
}

// Wakes the chosen peer when it sleeps and can be woken: the frames, then its power asked every
// pause until it answers or the wake window has passed. Nothing when no wake is needed, or the
// peer is no longer paired after the frames.
std::optional<json> wake_step(const MeshDeps& deps, const PeerCandidate& chosen, bool long_job) {
  const auto mac = sivo::mesh::wake_address_to_use(chosen, long_job);
  if (!mac) return std::nullopt;
  const auto start = deps.auth.clock->steady_now();
  auto sent = sivo::mesh::send_wake_frames(*mac, chosen.base_url);
  if (!sent)
    return json{{"state", "could_not_send_wake"}, {"device", chosen.name}, {"error", sent.error().message}};
  const auto peers = owner_peers(deps, kPeerListFreshness);
  const PairedPeer* fresh = peer_by_id(peers, chosen.device_id);
  if (!fresh) return std::nullopt;
  const auto window = std::chrono::seconds(env::integer(*deps.auth.env, "SIVO_HANDOFF_WAKE_WAIT_SECS"));
  std::string state = "did_not_wake";
  while (deps.auth.clock->steady_now() - start < window) {
    deps.auth.clock->sleep_for(poll_pause(deps));
    if (sivo::mesh::fetch_peer_power(*deps.http_client, fresh->base_url, fresh->token, kProbeLimit)) {
      state = "woken";
      break;
    }
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps.auth.clock->steady_now() - start);
  return json{
      {"state", state}, {"device", chosen.name}, {"frames_sent", *sent}, {"waited_ms", waited.count()}};
}

json turned_down_entry(const PeerCandidate& c, const char* answer, const std::string& text) {
  return json{{"device_id", c.device_id},
              {"device", c.name},
              {"answer", answer},
              {std::string(answer) == "refused" ? "reason" : "error", text}};
}

// Work whose text holds a credential-looking word stays on this device: a hand-off carries no
// secret to another machine.
bool holds_secret(std::string_view task) { return redact::mask_secrets_in_text(task) != task; }

using Spawner = std::function<void(FollowTarget)>;

// The dispatch of one request, as it runs off the io threads.
struct Dispatch {
  const MeshDeps& deps;
  const Spawner& spawn;
  std::string task;
  std::string weight;  // the class word
  std::string request_id;
  std::string task_hash;

  bool long_job() const { return weight == "agentic"; }

  DelegationRow row(std::string state) const {
    return DelegationRow{.request_id = request_id, .task_hash = task_hash, .state = std::move(state)};
  }

  http::Response unresolved(const std::string& device_id, const std::string& device,
                            const std::string& error) const {
    return json_answer(202, json{{"ok", false},
                                 {"unresolved", true},
                                 {"request_id", request_id},
                                 {"device_id", device_id},
                                 {"device", device},
                                 {"ran_here", false},
                                 {"error", error}});
  }

  http::Response run_here(const json& placement) const {
    const uint64_t job = deps.handoff_jobs->queue_here(task, kOwnerAccountId);
    deps.handoff_jobs->apply_events(
        job, {sivo::mesh::mesh_handoff_event("ran_here", json{{"device", deps.device_name}}, now_text(deps))},
        std::nullopt);
    log::out(fmt::format("[Handoff] job {} is running here; placement {}", job, dump_json(placement)));
    http::Response answer = json_answer(200, json{{"ok", true},
                                                  {"job_id", job},
                                                  {"ran_on", deps.device_name},
                                                  {"ran_here", true},
                                                  {"placement", placement},
                                                  {"events_url", events_url(job)},
                                                  {"rarerorid_url", job_page_url(job)}});
    // Written down before the answer leaves: a repeat of the request then finds the job here.
    DelegationRow ran = row("ran_here");
    ran.peer_device_id = deps.device_id;
    ran.peer_name = deps.device_name;
    ran.local_job_id = static_cast<int64_t>(job);
    (void)sivo::mesh::save_delegation(*deps.database, ran);
    return answer;
  }

  http::Response follow_accepted(const PairedPeer& peer, const std::string& peer_name, uint64_t local_job,
                                 int64_t remote_job, const json& placement) const {
    int64_t cursor = 0;
    if (auto existing = sivo::mesh::load_delegation(*deps.database, request_id);
        existing && existing->cursor_seq >= 1)
      cursor = existing->cursor_seq;
    DelegationRow following = row("following");
    following.peer_device_id = peer.device_id;
    following.peer_name = peer_name;
    following.peer_endpoint = peer.base_url;
    following.local_job_id = static_cast<int64_t>(local_job);
    following.remote_job_id = remote_job;
    following.cursor_seq = cursor;
    (void)sivo::mesh::save_delegation(*deps.database, following);
    deps.handoff_jobs->open_mirror(
        local_job, task, kOwnerAccountId,
        sivo::mesh::mesh_handoff_event("running_elsewhere", json{{"device", peer_name}}, now_text(deps)));
    spawn(FollowTarget{request_id, local_job, peer.device_id, peer.base_url, peer.token, peer_name,
                       remote_job, cursor});
    log::out(fmt::format("[Handoff] sent job {} to {}; it is running there as job {}", local_job, peer_name,
                         remote_job));
    return json_answer(200, json{{"ok", true},
                                 {"job_id", local_job},
                                 {"remote_job_id", remote_job},
                                 {"request_id", request_id},
                                 {"ran_on", peer_name},
                                 {"ran_here", false},
                                 {"placement", placement},
                                 {"events_url", events_url(local_job)},
                                 {"rarerorid_url", job_page_url(local_job)}});
  }

  http::Response already_placed(const DelegationRow& stored) const {
    const auto job = static_cast<uint64_t>(stored.local_job_id);
    return json_answer(200, json{{"ok", true},
                                 {"job_id", stored.local_job_id},
                                 {"remote_job_id", stored.remote_job_id},
                                 {"request_id", request_id},
                                 {"ran_on", stored.peer_name},
                                 {"ran_here", stored.state == "ran_here"},
                                 {"already_placed", true},
                                 {"events_url", events_url(job)},
                                 {"rarerorid_url", job_page_url(job)}});
  }

  http::Response fresh() const {
    if (auto saved = sivo::mesh::save_delegation(*deps.database, row("intent")); !saved)
      log::err(fmt::format("[Handoff] could not write down request {} before sending it ({})", request_id,
                           saved.error().message));
    Gathered gathered;
    if (holds_secret(task))
      log::out(fmt::format("[Handoff] request {} names what looks like a secret; it stays on this device",
                           request_id));
    else
      gathered = gather_peer_candidates(deps);
    std::vector<PeerCandidate> candidates = std::move(gathered.candidates);
    candidates.push_back(PeerCandidate{.device_id = deps.device_id,
                                       .name = deps.device_name,
                                       .power = own_power(deps),
                                       .local = true,
                                       .awake = true});
    json turned_down = json::array();
    sivo::mesh::Placement placement;
    for (int round = 0; round < kMaxAsks; ++round) {
      placement = sivo::mesh::choose_placement(candidates, long_job());
      if (!placement.chosen) break;
      const PeerCandidate chosen = *placement.chosen;
      const auto drop = [&] {
        std::erase_if(candidates,
                      [&](const PeerCandidate& c) { return !c.local && c.device_id == chosen.device_id; });
      };
      const PairedPeer* entry = peer_by_id(gathered.peers, chosen.device_id);
      if (!entry) {
        drop();
        continue;
      }
      if (auto report = wake_step(deps, chosen, long_job())) log::out("[Handoff] " + dump_json(*report));
      const uint64_t local_job = deps.take_job_number();
      DelegationRow asked = row("asked");
      asked.peer_device_id = chosen.device_id;
      asked.peer_name = chosen.name;
      asked.peer_endpoint = entry->base_url;
      asked.local_job_id = static_cast<int64_t>(local_job);
      if (auto saved = sivo::mesh::save_delegation(*deps.database, asked); !saved)
        log::err(fmt::format("[Handoff] could not write down where request {} was sent ({})", request_id,
                             saved.error().message));
      sivo::mesh::HandoffRequest request{
          task, weight, deps.device_id, deps.device_name, static_cast<int64_t>(local_job), request_id};
      sivo::mesh::HandoffOutcome outcome = sivo::mesh::post_handoff_request(
          *deps.http_client, entry->base_url, entry->token, request, kHandoffLimit);
      using Kind = sivo::mesh::HandoffOutcome::Kind;
      const auto placed = [&] { return sivo::mesh::placement_to_json(placement, turned_down); };
      if (outcome.kind == Kind::unresolved) {
        const sivo::mesh::PeerAdmission admission = sivo::mesh::ask_peer_admission(
            *deps.http_client, entry->base_url, entry->token, deps.device_id, request_id);
        if (admission.kind == sivo::mesh::PeerAdmission::Kind::admitted) {
          log::out(fmt::format("[Handoff] {} did not answer the ask ({}); it has request {} as job {}",
                               chosen.name, outcome.text, request_id, admission.job_id));
          outcome.kind = Kind::accepted;
          outcome.job_id = admission.job_id;
          outcome.device_name = admission.device_name;
        } else if (admission.kind == sivo::mesh::PeerAdmission::Kind::not_admitted) {
          outcome.kind = Kind::unreachable;
        } else {
          const std::string note = outcome.text + "; " + admission.error;
          asked.state = "unresolved";
          asked.note = note;
          (void)sivo::mesh::save_delegation(*deps.database, asked);
          log::out(fmt::format(
              "[Handoff] request {} went to {} and nobody knows what became of it ({}; {}); not running it "
              "anywhere else",
              request_id, chosen.name, outcome.text, admission.error));
          return unresolved(chosen.device_id, chosen.name, note);
        }
      }
      switch (outcome.kind) {
        case Kind::accepted: {
          const std::string name(text::trim(outcome.device_name));
          return follow_accepted(*entry, name.empty() ? chosen.name : name, local_job, outcome.job_id,
                                 placed());
        }
        case Kind::refused:
          turned_down.push_back(turned_down_entry(chosen, "refused", outcome.text));
          drop();
          break;
        case Kind::conflict:
          log::out(fmt::format("[Handoff] {} says request {} already names different work ({})", chosen.name,
                               request_id, outcome.text));
          return json_answer(409, json{{"ok", false},
                                       {"conflict", true},
                                       {"request_id", request_id},
                                       {"device_id", chosen.device_id},
                                       {"device", chosen.name},
                                       {"error", outcome.text}});
        default:
          turned_down.push_back(turned_down_entry(chosen, "unreachable", outcome.text));
          drop();
          break;
      }
    }
    return run_here(sivo::mesh::placement_to_json(placement, turned_down));
  }

  // A request asked of a peer earlier whose answer never came: the peer is asked what became of it.
  http::Response recover(const DelegationRow& stored) const {
    const auto peers = owner_peers(deps, kPeerListFreshness);
    const PairedPeer* peer = peer_by_id(peers, stored.peer_device_id);
    if (!peer)
      return unresolved(stored.peer_device_id, stored.peer_name,
                        "this device is not paired with it any more");
    const sivo::mesh::PeerAdmission admission = sivo::mesh::ask_peer_admission(
        *deps.http_client, peer->base_url, peer->token, deps.device_id, request_id);
    if (admission.kind == sivo::mesh::PeerAdmission::Kind::error)
      return unresolved(stored.peer_device_id, stored.peer_name, admission.error);
    if (admission.kind == sivo::mesh::PeerAdmission::Kind::not_admitted) return fresh();
    uint64_t local_job = static_cast<uint64_t>(stored.local_job_id);
    if (local_job == 0) local_job = deps.take_job_number();
    return follow_accepted(*peer, stored.peer_name, local_job, admission.job_id, json::object());
  }
};

http::Response dispatch(http::Request& request, const MeshDeps& deps, const Spawner& spawn) {
  if (!deps.handoff_jobs || !deps.take_job_number)
    return json_answer(409, json{{"ok", false}, {"error", "this device hands no work to other devices"}});
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json body = std::move(std::get<json>(parsed));
  const auto text_of = [&body](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string()
               ? std::string(text::trim(body[key].get_ref<const std::string&>()))
               : std::string();
  };
  const bool has_task = body.is_object() && body.contains("task") && body["task"].is_string();
  Dispatch d{deps, spawn, has_task ? text_of("task") : text_of("goal"), {}, text_of("request_id"), {}};
  if (d.task.empty()) return json_answer(400, json{{"ok", false}, {"error", "task is required"}});
  d.weight = sivo::mesh::handoff_weight_class(text_of("weight"));
  if (d.request_id.empty()) d.request_id = server::auth::uuid_v4();
  d.task_hash = sivo::mesh::handoff_payload_hash(d.task, d.weight);
  if (auto stored = sivo::mesh::load_delegation(*deps.database, d.request_id)) {
    if (stored->task_hash != d.task_hash)
      return json_answer(409, json{{"ok", false},
                                   {"conflict", true},
                                   {"request_id", d.request_id},
                                   {"error", "that request id already names different work on this device"}});
    if (stored->state == "following" || stored->state == "finished" || stored->state == "ran_here")
      return d.already_placed(*stored);
    if (stored->state == "asked" || stored->state == "unresolved") return d.recover(*stored);
  }
  return d.fresh();
}

// ---- fan-out

http::Response fanout(http::Request& request, const MeshDeps& deps) {
  if (!deps.handoff_jobs)
    return json_answer(409, json{{"ok", false}, {"error", "this device hands no work on"}});
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) return std::move(*refusal);
  const json body = std::move(std::get<json>(parsed));
  std::vector<std::string> children;
  if (body.contains("children") && body["children"].is_array())
    for (const json& child : body["children"])
      if (child.is_string() && !text::trim(child.get_ref<const std::string&>()).empty())
        children.emplace_back(text::trim(child.get_ref<const std::string&>()));
  if (children.empty()) return json_answer(400, json{{"ok", false}, {"error", "children is required"}});
  const bool long_job = sivo::mesh::handoff_weight_class(body.value("weight", json()).is_string()
                                                             ? body["weight"].get<std::string>()
                                                             : std::string()) == "agentic";
  std::vector<PeerCandidate> helpers;
  if (children.size() >= 2) {
    Gathered gathered = gather_peer_candidates(deps);
    struct Scored {
      PeerCandidate candidate;
      double score;
    };
    std::vector<Scored> scored;
    for (PeerCandidate& c : gathered.candidates) {
      if (!c.awake || !c.power || (c.power->has_battery && !c.power->plugged)) continue;
      const auto verdict = sivo::mesh::describe_peer_power_refusal(
          sivo::mesh::summarize_peer_power(*c.power, true), long_job, false);
      if (const auto* ready = std::get_if<sivo::mesh::PlacementReady>(&verdict))
        scored.push_back({c, ready->score});
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    for (size_t i = 0; i < scored.size() && i < std::min(children.size() - 1, kMaxHelpers); ++i)
      helpers.push_back(scored[i].candidate);
    std::vector<std::future<std::optional<sivo::mesh::ChildHandoff>>> offers;
    const std::vector<PairedPeer>& peers = gathered.peers;
    for (size_t i = 0; i < children.size(); ++i) {
      const size_t slot = i % (helpers.size() + 1);
      if (slot == 0 || holds_secret(children[i])) {
        offers.emplace_back();
        continue;
      }
      offers.push_back(std::async(std::launch::async, [&deps, &peers, id = helpers[slot - 1].device_id,
                                                       task = children[i], long_job] {
        auto child =
            sivo::mesh::fanout_child_handoff(*deps.http_client, peers, id, task, long_job, deps.device_id,
                                             deps.device_name, server::auth::uuid_v4(), kHandoffLimit);
        // An offer whose answer never came may still have been taken: the helper is asked before
        // the child runs here as well.
        if (child && child->outcome.kind == sivo::mesh::HandoffOutcome::Kind::unresolved)
          if (const PairedPeer* p = peer_by_id(peers, id)) {
            const auto admission = sivo::mesh::ask_peer_admission(*deps.http_client, p->base_url, p->token,
                                                                  deps.device_id, child->request_id);
            if (admission.kind == sivo::mesh::PeerAdmission::Kind::admitted) {
              log::out(fmt::format("[Handoff] {} did not answer the offer ({}); it has request {} as job {}",
                                   id, child->outcome.text, child->request_id, admission.job_id));
              child->answer = json{{"device", id}, {"accepted", true}, {"remote_job_id", admission.job_id}};
            }
          }
        return child;
      }));
    }
    std::vector<std::optional<json>> outcomes(children.size());
    for (size_t i = 0; i < children.size(); ++i)
      if (offers[i].valid())
        if (auto child = offers[i].get()) outcomes[i] = std::move(child->answer);
    json entries = json::array();
    for (size_t i = 0; i < children.size(); ++i) {
      const size_t slot = i % (helpers.size() + 1);
      const std::optional<json>& outcome = outcomes[i];
      if (outcome && outcome->value("accepted", false)) {
        entries.push_back(json{{"task", children[i]},
                               {"device", helpers[slot - 1].name},
                               {"ran_here", false},
                               {"answer", *outcome}});
        continue;
      }
      const uint64_t job = deps.handoff_jobs->queue_here(children[i], kOwnerAccountId);
      entries.push_back(json{{"task", children[i]},
                             {"device", deps.device_name},
                             {"ran_here", true},
                             {"job_id", job},
                             {"answer", outcome ? *outcome : json(nullptr)}});
    }
    json helper_list = json::array();
    for (const PeerCandidate& h : helpers)
      helper_list.push_back(json{{"device_id", h.device_id}, {"device", h.name}});
    log::out(
        fmt::format("[Handoff] fanned {} child(ren) out over {} helper(s)", children.size(), helpers.size()));
    return json_answer(200, json{{"ok", true}, {"helpers", helper_list}, {"children", entries}});
  }
  const uint64_t job = deps.handoff_jobs->queue_here(children.front(), kOwnerAccountId);
  log::out("[Handoff] fanned 1 child(ren) out over 0 helper(s)");
  return json_answer(200, json{{"ok", true},
                               {"helpers", json::array()},
                               {"children", json::array({json{{"task", children.front()},
                                                              {"device", deps.device_name},
                                                              {"ran_here", true},
                                                              {"job_id", job},
                                                              {"answer", nullptr}}})}});
}

// ---- the follower

asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

void stop_following_missing_job(const MeshDeps& deps, const FollowTarget& t, int64_t cursor) {
  log::out(fmt::format("[Handoff] job {} is no longer in this build feed; stopped reading it at event {}",
                       t.local_job, cursor));
  (void)sivo::mesh::record_follow_progress(*deps.database, t.request_id, cursor,
                                           std::string_view("unresolved"));
}

void note_progress(const MeshDeps& deps, const FollowTarget& t, int64_t cursor,
                   std::optional<std::string_view> end = std::nullopt) {
  if (auto written = sivo::mesh::record_follow_progress(*deps.database, t.request_id, cursor, end); !written)
    log::err(fmt::format("[Handoff] could not write down how far request {} has been read ({})", t.request_id,
                         written.error().message));
}

}  // namespace

asio::awaitable<void> follow_remote_job(std::shared_ptr<const MeshDeps> deps, FollowTarget t) {
  const auto give_up =
      std::chrono::seconds(env::integer(*deps->auth.env, "SIVO_HANDOFF_FOLLOW_GIVE_UP_SECS"));
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  const MeshDeps& d = *deps;
  while (true) {
    auto poll = [deps, t] {
      return sivo::mesh::fetch_peer_job_events(*deps->http_client, t.base_url, t.token, t.remote_job,
                                               t.cursor, kPageSize, kPollLimit);
    };
    Result<json> page = co_await server::run_blocking_work(d.blocking_pool, std::move(poll));
    if (!page) {
      // A pairing made again gives the peer a new token (and perhaps a new address): the entry is
      // read afresh instead of knocking with the old one until contact is given up.
      if (page.error().message == "answered 401") {
        auto reread = [deps, id = t.peer_device_id] {
          const auto peers = owner_peers(*deps, std::chrono::milliseconds(0));
          const PairedPeer* p = peer_by_id(peers, id);
          return p ? std::optional<PairedPeer>(*p) : std::nullopt;
        };
        if (auto fresh = co_await server::run_blocking_work(d.blocking_pool, std::move(reread));
            fresh && (fresh->token != t.token || fresh->base_url != t.base_url)) {
          log::out(
              fmt::format("[Handoff] job {}: {} refused the credential it was followed with; using the one "
                          "paired since",
                          t.local_job, t.peer_name));
          t.token = fresh->token;
          t.base_url = fresh->base_url;
          continue;
        }
      }
      const auto now = d.auth.clock->steady_now();
      if (!first_failure) first_failure = now;
      if (now - *first_failure < give_up) {
        co_await sleep_for(poll_pause(d));
        continue;
      }
      log::out(
          fmt::format("[Handoff] job {}: lost contact with {} while it was running this ({}); no longer "
                      "following it",
                      t.local_job, t.peer_name, page.error().message));
      d.handoff_jobs->apply_events(
          t.local_job,
          {sivo::mesh::mesh_handoff_event(
              "lost_contact", json{{"device", t.peer_name}, {"error", page.error().message}}, now_text(d))},
          "interrupted");
      note_progress(d, t, t.cursor, "unresolved");
      co_return;
    }
    first_failure.reset();
    sivo::mesh::FollowPage read =
        sivo::mesh::read_follow_page(*page, t.cursor, now_text(d), d.handoff_jobs->is_terminal);
    if (read.terminal && !read.more) {
      read.events.push_back(sivo::mesh::mesh_handoff_event(
          "finished", json{{"device", t.peer_name}, {"status", read.status}}, now_text(d)));
      if (d.handoff_jobs->apply_events(t.local_job, std::move(read.events), read.status)) {
        note_progress(d, t, read.new_cursor, read.status);
        log::out(fmt::format("[Handoff] job {} finished on {} ({})", t.local_job, t.peer_name, read.status));
      } else {
        stop_following_missing_job(d, t, t.cursor);
      }
      co_return;
    }
    if (!d.handoff_jobs->apply_events(t.local_job, std::move(read.events), std::nullopt)) {
      stop_following_missing_job(d, t, t.cursor);
      co_return;
    }
    t.cursor = read.new_cursor;
    note_progress(d, t, t.cursor);
    if (read.terminal && !read.progress) {
      const int64_t unread = std::max<int64_t>(read.tail - t.cursor, 0);
      log::out(
          fmt::format("[Handoff] job {} on {} says it is {} with {} event(s) still to send, and sent none",
                      t.local_job, t.peer_name, read.status, unread));
      d.handoff_jobs->apply_events(t.local_job,
                                   {sivo::mesh::mesh_handoff_event("finished_with_events_unread",
                                                                   json{{"device", t.peer_name},
                                                                        {"status", read.status},
                                                                        {"read_to_seq", t.cursor},
                                                                        {"tail_seq", read.tail}},
                                                                   now_text(d))},
                                   read.status);
      note_progress(d, t, t.cursor, read.status);
      co_return;
    }
    if (read.more && read.progress) continue;
    co_await sleep_for(poll_pause(d));
  }
}

asio::awaitable<void> resume_followed_handoffs(std::shared_ptr<const MeshDeps> deps) {
  if (!deps->database || !deps->handoff_jobs) co_return;
  auto list = [deps] { return sivo::mesh::list_followed_delegations(*deps->database); };
  const std::vector<DelegationRow> rows =
      co_await server::run_blocking_work(deps->blocking_pool, std::move(list));
  if (rows.empty()) co_return;
  co_await sleep_for(std::chrono::seconds(env::integer(*deps->auth.env, "SIVO_HANDOFF_RESUME_DELAY_SECS")));
  auto read_peers = [deps] { return owner_peers(*deps, kPeerListFreshness); };
  const std::vector<PairedPeer> peers =
      co_await server::run_blocking_work(deps->blocking_pool, std::move(read_peers));
  const auto executor = co_await asio::this_coro::executor;
  for (const DelegationRow& row : rows) {
    const int64_t cursor = std::max<int64_t>(row.cursor_seq, 0);
    const PairedPeer* peer = peer_by_id(peers, row.peer_device_id);
    const auto local_job = static_cast<uint64_t>(row.local_job_id);
    if (!peer) {
      log::out(
          fmt::format("[Handoff] job {} was running on {} and this device is no longer paired with it; not "
                      "following it",
                      row.local_job_id, row.peer_name));
      deps->handoff_jobs->apply_events(
          local_job,
          {sivo::mesh::mesh_handoff_event(
              "lost_contact",
              json{{"device", row.peer_name}, {"error", "not paired with this device any more"}},
              now_text(*deps))},
          // Nothing will read the peer's run into it again: it ends as a run cut off does, not
          // "running" for ever.
          "interrupted");
      (void)sivo::mesh::record_follow_progress(*deps->database, row.request_id, cursor,
                                               std::string_view("unresolved"));
      continue;
    }
    // An empty list of events finds the job without changing it.
    if (!deps->handoff_jobs->apply_events(local_job, {}, std::nullopt)) {
      log::out(
          fmt::format("[Handoff] job {} was running on {} and this device no longer has the job to read it "
                      "into; not following it",
                      row.local_job_id, row.peer_name));
      (void)sivo::mesh::record_follow_progress(*deps->database, row.request_id, cursor,
                                               std::string_view("unresolved"));
      continue;
    }
    std::string name(text::trim(row.peer_name));
    if (name.empty()) name = peer->name;
    log::out(fmt::format("[Handoff] picking job {} back up on {} from event {}", row.local_job_id, name,
                         row.cursor_seq));
    asio::co_spawn(
        executor,
        follow_remote_job(deps, FollowTarget{row.request_id, local_job, peer->device_id, peer->base_url,
                                             peer->token, name, row.remote_job_id, cursor}),
        asio::detached);
  }
}

namespace {

asio::awaitable<http::Response> dispatch_route(http::Request& request, std::shared_ptr<const MeshDeps> deps) {
  const auto executor = co_await asio::this_coro::executor;
  // A follower outlives the request: it runs on the node's io threads as a task of its own.
  const Spawner spawn = [executor, deps](FollowTarget target) {
    asio::co_spawn(executor, follow_remote_job(deps, std::move(target)), asio::detached);
  };
  auto work = [&request, deps, &spawn] { return dispatch(request, *deps, spawn); };
  co_return co_await server::run_blocking_work(deps->blocking_pool, std::move(work));
}

asio::awaitable<http::Response> fanout_route(http::Request& request, std::shared_ptr<const MeshDeps> deps) {
  auto work = [&request, deps] { return fanout(request, *deps); };
  co_return co_await server::run_blocking_work(deps->blocking_pool, std::move(work));
}

}  // namespace

server::RouteTable handoff_dispatch_routes(std::shared_ptr<const MeshDeps> deps) {
  return {
      {.method = "POST",
       .path = "/api/mesh/handoff/dispatch",
       .handler = [deps](http::Request& r, server::AppState&) { return dispatch_route(r, deps); },
       .access = server::RouteAccess::owner_sign_in},
      {.method = "POST",
       .path = "/api/mesh/handoff/fanout",
       .handler = [deps](http::Request& r, server::AppState&) { return fanout_route(r, deps); },
       .access = server::RouteAccess::owner_sign_in},
  };
}

}  // namespace sivo::api::mesh_routes
