#include "api/operator/routes.h"

#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/operator/job_status_view.h"
#include "api/operator/remote_session_routes.h"
#include "api/operator/safety_routes.h"
#include "api/operator/self_extension_routes.h"
#include "api/operator/self_fix_routes.h"
#include "api/operator/self_update_routes.h"
#include "api/operator/session_routes.h"
#include "api/operator/settings_routes.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "http/query_params.h"
#include "operator/door/jobs.h"
#include "operator/door/run.h"
#include "operator/door/tools.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace op = sivo::operator_;
using boost::asio::awaitable;
using nlohmann::json;

std::optional<std::string> text_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> trimmed_field(const json& body, const char* key) {
  std::optional<std::string> value = text_field(body, key);
  if (!value) return std::nullopt;
  std::string trimmed(text::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The row's access rule (the router's) keeps it the owner's: anyone else has the shared 401.
awaitable<http::Response> post_operator(http::Request& request, server::AppState& state) {
  // A person asking for operator work is active, whatever becomes of the request.
  state.activity.note_user_activity(unix_seconds(state.auth.clock->system_now()));
  auto parsed = common::object_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const int64_t account = request.context.account_id;

  // A provider sentence's key never reaches the job's row, its events, its status or the log: it
  // waits for the run that adds the provider, which stores it sealed.
  const std::string task =
      op::operator_state(state).held_provider_keys.take_key_out(account, text_field(body, "task").value_or(""));
  const bool auto_accept =
      !(body.contains("auto_accept") && body["auto_accept"].is_boolean() && !body["auto_accept"].get<bool>());
  if (state.database) {
    auto save = [&state, auto_accept] {
      return db::upsert_setting(*state.database, nullptr, kOwnerAccountId, "operator_auto_approve",
                                auto_accept ? "1" : "0")
          .has_value();
    };
    co_await server::run_blocking_work(state, save);
  }
  if (task.empty()) co_return common::json_answer(200, json{{"error", "task is required"}});

  const std::optional<std::string> model = text_field(body, "model");
  const std::optional<std::string> session = trimmed_field(body, "session_id");
  if (!session || *session == "default") {
    const uint64_t job = op::launch_operator_job(state, task, "operator", "queued", model, account);
    const uint64_t position = op::operator_queue_position(state, job);
    op::kick_operator_job_pump(state);
    co_return common::json_answer(200, json{{"job_id", job},
                                            {"queue_position", position},
                                            {"status", "queued"},
                                            {"rarerorid_url", op::job_page_url(job)}});
  }
  std::optional<int64_t> conversation;
  if (auto it = body.find("conversation_id");
      it != body.end() && it->is_number_integer() && it->get<int64_t>() >= 1)
    conversation = it->get<int64_t>();
  op::NamedSessionStart start{.session_id = *session,
                              .task = task,
                              .model = model,
                              .gpu = text_field(body, "gpu"),
                              .project_dir = trimmed_field(body, "project_dir"),
                              .conversation_id = conversation,
                              .account_id = account};
  const op::SessionAnswer started = co_await op::start_named_operator_session(state, std::move(start));
  co_return common::json_answer(started.status, started.body);
}

awaitable<http::Response> get_status(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request))
    co_return common::json_answer(200, json{{"error", std::string(server::auth::kAuthRequiredMessage)}});
  const int64_t account = request.context.account_id;
  const http::QueryParams params(request.query);
  std::optional<std::string> job = params.get("job");
  if (!job) job = params.get("job_id");
  if (job && !text::trim(*job).empty()) {
    auto view = [&state, account, wanted = std::string(text::trim(*job))] {
      return operator_job_status_view(state, account, wanted);
    };
    const StatusView found = co_await server::run_blocking_work(state, view);
    co_return common::json_answer(found.status, found.body);
  }
  std::optional<std::string> session = params.get("session_id");
  if (!session) session = params.get("operator_session_id");
  const std::string wanted = session ? std::string(text::trim(*session)) : std::string();
  auto view = [&state, account, wanted] {
    op::follow_operator_job(state);
    return operator_session_status_view(state, account, wanted);
  };
  const StatusView found = co_await server::run_blocking_work(state, view);
  co_return common::json_answer(found.status, found.body);
}

awaitable<http::Response> cancel_session(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  auto cancel = [&state, account = request.context.account_id, id] {
    op::follow_operator_job(state);
    return op::cancel_named_operator_session(state, account, id);
  };
  // Every outcome of this route is an answer of its own, not a refusal: the body says which.
  const op::SessionAnswer done = co_await server::run_blocking_work(state, cancel);
  co_return common::json_answer(200, done.body);
}

awaitable<http::Response> post_approval(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request))
    co_return common::json_answer(200, json{{"error", std::string(server::auth::kAuthRequiredMessage)}});
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string id(text::trim(body.is_object() ? text_field(body, "request_id").value_or("") : ""));
  if (id.empty())
    co_return common::json_answer(200, json{{"ok", false}, {"error", "request_id is required"}});
  std::string decision;
  if (body.contains("decision") && body["decision"].is_string())
    decision = std::string(text::trim(body["decision"].get<std::string>()));
  else
    decision = body.value("approved", json()) == json(true) ? "allow_once" : "deny";
  const std::string value = approval_value(decision);
  const int64_t account = request.context.account_id;
  auto store = [&state, account, id, decision] {
    if (state.database) record_operator_approval(*state.database, account, id, decision);
    return true;
  };
  co_await server::run_blocking_work(state, store);
  // The held call's wait wakes at once and reads its answer.
  op::operator_state(state).consent_wakeups.notify();
  co_return common::json_answer(
      200, json{{"ok", true}, {"request_id", id}, {"decision", decision}, {"value", value}});
}

awaitable<http::Response> post_message(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!body.is_object())
    co_return common::json_answer(200, json{{"ok", false}, {"error", "message is required"}});
  const char* message_key = body.contains("message") ? "message" : "text";
  const std::string message(text::trim(text_field(body, message_key).value_or("")));
  if (message.empty())
    co_return common::json_answer(200, json{{"ok", false}, {"error", "message is required"}});
  std::optional<std::string> target;
  for (const char* key : {"session_id", "task_id", "operator_session_id"}) {
    if (!body.contains(key)) continue;
    target = trimmed_field(body, key);
    break;
  }
  // A run knows itself by its task id: a message addressed by the name of the person's session goes
  // to that session's run, or it would wait in the inbox for a run that never asks for it.
  if (target) {
    const int64_t account = request.context.account_id;
    op::operator_jobs(state).book.read([&](const op::SessionBook& book) {
      const auto named = book.sessions.find(*target);
      if (named != book.sessions.end() && named->second.account_id == account && !named->second.task_id.empty())
        target = named->second.task_id;
    });
  }
  op::OperatorInboxEntry entry{message, target,
                               static_cast<uint64_t>(unix_millis(state.auth.clock->system_now())),
                               request.context.account_id};
  auto store = [&state, entry] {
    return state.database ? op::append_operator_inbox_entry(*state.database, state.auth.settings_locks, entry)
                          : size_t{0};
  };
  const size_t queued = co_await server::run_blocking_work(state, store);
  const bool running = op::operator_jobs(state).live.read(
      [](const std::optional<op::OperatorRecord>& r) { return r && !op::is_terminal_run_status(r->status); });
  const char* note = target    ? "Sent to that run only; it will adapt on its next step."
                     : running ? "Sent to the active operator; it will adapt on its next step."
                               : "Queued; the operator will pick it up on its next run.";
  co_return common::json_answer(200, json{{"ok", true},
                                          {"queued", queued},
                                          {"session_id", target ? json(*target) : json(nullptr)},
                                          {"operator_running", running},
                                          {"note", note}});
}

// The account's current operator work: its live default run, else its named session with the
// smallest id that has not ended; null when there is none.
json would_have_cancelled(server::AppState& state, int64_t account) {
  const auto live = op::operator_jobs(state).live.snapshot();
  if (live && live->account_id == account && !op::is_terminal_run_status(live->status))
    return json{{"session_id", "default"}, {"task_id", live->session_id}};
  const op::SessionBook book = op::operator_jobs(state).book.snapshot();
  for (const auto& [key, entry] : book.sessions)
    if (entry.account_id == account && !op::is_terminal_run_status(entry.status))
      return json{{"session_id", key}, {"task_id", entry.task_id}};
  return nullptr;
}

// The orphan clean-up of a bare stop with nothing in memory: this device's running or queued
// session rows of the account are interrupted, each with a closing event in its conversation.
std::pair<int, json> interrupt_orphaned_sessions(server::AppState& state, int64_t account) {
  if (!state.database) return {200, json{{"ok", false}, {"reason", "no active operator run"}}};
  auto rows = db::interrupt_running_operator_sessions_for_device(*state.database, state.device_id,
                                                                 "Operator cancelled by the user.", account);
  if (!rows) return {200, json{{"ok", false}, {"reason", "cancel cleanup failed: " + rows.error().message}}};
  if (rows->empty()) return {200, json{{"ok", false}, {"reason", "no active operator run"}}};
  json ids = json::array();
  for (const auto& row : *rows) {
    ids.push_back(row.id);
    if (row.conversation_id < 1) continue;
    const json closing = {
        {"type", "op_run_finished"},
        {"finalized", true},
        {"session_id", row.id},
        {"status", "interrupted"},
        {"summary",
         "Operator runtime was no longer active; its orphaned session was interrupted during "
         "cancel cleanup."}};
    (void)db::save_operator_event(*state.database, row.conversation_id, row.id, closing);
  }
  return {200, json{{"ok", true},
                    {"status", "interrupted"},
                    {"task_ids", ids},
                    {"sessions_interrupted", rows->size()}}};
}

// The owner's general stop: an expected task, a named session, or whatever operator work of the
// account is current; with nothing in memory, the account's orphaned session rows of this device.
awaitable<http::Response> post_cancel(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  const http::QueryParams params(request.query);
  std::optional<std::string> session = params.get("session_id");
  if (session) session = std::string(text::trim(*session));
  std::optional<std::string> expected = params.get("expected_task_id");
  std::optional<std::string> job = params.get("job");
  if (!job) job = params.get("job_id");
  if (job) job = std::string(text::trim(*job));
  auto cancel = [&state, account, session, expected, job]() -> std::pair<int, json> {
    op::follow_operator_job(state);
    if (job && !job->empty()) {
      const std::optional<int64_t> id = http::parse_int64(*job);
      const std::optional<db::SwarmJob> found =
          id && *id >= 0 ? op::find_job(state, static_cast<uint64_t>(*id)) : std::nullopt;
      const bool active = found && op::operator_job_account(*found) == account &&
                          (found->status == "running" || found->status == "queued");
      if (!active)
        return {409,
                json{{"ok", false},
                     {"status", "job_not_active"},
                     {"job", *job},
                     {"reason", "that job is not the running/queued operator work; nothing was cancelled"},
                     {"would_have_cancelled", would_have_cancelled(state, account)}}};
      // A queued job has no run yet: it is closed before the pump takes it.
      if (found->status == "queued" &&
          op::cancel_queued_operator_job(state, account, static_cast<uint64_t>(*id)))
        return {200, json{{"ok", true}, {"job_id", *id}, {"status", "cancelled"}}};
    }
    if (expected) {
      const std::string wanted(text::trim(*expected));
      if (wanted.empty())
        return {400, json{{"ok", false},
                          {"status", "invalid_request"},
                          {"reason", "expected_task_id must not be empty"}}};
      const auto live = op::operator_jobs(state).live.snapshot();
      if (live && live->account_id == account && live->session_id == wanted &&
          !op::is_terminal_run_status(live->status)) {
        const std::optional<json> stopped = op::cancel_operator_job(state, account, wanted, 0, true);
        if (stopped && stopped->value("session_id", std::string()) == wanted)
          return {
              200,
              json{{"ok", true}, {"session_id", "default"}, {"task_id", wanted}, {"status", "cancelled"}}};
      }
      const op::SessionBook book = op::operator_jobs(state).book.snapshot();
      std::vector<std::string> running;
      std::optional<std::string> first_named;
      for (const auto& [key, entry] : book.sessions) {
        if (entry.account_id != account || op::is_terminal_run_status(entry.status)) continue;
        if (!first_named) first_named = entry.task_id;
        if (entry.task_id == wanted) running.push_back(key);
      }
      if (running.size() == 1) {
        const op::SessionAnswer done =
            op::cancel_named_operator_session(state, account, running.front(), wanted);
        if (done.status == 200) return {200, done.body};
      }
      const bool own_live = live && live->account_id == account;
      return {
          200,
          json{{"ok", false},
               {"session_id", "default"},
               {"expected_task_id", wanted},
               {"current_task_id", own_live ? json(live->session_id) : json(nullptr)},
               {"current_named_task_id", first_named ? json(*first_named) : json(nullptr)},
               {"current_status", own_live ? json(op::canonical_job_status(live->status)) : json(nullptr)},
               {"status", "changed"},
               {"reason",
                "the expected legacy operator task is no longer current; no cancellation was sent"}}};
    }
    if (session && !session->empty()) {
      const op::SessionBook book = op::operator_jobs(state).book.snapshot();
      const auto it = book.sessions.find(*session);
      const bool running = it != book.sessions.end() && it->second.account_id == account &&
                           !op::is_terminal_run_status(it->second.status);
      if (running) {
        const op::SessionAnswer done =
            op::cancel_named_operator_session(state, account, *session, it->second.task_id);
        if (done.status == 200) return {200, done.body};
        return {
            409,
            json{{"ok", false},
                 {"session_id", *session},
                 {"task_id", it->second.task_id},
                 {"status", "changed"},
                 {"reason",
                  "that operator session ended before the cancellation was sent; nothing was cancelled"}}};
      }
      return {409, json{{"ok", false},
                        {"session_id", *session},
                        {"status", "session_not_active"},
                        {"reason", "that operator session is not running; nothing was cancelled"},
                        {"would_have_cancelled", would_have_cancelled(state, account)}}};
    }
    const json current = would_have_cancelled(state, account);
    if (current.is_null()) return interrupt_orphaned_sessions(state, account);
    const std::string current_session = current["session_id"].get<std::string>();
    const std::string current_task = current["task_id"].get<std::string>();
    const json changed = {
        {"ok", false},
        {"session_id", current_session},
        {"task_id", current_task},
        {"status", "changed"},
        {"reason", "the advertised operator session changed before cancellation; refresh status and retry"}};
    if (current_session == "default") {
      const std::optional<json> stopped = op::cancel_operator_job(state, account, current_task, 0, true);
      if (stopped && stopped->value("session_id", std::string()) == current_task)
        return {
            200,
            json{
                {"ok", true}, {"session_id", "default"}, {"task_id", current_task}, {"status", "cancelled"}}};
      return {200, changed};
    }
    const op::SessionAnswer done =
        op::cancel_named_operator_session(state, account, current_session, current_task);
    if (done.status == 200) return {200, done.body};
    return {200, changed};
  };
  const std::pair<int, json> done = co_await server::run_blocking_work(state, cancel);
  co_return common::json_answer(done.first, done.second);
}

}  // namespace

std::string approval_value(std::string_view decision) {
  if (decision == "allow_once" || decision == "allow" || decision == "allow_always") return "allow";
  if (decision == "eject") return "eject";
  return "deny";
}

std::string record_operator_approval(db::Database& db, int64_t account_id, const std::string& request_id,
                                     const std::string& decision) {
  const std::string value = approval_value(decision);
  // The answer is the caller's own: the consent gate reads only the run's account's rows.
  (void)db::upsert_setting(db, nullptr, account_id, "op_approval:" + request_id, value);
  if (decision == "allow_always") {
    // The kind of the tool the gate asked for, as the gate reads its standing consent.
    const std::string kind = op::classify_tool_consent_kind(op::consent_request_tool(request_id));
    if (kind != "external_url" && kind != "external_api")
      (void)db::upsert_setting(db, nullptr, account_id, "op_consent:" + kind, "always");
  }
  return value;
}

server::RouteTable routes() {
  server::RouteTable table = {
      {.method = "POST",
       .path = "/api/operator",
       .handler = post_operator,
       .access = server::RouteAccess::owner_sign_in},
      // The UI polls the run's status.
      {.method = "GET", .path = "/api/operator/status", .handler = get_status},
      {.method = "POST", .path = "/api/operator/sessions/{id}/cancel", .handler = cancel_session},
      {.method = "POST", .path = "/api/operator/approval", .handler = post_approval},
      {.method = "POST",
       .path = "/api/operator/cancel",
       .handler = post_cancel,
       .access = server::RouteAccess::owner},
      {.method = "POST",
       .path = "/api/operator/message",
       .handler = post_message,
       .access = server::RouteAccess::owner},
  };
  for (auto* family : {&session_routes, &remote_session_routes, &safety_routes, &settings_routes, &self_extension_routes, &self_update_routes,
                        &self_fix_routes})
    for (auto& row : (*family)()) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::operator_routes
