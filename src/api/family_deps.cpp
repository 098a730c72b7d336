#include "api/family_deps.h"

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/chat/chat_route_services.h"
#include "api/health/health_report.h"
#include "api/knowledge/brain_store.h"
#include "api/mesh/routes.h"
#include "api/models/doctor.h"
#include "api/models/model_file_install.h"
#include "api/models/tune_job.h"
#include "chat/context/active_model.h"
#include "chat/local/local_answer.h"
#include "chat/state/chat_state.h"
#include "chat/state/chat_turn_state.h"
#include "chat/turn/chat_event_sink.h"
#include "chat/turn/turn_window.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/user_folders.h"
#include "core/workspace_roots.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/settings_store.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "memory/app_librarian.h"
#include "mesh/peer_list.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "operator/door/seams.h"
#include "providers/app_provider_runtime.h"
#include "server/app_state.h"
#include "server/outbound_fetch.h"
#include "server/paired_peer_list.h"

namespace sivo::api {
namespace {

// The chat state and its work admission as the health report reads them, each found once: both
// are made at their first use and stay for the life of the node, while finding them takes locks
// that every io thread answering the report shares.
struct HealthChatParts {
  std::atomic<sivo::chat::ChatState*> chat{nullptr};
  std::atomic<sivo::lanes::WorkAdmission*> admission{nullptr};
};

health::TurnCounters health_turn_counters(server::AppState& state, HealthChatParts& parts) {
  sivo::chat::ChatState* found = parts.chat.load(std::memory_order_acquire);
  if (!found) {
    found = &sivo::chat::chat_state(state);
    parts.chat.store(found, std::memory_order_release);
  }
  sivo::chat::ChatState& chat = *found;
  const sivo::chat::InflightTurnRegistry& inflight = chat.turns->inflight;
  health::TurnCounters c;
  c.frontdesk_turns = inflight.frontdesk_turns();
  c.frontdesk_last_ms = static_cast<int64_t>(inflight.frontdesk_last_ms());
  c.turns_arrived_ready = inflight.turns_arrived_ready();
  c.turns_arrived_not_ready = inflight.turns_arrived_not_ready();
  for (const sivo::lanes::InflightTurn& turn : inflight.inflight_turns()) {
    ++(turn.backend == sivo::lanes::ModelBackend::provider ? c.foreground_turns_provider
                                                           : c.foreground_turns_local);
    if (turn.awaiting_first_token) ++c.turns_awaiting_first_token;
  }
  sivo::lanes::WorkAdmission* admission = parts.admission.load(std::memory_order_acquire);
  if (!admission) {
    admission = chat.work_admission(state).get();
    parts.admission.store(admission, std::memory_order_release);
  }
  c.background = health::TurnCounters::BackgroundCalls{
      .active = admission->background_active.load(),
      .admitted = admission->background_admitted.load(),
      .deferred = admission->background_deferred.load(),
      .slots = admission->background_slots(),
      .yield_reason = admission->background_yield_reason(sivo::lanes::ModelBackend::local_engine)};
  return c;
}

// This device's GPUs as its discovery registration lists them.
nlohmann::json registration_gpus(server::AppState& state) {
  nlohmann::json out = nlohmann::json::array();
  if (!state.lanes) return out;
  for (const lanes::GpuInventoryEntry& gpu : lanes::read_gpu_inventory_cached(*state.lanes))
    out.push_back({{"name", gpu.name}, {"vram_mb", gpu.vram_total_mb}});
  return out;
}

}  // namespace

accounts::AccountsDeps accounts_deps(server::AppState& state) {
  return {.database = state.database.get(),
          .auth = state.auth,
          .jwt_secret = state.jwt_secret,
          .local_key = state.local_key,
          .blocking_pool = state.blocking_pool,
          .http_client = state.http_client,
          .finder_port = state.service_ports.discovery_finder,
          .device_name = state.device_name,
          .device_id = state.device_id,
          .server_port = state.port,
          .canonical_port = state.canonical_port,
          .public_endpoint = state.public_endpoint,
          .gpus = [&state] { return registration_gpus(state); },
          .mesh_peers = state.mesh_peers,
          .env_overrides = state.env_overrides,
          .mesh_sync = state.mesh_sync,
          .tunnel = state.tunnel,
          .tunnel_origin_port = &state.tunnel_origin_port,
          .open_vault = [&state] { return sivo::providers::provider_key_vault(state); },
          .active_model = [&state] { return sivo::chat::look_up_active_model_now(state); }};
}

sync::SyncDeps sync_deps(server::AppState& state) {
  return {
      .database = state.database.get(),
      .device_id = state.device_id,
      .device_name = state.device_name,
      .auth = state.auth,
      .jwt_secret = state.jwt_secret,
      .local_key = state.local_key,
      .blocking_pool = state.blocking_pool,
      .mesh_peers = state.mesh_peers,
      .mesh_sync = state.mesh_sync,
      .http_client = state.http_client,
      .app_events = state.app_events,
      // The socket's device list is the mesh status clients see, with its refresh.
      .device_list =
          [&state] {
            return mesh_routes::mesh_device_list(
                std::make_shared<const mesh_routes::MeshDeps>(mesh_deps(state)));
          },
      .push_max_bytes = static_cast<uint64_t>(env::integer(*state.auth.env, "SIVO_SYNC_PUSH_MAX_BYTES")),
      .push_max_changes = static_cast<size_t>(env::integer(*state.auth.env, "SIVO_SYNC_PUSH_MAX_CHANGES"))};
}

namespace {

// The operator run the node is working on as the mesh status shows it; null when there is none or
// it has ended.
nlohmann::json live_operator_task(server::AppState& state) {
  return operator_::operator_jobs(state).live.read([](const std::optional<operator_::OperatorRecord>& r) {
    if (!r || operator_::is_terminal_run_status(r->status)) return nlohmann::json();
    const std::string id =
        !r->session_id.empty() ? r->session_id : (r->job_id ? "swarm_" + std::to_string(*r->job_id) : "");
    return nlohmann::json{{"status", r->status}, {"task", r->task}, {"task_id", id}};
  });
}

// The GPU lanes registered on the node and its operator run, as the mesh status lists them: the
// run is read while the lane list is held, so the document never pairs lanes and a run from two
// different moments.
mesh::DeviceWork device_work_now(server::AppState& state) {
  mesh::DeviceWork work;
  if (!state.lanes) {
    work.operator_task = live_operator_task(state);
    return work;
  }
  state.lanes->gpu_lanes.read([&](const std::vector<lanes::GpuLane>& lanes) {
    for (const lanes::GpuLane& lane : lanes)
      work.gpu_lanes.push_back({{"gpu_idx", lane.gpu_idx ? nlohmann::json(*lane.gpu_idx) : nlohmann::json()},
                                {"id", lane.id},
                                {"model", lane.model},
                                {"port", lane.port},
                                {"status", lane.status}});
    work.operator_task = live_operator_task(state);
  });
  return work;
}

}  // namespace

namespace {

// The job table as a hand-off to another device uses it.
std::shared_ptr<const mesh_routes::MeshDeps::HandoffJobs> handoff_jobs(server::AppState& state) {
  auto jobs = std::make_shared<mesh_routes::MeshDeps::HandoffJobs>();
  jobs->queue_here = [&state](const std::string& task, int64_t account) {
    const uint64_t id =
        operator_::launch_operator_job(state, task, "operator", "queued", std::nullopt, account);
    operator_::kick_operator_job_pump(state);
    return id;
  };
  jobs->open_mirror = [&state](uint64_t id, const std::string& task, int64_t account,
                               const db::SwarmEvent& first) {
    operator_::launch_numbered_operator_job(state, id, task, "operator_handoff", "running", std::nullopt,
                                            account);
    operator_::change_job(state, id, [&](db::SwarmJob& job) { job.events.push_back(first); });
  };
  jobs->apply_events = [&state](uint64_t id, std::vector<db::SwarmEvent> events,
                                std::optional<std::string> status) {
    return operator_::change_job(state, id, [&](db::SwarmJob& job) {
      for (db::SwarmEvent& e : events) job.events.push_back(std::move(e));
      if (status) job.status = *status;
    });
  };
  jobs->is_terminal = [](std::string_view status) { return operator_::is_terminal_run_status(status); };
  return jobs;
}

}  // namespace

mesh_routes::MeshDeps mesh_deps(server::AppState& state) {
  return {.database = state.database.get(),
          .device_id = state.device_id,
          .device_name = state.device_name,
          .node_id = state.node_id,
          .server_port = state.port,
          .canonical_port = state.canonical_port,
          .public_endpoint = state.public_endpoint,
          .auth = state.auth,
          .jwt_secret = state.jwt_secret,
          .local_key = state.local_key,
          .blocking_pool = state.blocking_pool,
          .mesh_peers = state.mesh_peers,
          .mesh_sync = state.mesh_sync,
          .http_client = state.http_client,
          .presence = &state.presence,
          .device_work = [&state] { return device_work_now(state); },
          .gpus = [&state] { return registration_gpus(state); },
          .env_overrides = state.env_overrides,
          .pairing_tries = state.pairing_tries,
          .take_job_number = [&state] { return operator_::take_operator_job_number(state); },
          .queue_handed_job =
              [&state](uint64_t id, const std::string& task, int64_t account, const nlohmann::json& origin) {
                // The job runs as the account that handed it and names the device it came from.
                operator_::launch_numbered_operator_job(state, id, task, "operator", "queued", std::nullopt,
                                                        account);
                operator_::append_job_event(state, id, "handoff_origin", dump_json(origin));
                operator_::kick_operator_job_pump(state);
              },
          .handoff_jobs = handoff_jobs(state),
          .tunnel = state.tunnel};
}

files::FilesDeps files_deps(server::AppState& state) {
  // The owner's undo works under the node's own folders; every account's under its live runs'.
  return {
      .undo = &operator_::operator_state(state).undo,
      .owner_roots = state.undo_roots,
      .home = ProcessEnv::instance().get("HOME").value_or(""),
      .blocking_pool = &state.blocking_pool,
      .run_roots = &operator_::operator_state(state).live_run_roots,
      .db = state.database.get(),
      .route_audit = &state.route_audit,
      .uploads_dir = uploads_dir(media_folder_roots(ProcessEnv::instance())),
      .clock = state.auth.clock,
      .data_dir = app_local_data_dir(ProcessEnv::instance()),
      .device_id = state.device_id,
      .device_name = state.device_name,
      .peers_of =
          [&state](int64_t account) {
            return server::paired_peers_now(state, std::chrono::seconds(60), account);
          },
      .http = state.http_client,
      .mount_table = env::non_blank(ProcessEnv::instance(), "SIVO_FILES_MOUNT_TABLE")
                         .transform([](const std::string& file) { return sivo::files::MountTables(file); })
                         .value_or(sivo::files::kSystemMountTables),
      .chunk_dir = shared_temporary_roots(ProcessEnv::instance()).front(),
      .ssh_user = env::non_blank(ProcessEnv::instance(), "SIVO_SSH_USER")
                      .value_or(env::non_blank(ProcessEnv::instance(), "USER").value_or("sivo")),
      .ssh_limit =
          std::chrono::seconds(env::clamped_int(ProcessEnv::instance(), "SIVO_SSH_TIMEOUT_SECS", 30, 1, 300)),
      .smb_limit =
          std::chrono::seconds(env::clamped_int(ProcessEnv::instance(), "SIVO_SMB_TIMEOUT_SECS", 30, 1, 300)),
      .settings_locks = &state.auth.settings_locks,
      .preview_tools = sivo::files::find_preview_tools(ProcessEnv::instance()),
      .media_tools = sivo::files::find_media_tools(ProcessEnv::instance()),
      .document_tools = sivo::files::find_document_tools(ProcessEnv::instance()),
      .drive_studio =
          [&state](const nlohmann::json& args) {
            const auto services = operator_::operator_services(state);
            const operator_::StudioDriveServices drive{
                .probes = services && services->page_verifier ? services->page_verifier->probes() : nullptr,
                .port = state.port};
            return operator_::run_drive_studio_app_tool(drive, args);
          }};
}

knowledge::KnowledgeDeps knowledge_deps(server::AppState& state) {
  // Facts learned from an ingested text go to the ingesting account's memory, and related facts
  // come from that account's ranked memory search.
  db::Database* database = state.database.get();
  const Clock* clock = state.auth.clock;
  auto save_fact = [database, clock](int64_t account, const std::string& key,
                                     const std::string& value) -> std::optional<int64_t> {
    if (!database) return std::nullopt;
    RequestContext ctx;
    ctx.account_id = account;
    auto id = db::upsert_global_memory(db::MemoryAccess{.db = *database, .ctx = &ctx, .clock = clock},
                                       account, key, value, "facts", false);
    return id ? std::optional<int64_t>(*id) : std::nullopt;
  };
  auto search_memory = [database, clock](int64_t account, const std::string& text) -> nlohmann::json {
    if (!database) return nlohmann::json::array();
    RequestContext ctx;
    ctx.account_id = account;
    auto hits =
        db::search_memories_ranked(db::MemoryAccess{.db = *database, .ctx = &ctx, .clock = clock}, text);
    return hits ? nlohmann::json(std::move(*hits)) : nlohmann::json::array();
  };
  return {.database = database,
          .locks = &state.auth.settings_locks,
          .brain_dir = [] { return knowledge::resolve_brain_dir(ProcessEnv::instance()); },
          .fetch_url =
              [&state](PublicFetchRequest request) {
                return server::fetch_outside_url(state, std::move(request));
              },
          .save_fact = std::move(save_fact),
          .search_memory = std::move(search_memory),
          .blocking_pool = &state.blocking_pool};
}

notes::NotesDeps notes_deps(server::AppState& state) {
  // Questions about the notes go to the main local lane: 2 attempts of 120 s each.
  auto ask = [&state](nlohmann::json body) -> boost::asio::awaitable<Result<std::string>> {
    sivo::chat::enable_prompt_cache(body);
    sivo::chat::DirectRequest direct;
    direct.url = sivo::chat::loopback_url(state.lanes->ports.main) +
                 std::string(lanes::engine_chat_path(lanes::EngineDialect::openai));
    direct.body = std::move(body);
    direct.attempts = 2;
    direct.timeout = std::chrono::seconds(120);
    // Each attempt takes its turn on the main lane within its own time limit.
    auto pending = api::chat::answer_through_main_lane_gate(state, std::move(direct));
    Result<std::string> answer = co_await std::move(pending);
    co_return answer;
  };
  return {.database = state.database.get(),
          .locks = &state.auth.settings_locks,
          .clock = state.auth.clock,
          .id_counter = std::make_shared<std::atomic<uint64_t>>(0),
          .ask_local_model = std::move(ask),
          .blocking_pool = &state.blocking_pool};
}

skills::SkillsDeps skills_deps(server::AppState& state) {
  return {.database = state.database.get(),
          .env = state.auth.env,
          .locks = &state.auth.settings_locks,
          .fetch_url =
              [&state](PublicFetchRequest request) {
                return server::fetch_outside_url(state, std::move(request));
              },
          .blocking_pool = &state.blocking_pool};
}

learning::LearningDeps learning_deps(server::AppState& state) {
  // After each recorded trial the node's copy of the ledger is read again, so that a helper
  // measured as not earning its place is bypassed from the next call on.
  auto refresh = [&state] {
    if (!state.database) return;
    sivo::operator_::operator_state(state).helper_ledger.refresh(
        *state.database, nullptr, unix_seconds(state.auth.clock->system_now()));
  };
  return {.database = state.database.get(),
          .locks = &state.auth.settings_locks,
          .clock = state.auth.clock,
          .refresh_helper_ledger = std::move(refresh),
          .auth = &state.auth,
          .blocking_pool = &state.blocking_pool};
}

memory::MemoryDeps memory_deps(server::AppState& state) {
  return {.database = state.database.get(),
          .device_id = state.device_id,
          .clock = state.auth.clock,
          .keys = server::auth::TokenKeys(state),
          .media_roots = media_folder_roots(ProcessEnv::instance()),
          .librarian = [&state](const RequestContext* ctx) {
            return ::sivo::memory::app_librarian_services(state, ctx);
          }};
}

conversation_tools::ConversationToolsDeps conversation_tools_deps(server::AppState& state) {
  return {.database = state.database.get(),
          .locks = &state.auth.settings_locks,
          .clock = state.auth.clock,
          .state = &state};
}

namespace {

// A model pack picked in the chat socket: the installer's messages go to the client as
// "model_install" frames, then one "model_install_done" says whether the pack is in place.
// Downloads fill the device's disk, so a pick is the owner's alone.
boost::asio::awaitable<void> install_pack_from_chat(sivo::chat::ChatSocketSession& session,
                                                    sivo::chat::WsIn frame) {
  using nlohmann::json;
  std::string pack;
  if (frame.raw.is_object())
    if (auto it = frame.raw.find("pack"); it != frame.raw.end() && it->is_string())
      pack = it->get<std::string>();
  sivo::chat::ChatEventSink* sink = session.sink;
  // Each awaitable is named before it is awaited: g++ 12 may destroy a temporary of a co_await
  // expression twice.
  auto send = [sink](json event) -> boost::asio::awaitable<void> {
    if (!sink) co_return;
    auto sending = sivo::chat::send_chat_event(*sink, event);
    (void)co_await std::move(sending);
  };
  if (session.ctx.account_id != kOwnerAccountId || !session.app) {
    auto refusing = send(json{{"type", "model_install_done"},
                              {"pack", pack},
                              {"installed", false},
                              {"content", "Only this device's owner can install models."}});
    co_await std::move(refusing);
    co_return;
  }
  auto last = std::make_shared<std::string>();
  models::InstallerTell tell = [send, pack, last](std::string text) -> boost::asio::awaitable<void> {
    *last = text;
    auto telling = send(json{{"type", "model_install"}, {"pack", pack}, {"content", std::move(text)}});
    co_await std::move(telling);
  };
  auto installing = models::install_media_pack_for_chat(models_deps(*session.app), pack, tell);
  const bool known = co_await std::move(installing);
  const std::string closing = known ? *last : "There is no model pack called \"" + pack + "\".";
  auto finishing = send(json{{"type", "model_install_done"},
                             {"pack", pack},
                             {"installed", known && last->ends_with(" is installed.")},
                             {"content", closing}});
  co_await std::move(finishing);
}

}  // namespace

chat::ChatDeps chat_deps(server::AppState& state) {
  // The picked image model's files, from the node's hub into its models folder.
  auto install_image_model =
      [&state](media::DownloadableImageModel model,
               sivo::chat::ChatSocketSession::ImageInstallTell tell) -> boost::asio::awaitable<void> {
    std::vector<models::ModelFileSpec> files;
    for (const media::ModelDownloadFile& f : model.files)
      files.push_back({.filename = f.filename,
                       .model_ref = "hf:" + f.model_id,
                       .remote_filename = f.remote_filename,
                       .size_bytes = f.bytes});
    auto installing =
        models::install_files_for_chat(models_deps(state), model.title, std::move(files), std::move(tell));
    co_await std::move(installing);
  };
  return {.database = state.database.get(),
          .device_id = state.device_id,
          .install_model_pack = install_pack_from_chat,
          .install_image_model = install_image_model};
}

models::LaneReadingDeps lane_reading_deps(server::AppState& state) {
  return {
      .main_lane_port = state.lanes->ports.main,
      .operator_lane_port = state.lanes->ports.operator_lane,
      .http_client = state.http_client,
      .blocking_pool = state.blocking_pool,
      .loaded_model_cache = state.loaded_model_cache,
      .api_keys = std::shared_ptr<const lanes::LaneApiKeys>(state.lanes, &state.lanes->api_keys),
      .port_holds = std::shared_ptr<lanes::PortHolds>(state.lanes, &state.lanes->port_holds),
      .supervisor = std::shared_ptr<const lanes::LaneSupervisorSlot>(state.lanes, &state.lanes->supervisor),
      .gpu_inventory = std::shared_ptr<lanes::GpuInventoryCache>(state.lanes, &state.lanes->gpu_inventory),
      .gpu_lanes = std::shared_ptr<lanes::GpuLaneList>(state.lanes, &state.lanes->gpu_lanes),
      .clock = state.auth.clock};
}

models::ModelsDeps models_deps(server::AppState& state) {
  return {.lanes = lane_reading_deps(state),
          .database = state.database.get(),
          .readiness = state.lanes->readiness,
          .last_turn_context_window = state.last_turn_context_window,
          .start_time_ms = state.start_time_ms,
          .server_port = state.port,
          .keys = server::auth::TokenKeys(state),
          .model_downloads = state.model_downloads,
          .model_discovery = std::make_shared<server::ModelDiscoveryCache>(),
          .start_task = &state.start_task,
          .device_id = &state.device_id,
          .device_name = &state.device_name,
          .node_id = &state.node_id,
          .swarm_jobs = &state.swarm_jobs,
          .doctor_cache = std::make_shared<models::DoctorReportCache>(),
          .next_swarm_job_id = &state.next_swarm_job_id,
          .swarm_job_saver = state.swarm_job_saver,
          .tune_slot = std::make_shared<models::TuneSlot>(),
          .resolve_window = [&state](const std::string& model, uint16_t port) {
            return sivo::chat::resolve_turn_window(state, model, 0, port, RequestContext{});
          },
          .resolve_active_model = [&state] { return sivo::chat::resolve_active_model(state); }};
}

health::HealthDeps health_deps(server::AppState& state) {
  return {.lanes = lane_reading_deps(state),
          .database = state.database.get(),
          .readiness = state.lanes->readiness,
          .device_id = state.device_id,
          .device_name = state.device_name,
          .port = state.port,
          .start_time_ms = state.start_time_ms,
          .started = state.started,
          .preamble_warm = state.preamble_warm,
          .preamble_warm_finished = state.preamble_warm_finished,
          .turn_counters =
              [&state, parts = std::make_shared<HealthChatParts>()] {
                return health_turn_counters(state, *parts);
              },
          .resolve_active_model = [&state] { return sivo::chat::resolve_active_model(state); },
          .preferred_endpoint =
              [sync = state.mesh_sync] { return sync ? sync->read_preferred_endpoint() : std::string(); },
          .lane_runtime_memo = std::make_shared<health::LaneRuntimeMemo>()};
}

pages::PagesDeps pages_deps(server::AppState& state, pages::PageFolders folders) {
  return {.folders = std::move(folders),
          .blocking_pool = state.blocking_pool,
          .page_cache = std::make_shared<pages::UiPageCache>(
              env::milliseconds(*state.auth.env, "SIVO_UI_RECHECK_MS"),
              [clock = state.auth.clock] { return clock->steady_now(); })};
}

providers::ProvidersDeps providers_deps(server::AppState& state, providers::ProviderTestCall test_call) {
  return {.database = state.database.get(),
          .main_lane_port = state.lanes->ports.main,
          .http_client = state.http_client,
          .keys = server::auth::TokenKeys(state),
          .open_vault = [&state] { return sivo::providers::provider_key_vault(state); },
          .test_call = std::move(test_call),
          .server_port = &state.port,
          .sign_ins = std::make_shared<server::OAuthSignIns>(),
          .blocking_pool = &state.blocking_pool};
}

}  // namespace sivo::api
