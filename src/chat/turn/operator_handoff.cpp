#include "chat/turn/operator_handoff.h"

#include <fmt/format.h>

#include <filesystem>

#include "chat/state/chat_state.h"
#include "chat/turn/chat_operator_record.h"
#include "chat/turn/chat_socket_session.h"
#include "chat/turn/lane_waits.h"
#include "chat/turn/off_io.h"
#include "chat/turn/operator_failure_note.h"
#include "chat/turn/operator_midrun.h"
#include "chat/turn/operator_relay_items.h"
#include "chat/turn/turn_routing.h"
#include "core/env.h"
#include "core/env_table.h"
#include "core/json.h"
#include "core/json_key_order.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/user_folders.h"
#include "db/memory/memory_entries.h"
#include "db/settings_store.h"
#include "db/stores/messages.h"
#include "db/stores/operator_sessions.h"
#include "lanes/engine_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "operator/door/steer.h"
#include "server/app_state.h"
#include "server/auth/crypto_kit.h"
#include "server/blocking_work.h"
#include "server/serve_steps.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace op = sivo::operator_;
using nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kSource = "chat_socket";
constexpr size_t kControlFrameLimit = 10 * 1024 * 1024;
constexpr size_t kResultItemsKept = 4;

ordered as_ordered(const json& value) { return ordered_json_copy(value); }

ordered thinking_label(std::string_view label) {
  ordered e;
  e["type"] = "op_thinking";
  e["label"] = std::string(label);
  return e;
}

std::string last_build_key(int64_t conversation_id) {
  return "operator_last_build_conv_" + std::to_string(conversation_id);
}

// A hand-off that ends before its run has closed (the turn stopped or torn down) does not leave
// the live record held: the run is cancelled and closed once, and its flag raised.
struct HandoffClosing {
  server::AppState& state;
  int64_t account_id;
  std::string session;
  int64_t conversation_id;
  bool closed = false;
  ~HandoffClosing() {
    if (closed) return;
    try {
      (void)op::cancel_operator_job(state, account_id, session, conversation_id, true);
    } catch (...) {
      // A destructor must not throw; the record then stays for the next follow-up to settle.
    }
  }
};

// The account's run that holds the operator now, when one does: the live record's, else a named
// session of the account that has not ended.
std::optional<RunningOperatorTask> running_task_of(server::AppState& state, int64_t account_id) {
  std::optional<RunningOperatorTask> live = op::operator_jobs(state).live.read(
      [&](const std::optional<op::OperatorRecord>& slot) -> std::optional<RunningOperatorTask> {
        // A run that gave leave to be replaced (a continuous-work pass) yields to the person's message.
        if (!slot || op::is_terminal_run_status(slot->status) || slot->account_id != account_id ||
            slot->replaceable)
          return std::nullopt;
        return RunningOperatorTask{slot->session_id, slot->conversation_id, slot->task};
      });
  if (live) return live;
  return op::operator_jobs(state).book.read(
      [&](const op::SessionBook& book) -> std::optional<RunningOperatorTask> {
        for (const auto& [key, entry] : book.sessions)
          if (entry.account_id == account_id && !op::is_terminal_run_status(entry.status) &&
              entry.status != "cancelling")
            return RunningOperatorTask{entry.task_id, entry.conversation_id, entry.task};
        return std::nullopt;
      });
}

// This device's newest session row of the account that still says "running" (a run the live
// record does not hold, such as one another window of the device started); none on error.
asio::awaitable<std::optional<RunningOperatorTask>> device_running_task(server::AppState& state,
                                                                        int64_t account_id) {
  if (!state.database || text::trim(state.device_id).empty()) co_return std::nullopt;
  server::AppState* app = &state;
  std::function<std::optional<RunningOperatorTask>()> read = [app, account_id] {
    auto row = db::running_operator_session_for_device(*app->database, app->device_id, account_id);
    if (!row) {
      log::err(row.error().message);
      return std::optional<RunningOperatorTask>();
    }
    if (!*row) return std::optional<RunningOperatorTask>();
    return std::optional<RunningOperatorTask>(
        RunningOperatorTask{(*row)->id, (*row)->conversation_id, (*row)->title});
  };
  co_return co_await off_io(app, std::move(read));
}

// What the prethink lane reads the message as; none when it is off, down or answers no label.
asio::awaitable<std::optional<MidRunRoute>> ask_mid_run_route(server::AppState& state,
                                                              const RunningOperatorTask& running,
                                                              const std::string& message) {
  if (!env::on(op::operator_env(state), "SIVO_PRETHINK")) co_return std::nullopt;
  if (!state.http_client || !state.lanes) co_return std::nullopt;
  server::AppState* app = &state;
  const json body = {{"prompt", mid_run_route_prompt(mid_run_busy_text(running.description), message)},
                     {"n_predict", 8},
                     {"temperature", 0.0},
                     {"stream", false}};
  const uint16_t port = prethink_lane_port(op::operator_env(state));
  std::function<std::optional<MidRunRoute>()> ask = [app, port, text = dump_json(body)] {
    // A lane that answers is used as it is; otherwise the node starts its own there (one start at
    // a time) and a start that never answers leaves no child behind.
    if (!probe_prethink_lane(*app->http_client, port)) {
      std::shared_ptr<lanes::LaneSupervisor> supervisor = app->lanes->supervisor.get();
      if (!supervisor || !supervisor->ensure_prethink_lane(port)) return std::optional<MidRunRoute>();
    }
    HttpRequest request = lanes::lane_post_request(&app->lanes->api_keys, port, lanes::kEngineCompletionPath,
                                                   text, std::chrono::seconds(4));
    auto answer = app->http_client->fetch_ok(std::move(request));
    if (!answer) return std::optional<MidRunRoute>();
    Result<json> parsed = parse_json(answer->body);
    if (!parsed || !parsed->is_object() || !parsed->value("content", json()).is_string())
      return std::optional<MidRunRoute>();
    return mid_run_route_of(parsed->at("content").get<std::string>());
  };
  co_return co_await off_io(app, std::move(ask));
}

asio::awaitable<std::optional<std::string>> word_reply(const OperatorHandoffIo& io, std::string system,
                                                       std::string user) {
  if (!io.write_reply) co_return std::nullopt;
  asio::awaitable<std::optional<std::string>> asking = io.write_reply(std::move(system), std::move(user));
  co_return co_await std::move(asking);
}

// The reply to a message that came while another run of the person works.
asio::awaitable<OperatorHandoffEnd> answer_while_running(server::AppState& state,
                                                         const OperatorHandoff& handoff,
                                                         const OperatorHandoffIo& io,
                                                         const RunningOperatorTask& running) {
  const std::string& message = handoff.message;
  asio::awaitable<std::optional<MidRunRoute>> routing = ask_mid_run_route(state, running, message);
  const std::optional<MidRunRoute> route = co_await std::move(routing);
  OperatorHandoffEnd end;
  server::AppState* app = &state;
  const int64_t account = handoff.account_id;
  const int64_t conversation = handoff.conversation_id;
  switch (mid_run_action(route, conversation, running)) {
    case MidRunAction::answer_status: {
      // The latest progress note tells where the run is up to, when it is this run's own.
      std::optional<std::string> note;
      std::optional<uint64_t> age;
      if (const std::optional<op::OperatorProgressNote> kept = op::operator_state(state).progress.latest();
          kept && kept->session_id == running.id) {
        const int64_t now = state.auth.now_seconds();
        note = kept->text;
        age = static_cast<uint64_t>(std::max<int64_t>(now - kept->written_unix, 0));
      }
      const std::string progress = mid_run_progress_line(note, age);
      asio::awaitable<std::optional<std::string>> asking =
          word_reply(io, mid_run_status_system(running.description, progress), message);
      const std::optional<std::string> answer = co_await std::move(asking);
      end.closing = mid_run_status_reply(answer, running.description, progress);
      break;
    }
    case MidRunAction::steer: {
      std::function<bool()> post = [app, account, conversation, message] {
        if (!app->database) return false;
        op::builder::post_steer_message(*app->database, app->auth.settings_locks, account, conversation,
                                      message);
        return true;
      };
      co_await off_io(app, std::move(post));
      asio::awaitable<std::optional<std::string>> asking =
          word_reply(io, mid_run_steer_system(message), message);
      const std::optional<std::string> answer = co_await std::move(asking);
      end.closing = mid_run_steer_reply(answer);
      break;
    }
    case MidRunAction::queue: {
      const uint64_t job = op::launch_operator_job(state, operator_task_of(message), "operator", "queued",
                                                   std::nullopt, account);
      op::kick_operator_job_pump(state);
      const std::string link = op::job_page_url(job);
      // The person is told what is running and where the new job stands in line, as a run that
      // waits for the device is.
      const std::string queued = op::describe_operator_queue_position(
          op::operator_queue_position(state, job), {mid_run_running_label(running.description)});
      asio::awaitable<std::optional<std::string>> asking =
          word_reply(io, mid_run_queue_system(running.description, link), message);
      const std::optional<std::string> answer = co_await std::move(asking);
      end.closing = mid_run_queue_reply(answer, queued, link);
      end.queued_job = job;
      ordered created;
      created["type"] = "job_created";
      created["job_id"] = job;
      created["pipeline"] = "operator";
      created["status"] = "queued";
      created["goal"] = message;
      created["rarerorid_url"] = link;
      co_await io.send(created);
      break;
    }
  }
  if (conversation >= 1) {
    std::function<bool()> store = [app, conversation, reply = end.closing] {
      return app->database &&
             db::append_chat_message_row(*app->database, conversation, "assistant", reply, std::nullopt)
                 .has_value();
    };
    end.stored_reply = co_await off_io(app, std::move(store));
  }
  co_return end;
}

// What the relay keeps of a run while it works.
struct RelayState {
  bool finishing = false;
  bool cancel_requested = false;
  bool socket_ended = false;
  std::optional<std::string> build_dir;
  std::optional<std::string> preview_url;
  std::vector<json> items;
  std::optional<json> required_artifacts;
  std::optional<LastToolStep> last_step;
  std::optional<std::string> next_message;
  // How the run ended when the live record says it ended elsewhere (a cancel through the routes,
  // a failure recorded by another path) while its task still worked.
  std::optional<op::OperatorResult> ended_elsewhere;
  std::chrono::steady_clock::time_point last_activity{};  // on the node's clock, from the relay's start
};

// The live record's outcome when it holds the run with a terminal status that this relay did not
// write; none while the run works.
std::optional<op::OperatorResult> ended_in_registry(server::AppState& state, const std::string& session) {
  return op::operator_jobs(state).live.read(
      [&](const std::optional<op::OperatorRecord>& slot) -> std::optional<op::OperatorResult> {
        if (!slot || slot->session_id != session || !op::is_terminal_run_status(slot->status))
          return std::nullopt;
        op::OperatorResult result = slot->outcome.value_or(op::OperatorResult{});
        result.status = slot->status;
        return result;
      });
}

void note_event(RelayState& relay, const json& event, const Clock& clock) {
  relay.last_activity = clock.steady_now();
  if (!event.is_object()) return;
  const std::string type = event.value("type", json()).is_string() ? event["type"].get<std::string>() : "";
  if (is_finishing_event_type(type)) relay.finishing = true;
  if (event.value("build_dir", json()).is_string()) relay.build_dir = event["build_dir"].get<std::string>();
  if (event.value("preview_url", json()).is_string())
    relay.preview_url = event["preview_url"].get<std::string>();
  if (!relay.preview_url && type == "op_preview" && event.value("live_url", json()).is_string())
    relay.preview_url = event["live_url"].get<std::string>();
  if (relay.items.size() < kResultItemsKept)
    if (std::optional<json> item = operator_event_to_result_item(event))
      relay.items.push_back(std::move(*item));
  if (std::optional<LastToolStep> step = tool_step_of_event(event)) relay.last_step = std::move(*step);
  if (type == "op_run_finished" && event.value("required_artifacts", json()).is_array() &&
      !event["required_artifacts"].empty())
    relay.required_artifacts = event["required_artifacts"];
}

// The client's frames while the run works: a cancel, a change for the running build, a message
// kept for after the run.
asio::awaitable<void> read_client_frames(server::AppState& state, const OperatorHandoff& handoff,
                                         const OperatorHandoffIo& io, RelayState& relay,
                                         const std::shared_ptr<CancelToken>& cancel,
                                         const std::string& session) {
  auto cancel_once = [&]() -> asio::awaitable<void> {
    if (relay.cancel_requested) co_return;
    relay.cancel_requested = true;
    op::raise_operator_job_cancel_flag(op::operator_runs(state), session);
    cancel->cancel();
    const ordered label = thinking_label("Cancelling Operator...");
    co_await io.send(label);
  };
  if (io.stop && io.stop->is_cancelled()) {
    asio::awaitable<void> cancelling = cancel_once();
    co_await std::move(cancelling);
  }
  // A client that left does not stop the run: it goes on, and its events are still stored.
  if (!relay.socket_ended && io.client_gone && io.client_gone->load()) {
    relay.socket_ended = true;
    log::err(fmt::format("[Operator] client socket ended mid-run for conversation {} (stream closed)",
                         handoff.conversation_id));
  }
  if (!io.take_frame) co_return;
  while (std::optional<std::string> text = io.take_frame()) {
    if (text->size() > kControlFrameLimit) {
      ordered error;
      error["type"] = "error";
      error["content"] = "WebSocket control message too large";
      co_await io.send(error);
      continue;
    }
    Result<json> parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) continue;
    const json& frame = *parsed;
    const std::string type = frame.value("type", json()).is_string() ? frame["type"].get<std::string>() : "";
    if (type == "op_cancel") {
      asio::awaitable<void> cancelling = cancel_once();
      co_await std::move(cancelling);
      continue;
    }
    if (type == "view") {
      const auto cid = frame.find("cid");
      const int64_t viewed = cid != frame.end() && cid->is_number_integer() ? cid->get<int64_t>() : 0;
      if (io.session)
        io.session->viewed_conversation_id = co_await viewable_conversation(*io.session, viewed);
      continue;
    }
    // A provider sentence's key leaves the message here too, before it is queued, steered or kept.
    const std::string words =
        frame.value("text", json()).is_string()
            ? op::operator_state(state).held_provider_keys.take_key_out(
                  handoff.account_id, std::string(text::trim(frame["text"].get<std::string>())))
            : "";
    if (words.empty()) {
      log::err("[Operator] ignored a text-less socket frame during the run: " +
               (type.empty() ? "message" : type));
      continue;
    }
    const int64_t conversation = handoff.conversation_id;
    if (relay.finishing) {
      relay.next_message = words;
      log::err(
          fmt::format("[Operator] message during the finish of conv {} kept as the next turn", conversation));
      const ordered label = thinking_label("Got it - I'll take that next, as soon as this run finishes.");
      co_await io.send(label);
      continue;
    }
    if (conversation < 1) {
      const ordered label =
          thinking_label("Operator is still working. Use Cancel to stop it before sending a new task.");
      co_await io.send(label);
      continue;
    }
    server::AppState* app = &state;
    std::function<bool()> steer = [app, account = handoff.account_id, conversation, words] {
      if (!app->database) return false;
      op::builder::post_steer_message(*app->database, app->auth.settings_locks, account, conversation, words);
      (void)db::append_chat_message_row(*app->database, conversation, "user", words, std::nullopt);
      return true;
    };
    co_await off_io(app, std::move(steer));
    log::err(fmt::format("[Operator] mid-run steer queued for conv {}: {}", conversation,
                         text::utf8_prefix_chars(words, 80)));
    const ordered label = thinking_label(
        fmt::format("\U0001F4E8 Got it \u2014 folding your update into the current build: \u201c{}\u201d",
                    text::utf8_prefix_chars(words, 90)));
    co_await io.send(label);
  }
}

// The lesson a finished run leaves, as a global memory entry of the account.
void leave_lesson(server::AppState& state, int64_t account_id, const std::string& task,
                  const op::OperatorResult& result) {
  if (!state.database) return;
  const std::optional<RunLesson> lesson =
      run_lesson(task, result.status, result.files_changed, result.summary);
  if (!lesson) return;
  RequestContext ctx;
  ctx.account_id = account_id;
  const db::MemoryAccess memory{.db = *state.database, .ctx = &ctx, .clock = state.auth.clock};
  (void)db::upsert_global_memory(memory, account_id, lesson->name, lesson->text, lesson->kind, false);
}

}  // namespace

std::optional<std::string> claim_chat_run_record(server::AppState& state, const std::string& session,
                                                 const std::string& task, int64_t conversation_id,
                                                 int64_t account_id, bool replaceable) {
  op::OperatorRecord record{.job_id = std::nullopt,
                            .session_id = session,
                            .task = task,
                            .status = "running",
                            .outcome = std::nullopt,
                            .conversation_id = conversation_id,
                            .replaceable = replaceable,
                            .account_id = account_id};
  return op::claim_operator_record(op::operator_jobs(state), op::operator_runs(state), std::move(record),
                                   !replaceable);
}

void close_chat_run_record(server::AppState& state, const std::string& session, const op::OperatorResult& result) {
  op::operator_jobs(state).live.write([&](std::optional<op::OperatorRecord>& slot) {
    if (!slot || slot->session_id != session) return;
    slot->status = op::terminal_status_or_error(result.status);
    slot->outcome = result;
  });
  op::kick_operator_job_pump(state);
}

std::string operator_task_of(std::string_view message) {
  if (message.starts_with("/op ")) return std::string(message.substr(4));
  if (message.starts_with("/operator ")) return std::string(message.substr(10));
  // A role word ("/tester ") names who does the work, not what the work is.
  if (role_prefix(message)) return std::string(message.substr(message.find(' ') + 1));
  return std::string(message);
}

std::string operator_role_of(std::string_view message) { return role_prefix(message).value_or("operator"); }

std::chrono::milliseconds operator_heartbeat_window(server::AppState& state) {
  return env::seconds(op::operator_env(state), "SIVO_OPERATOR_HEARTBEAT_SECS");
}

namespace {

// The frame's options; the context mode falls back on the stored operator agent's.
asio::awaitable<OperatorDispatchOptions> read_dispatch_options(server::AppState& state, int64_t account_id,
                                                               const json& frame) {
  server::AppState* app = &state;
  std::function<std::optional<std::string>()> read_mode = [app, account_id] {
    if (!app->database) return std::optional<std::string>();
    RequestContext ctx;
    ctx.account_id = account_id;
    const context::ContextSettings stored =
        op::stored_operator_agent_context_settings(*app->database, &ctx, *app->auth.clock);
    return stored_operator_context_mode(stored.context_mode, stored.context_window_override);
  };
  const std::optional<std::string> stored_mode = co_await off_io(app, std::move(read_mode));
  co_return operator_dispatch_options(frame, stored_mode);
}

// The operator's runs size their compaction budget by the mode this dispatch names.
void publish_dispatch_context_mode(server::AppState& state, const OperatorDispatchOptions& options) {
  const OperatorContextMode mode = parse_operator_context_mode(options.context_mode);
  op::kernel::publish_chat_context_mode(op::operator_state(state).context_mode,
                                        mode.mode == 1   ? op::kernel::CompactionContextMode::maximum
                                        : mode.mode == 2 ? op::kernel::CompactionContextMode::manual
                                                         : op::kernel::CompactionContextMode::automatic,
                                        mode.tokens);
}

// The run's rows, the thinking level it asked for, an empty steer queue, the task told what the
// conversation settled, and the folder a follow-up continues in.
struct PreparedRun {
  std::string task;
  std::optional<std::string> project_dir;
};

// The run's session row, then the start event the page is sent as the session's first stored event
// (the store masks secrets); a failure of either is logged and the run goes on.
void record_run_start(db::Database& database, const std::string& device_id, int64_t conversation_id,
                      const std::string& session, const std::string& title, const std::string& started) {
  if (auto made = db::create_operator_session(database, session, conversation_id, title, device_id); !made)
    log::err(fmt::format("[Operator] Failed to create session for conversation {}: {}", conversation_id,
                         made.error().message));
  Result<json> event = parse_json(started);
  const Status saved = event ? db::save_operator_event(database, conversation_id, session, *event)
                             : Status(fail(event.error().message));
  if (!saved)
    log::err(fmt::format("[Operator] Failed to save start event for conversation {}: {}", conversation_id,
                         saved.error().message));
}

PreparedRun prepare_run_rows(server::AppState& app, int64_t account_id, int64_t conversation_id,
                             const std::string& task, const std::string& session,
                             const OperatorDispatchOptions& options, const std::string& title,
                             const std::string& started) {
  PreparedRun out{task, options.project_dir};
  if (!app.database) return out;
  db::Database& database = *app.database;
  if (conversation_id >= 1) record_run_start(database, app.device_id, conversation_id, session, title, started);
  if (options.thinking_level)
    (void)db::upsert_setting(database, nullptr, account_id, "operator_thinking_level", *options.thinking_level);
  if (conversation_id < 1) return out;
  (void)op::builder::take_steer_queue(database, app.auth.settings_locks, account_id, conversation_id);
  out.task = op::enrich_operator_task_with_conversation(database, account_id, true, conversation_id, task);
  if (!out.project_dir) {
    const std::optional<std::string> last =
        db::get_setting(database, nullptr, account_id, last_build_key(conversation_id));
    std::error_code ec;
    if (last && !text::trim(*last).empty() && fs::is_directory(*last, ec)) {
      out.project_dir = *last;
      log::err("[Operator] follow-up continues in previous build dir: " + *last);
    }
  }
  return out;
}

// One hand-off of a turn to a run of its own, in its stages: the claim of the live record, the
// run's start, the relay while it works, how it ended, what it leaves for later runs, and the
// closing line with its card.
class OperatorHandoffRun {
 public:
  OperatorHandoffRun(server::AppState& state, OperatorHandoff& handoff, const OperatorHandoffIo& io,
                     OperatorDispatchOptions options)
      : state_(state),
        handoff_(handoff),
        io_(io),
        task_(operator_task_of(handoff.message)),
        account_id_(handoff.account_id),
        conversation_id_(handoff.conversation_id),
        options_(std::move(options)),
        lane_(state.lanes ? state.lanes->ports.operator_lane : 0) {
    relay_->last_activity = state.auth.clock->steady_now();
    if (const std::string role = operator_role_of(handoff.message); role != "operator")
      log::err(fmt::format("[chat] routing via side-agent role={} task={}", role, task_));
  }

  asio::awaitable<OperatorHandoffEnd> run() {
    const bool claimed = co_await claim_run();
    if (!claimed) co_return end_;
    const bool started = co_await start_run();
    if (!started) co_return end_;
    co_await relay_run();
    co_await settle_outcome();
    co_await keep_for_later_runs();
    if (!finalized_elsewhere_ && state_.database) {
      co_await close_with_stored_result();
    } else if (finalized_elsewhere_) {
      co_await close_from_record();
    }
    release_live_record();
    co_return end_;
  }

 private:
  // The dispatch status, then the live record claimed for this run; false when the client is gone
  // or another run holds the record (the turn then ends with the busy error).
  asio::awaitable<bool> claim_run() {
    ordered dispatching;
    dispatching["type"] = "response_status";
    dispatching["content"] = "Handing this to Operator.";
    dispatching["operator_dispatch"] = true;
    if (!co_await io_.send(dispatching)) co_return false;
    session_ = server::auth::uuid_v4();
    if (std::optional<std::string> holder =
            claim_chat_run_record(state_, session_, task_, conversation_id_, account_id_, false)) {
      ordered busy;
      busy["type"] = "op_error";
      busy["error"] = fmt::format(
          "Another Operator task is already running (id {}). Send your message again when it finishes, or "
          "cancel it "
          "first.",
          *holder);
      busy["status"] = "busy";
      co_await io_.send(busy);
      end_.closing = busy["error"].get<std::string>();
      co_return false;
    }
    closing_.emplace(state_, account_id_, session_, conversation_id_);
    if (handoff_.on_run_started) handoff_.on_run_started();
    co_return true;
  }

  // The run's rows, then "op_run_started" and the live panel; false when the client is gone.
  asio::awaitable<bool> start_run() {
    title_ = op::derive_operator_task_title(task_);
    ordered started;
    started["type"] = "op_run_started";
    started["session_id"] = session_;
    started["operator_tab_id"] = options_.tab_id;
    started["access"] = options_.access;
    started["gpu"] = options_.gpu;
    started["context_mode"] = options_.context_mode;
    started["llama_port"] = lane_;
    started["title"] = title_;
    started["full_task"] = task_;
    started["device_id"] = state_.device_id;
    server::AppState* app = &state_;
    std::function<PreparedRun()> prepare = [app, account_id = account_id_, conversation_id = conversation_id_,
                                            task = task_, session = session_, options = options_, title = title_,
                                            event = started.dump()] {
      return prepare_run_rows(*app, account_id, conversation_id, task, session, options, title, event);
    };
    prepared_ = co_await off_io(app, std::move(prepare));
    if (!co_await io_.send(started)) co_return false;
    ordered panel;
    panel["type"] = "action";
    panel["action"] = ordered{{"type", "context_panel"},
                              {"title", "Operator \u2014 live"},
                              {"meta", title_},
                              {"live_operator", ordered{{"session_id", session_}, {"title", title_}}}};
    co_await io_.send(panel);
    co_return true;
  }

  // The relay: every event as it is stored, with the run's session and tab; the client's frames
  // and the heartbeat between the polls.
  asio::awaitable<void> relay_run() {
    // Every stored event goes to the client with the run's session and tab; the client's frames
    // are read between the polls.
    class Watcher final : public op::RunWatcher {
     public:
      Watcher(OperatorHandoffRun& self, OperatorEventSend send, std::string tab)
          : self_(self), send_(std::move(send)), tab_(std::move(tab)) {}
      asio::awaitable<void> relay(const json& event) override {
        note_event(*self_.relay_, event, *self_.state_.auth.clock);
        json shown = event;
        if (shown.is_object()) {
          if (!shown.contains("session_id")) shown["session_id"] = self_.session_;
          if (!shown.contains("operator_tab_id")) shown["operator_tab_id"] = tab_;
        }
        const ordered relayed = as_ordered(shown);
        co_await send_(relayed);
      }
      asio::awaitable<void> between_polls() override { co_await self_.between_polls(); }

     private:
      OperatorHandoffRun& self_;
      OperatorEventSend send_;
      std::string tab_;
    } watcher(*this, io_.send, options_.tab_id);
    op::ObservedRun run{.account_id = account_id_,
                        .task = prepared_.task,
                        .session_id = session_,
                        .conversation_id = conversation_id_,
                        .job_id = std::nullopt,
                        .model = std::nullopt,
                        .gpu = options_.gpu,
                        .tab_id = options_.tab_id,
                        .project_dir = prepared_.project_dir,
                        .time_limit = std::chrono::seconds(0),
                        .cancel = cancel_,
                        .watcher = &watcher};
    // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice.
    asio::awaitable<op::ObservedOutcome> observing = op::run_observed_operator(state_, run);
    op::ObservedOutcome observed = co_await std::move(observing);
    result_ = observed.result;
  }

  asio::awaitable<void> between_polls() {
    RelayState& relay = *relay_;
    // A run the live record says has ended elsewhere is over for the relay too: its flag is
    // raised, and the record's outcome closes the turn.
    if (!relay.ended_elsewhere)
      if (std::optional<op::OperatorResult> ended = ended_in_registry(state_, session_)) {
        relay.ended_elsewhere = std::move(ended);
        relay.cancel_requested = true;
        cancel_->cancel();
        co_return;
      }
    asio::awaitable<void> reading = read_client_frames(state_, handoff_, io_, relay, cancel_, session_);
    co_await std::move(reading);
    const auto now = state_.auth.clock->steady_now();
    if (now - relay.last_activity >= io_.heartbeat) {
      relay.last_activity = now;
      const ordered label = thinking_label("Operator is still running...");
      co_await io_.send(label);
    }
  }

  // How the run ended. A run closed elsewhere (a cancel through the routes, a failure another path
  // recorded) is closed everywhere already; the client still hears how it ended, from the record.
  asio::awaitable<void> settle_outcome() {
    RelayState& relay = *relay_;
    if (!relay.ended_elsewhere) relay.ended_elsewhere = ended_in_registry(state_, session_);
    finalized_elsewhere_ = relay.ended_elsewhere.has_value();
    const bool ended_cancelled = finalized_elsewhere_
                                     ? op::canonical_job_status(relay.ended_elsewhere->status) == "cancelled"
                                     : relay.cancel_requested;
    if (finalized_elsewhere_ && !ended_cancelled) {
      result_ = *relay.ended_elsewhere;
    } else if (ended_cancelled) {
      server::AppState* app = &state_;
      std::function<uint32_t()> count = [app, conversation_id = conversation_id_, session = session_] {
        return op::latest_operator_iteration(*app, conversation_id, session);
      };
      const uint32_t latest = co_await off_io(app, std::move(count));
      result_ = op::OperatorResult{.summary = "",
                                   .files_changed = {},
                                   .iterations = std::max(result_.iterations, latest),
                                   .status = "cancelled",
                                   .verdict = std::nullopt};
    }
    status_ = op::canonical_job_status(result_.status);
    if (finalized_elsewhere_) {
      const json finished = emit_operator_run_finished(session_, status_, result_.summary, result_.iterations);
      co_await io_.send(as_ordered(finished));
      if (io_.mirror) io_.mirror(finished);
    }
  }

  // The folder a follow-up continues in, and the lesson for later runs.
  asio::awaitable<void> keep_for_later_runs() {
    server::AppState* app = &state_;
    std::function<bool()> keep = [app, account_id = account_id_, conversation_id = conversation_id_,
                                  status = status_, relay = relay_, prepared = prepared_, task = task_,
                                  result = result_] {
      if (!app->database) return false;
      if (conversation_id >= 1 && keeps_build_folder(status)) {
        std::optional<std::string> folder = relay->build_dir;
        std::error_code ec;
        if (!folder && prepared.project_dir && fs::exists(*prepared.project_dir, ec))
          folder = prepared.project_dir;
        if (folder)
          (void)db::upsert_setting(*app->database, nullptr, account_id, last_build_key(conversation_id),
                                   *folder);
      }
      leave_lesson(*app, account_id, task, result);
      return true;
    };
    co_await off_io(app, std::move(keep));
    // With the librarian on, its filing pass picks the lesson (and what else the run saved) up.
    if (server::librarian_enabled(op::operator_env(state_))) ask_for_memory_filing(state_, account_id_);
  }

  // The run's closing line and card, stored in the conversation and sent.
  asio::awaitable<void> close_with_stored_result() {
    const RelayState& relay = *relay_;
    auto report = [&] {
      return op::job_final_report(*op::operator_services(state_), result_, account_id_, task_);
    };
    const std::optional<json> final_report = co_await server::run_blocking_work(state_, report);
    auto composing = op::compose_operator_finish_line(
        op::node_finish_line_ask(state_), op::promote_verified_code_task(result_), relay.items, task_);
    std::string line = co_await std::move(composing);
    const bool nothing_usable = result_.files_changed.empty() && relay.items.empty() && status_ != "done";
    if (nothing_usable && relay.last_step) line = with_last_step(std::move(line), *relay.last_step);
    op::ClosingExtras extras{.evidence = relay.items, .log_write_failures = true};
    // The pictures of an owner's run are shown from the node's uploads, which /api/uploads/ serves;
    // another account's are not copied where every caller could read them.
    if (account_id_ == kOwnerAccountId)
      extras.pictures =
          op::ResultPictures{.uploads = uploads_dir(media_folder_roots(op::operator_env(state_))),
                             .clock = state_.auth.clock};
    if (relay.required_artifacts) extras.card_members["required_artifacts"] = *relay.required_artifacts;
    if (relay.preview_url) extras.card_members["preview_url"] = *relay.preview_url;
    extras.event_members = json{{"operator_tab_id", options_.tab_id},
                                {"access", options_.access},
                                {"gpu", options_.gpu},
                                {"context_mode", options_.context_mode},
                                {"llama_port", lane_}};
    if (relay.required_artifacts) extras.event_members["required_artifacts"] = *relay.required_artifacts;
    auto close = [&] {
      return op::emit_operator_result(*state_.database, conversation_id_, session_, result_, kSource,
                                      std::nullopt, final_report, line, extras);
    };
    const std::optional<json> finished = co_await server::run_blocking_work(state_, close);
    if (status_ == "error" || status_ == "failed")
      note_operator_failure(state_, "an Operator run ended with an error: " + line,
                            state_.auth.clock->steady_now());
    if (finished) {
      end_.closing = finished->value("summary", "");
      end_.result = finished->value("result", json());
      end_.stored_reply = true;
      const ordered shown = as_ordered(*finished);
      co_await io_.send(shown);
    } else {
      // A run without a conversation keeps no records; the client still hears how it ended.
      end_.closing = line;
      const ordered shown = as_ordered(emit_operator_run_finished(session_, status_, line, result_.iterations));
      co_await io_.send(shown);
    }
  }

  // Closed elsewhere: nothing more is stored, but the turn still ends with its closing line and
  // card, worded from the record's outcome.
  asio::awaitable<void> close_from_record() {
    const RelayState& relay = *relay_;
    auto composing = op::compose_operator_finish_line(
        op::node_finish_line_ask(state_), op::promote_verified_code_task(result_), relay.items, task_);
    end_.closing = co_await std::move(composing);
    json payload = op::build_operator_result_payload(result_, relay.items, false, 0);
    if (payload.is_object()) {
      payload["summary"] = end_.closing;
      if (relay.required_artifacts) payload["required_artifacts"] = *relay.required_artifacts;
      if (relay.preview_url) payload["preview_url"] = *relay.preview_url;
    }
    end_.result = std::move(payload);
  }

  // The live record takes the run's end; the pump may start what waited; the turn's end carries
  // the built page's panel and a message kept for after the run.
  void release_live_record() {
    close_chat_run_record(state_, session_, result_);
    closing_->closed = true;
    end_.panel_offer = built_page_panel_offer(relay_->preview_url, status_, result_.files_changed);
    end_.next_message = relay_->next_message;
  }

  server::AppState& state_;
  OperatorHandoff& handoff_;
  const OperatorHandoffIo& io_;
  const std::string task_;
  const int64_t account_id_;
  const int64_t conversation_id_;
  const OperatorDispatchOptions options_;
  const uint16_t lane_;
  std::string session_;
  std::string title_;
  PreparedRun prepared_;
  std::shared_ptr<RelayState> relay_ = std::make_shared<RelayState>();
  std::shared_ptr<CancelToken> cancel_ = std::make_shared<CancelToken>();
  op::OperatorResult result_;
  std::string status_;
  bool finalized_elsewhere_ = false;
  // Held from the claim on: a hand-off that ends before its run closed cancels and closes it.
  std::optional<HandoffClosing> closing_;
  OperatorHandoffEnd end_;
};

}  // namespace

asio::awaitable<OperatorHandoffEnd> hand_turn_to_operator(server::AppState& state, OperatorHandoff handoff,
                                                          OperatorHandoffIo io) {
  // A run of the person's that still works takes the message as a question, a change or new work.
  std::optional<RunningOperatorTask> running = running_task_of(state, handoff.account_id);
  if (!running) running = co_await device_running_task(state, handoff.account_id);
  if (running) {
    asio::awaitable<OperatorHandoffEnd> answering = answer_while_running(state, handoff, io, *running);
    co_return co_await std::move(answering);
  }
  asio::awaitable<OperatorDispatchOptions> reading =
      read_dispatch_options(state, handoff.account_id, handoff.frame);
  OperatorDispatchOptions options = co_await std::move(reading);
  publish_dispatch_context_mode(state, options);
  OperatorHandoffRun run(state, handoff, io, std::move(options));
  asio::awaitable<OperatorHandoffEnd> running_it = run.run();
  co_return co_await std::move(running_it);
}

}  // namespace sivo::chat
