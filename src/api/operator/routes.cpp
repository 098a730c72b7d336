#include "api/operator/routes.h"

#include <variant>

#include "api/common/json_body.h"
#include "api/operator/job_status_view.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "http/query_params.h"
#include "operator/jobs/job_cancel.h"
#include "operator/jobs/job_pump.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/named_sessions.h"
#include "operator/jobs/operator_inbox.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/tools/consent_gate.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace op = sivo::operator_;
using boost::asio::awaitable;
using nlohmann::json;

http::Response answer(int status, const json& body) { return http::Response::json(status, dump_json(body)); }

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

awaitable<http::Response> post_operator(http::Request& request, server::AppState& state) {
  if (!server::auth::is_owner_request(server::auth::TokenKeys(state), request))
    co_return server::auth::auth_required_response();
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!body.is_object()) co_return answer(200, json{{"error", "task is required"}});
  const int64_t account = request.context.account_id;

  const std::string task = text_field(body, "task").value_or("");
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
  if (task.empty()) co_return answer(200, json{{"error", "task is required"}});

  const std::optional<std::string> model = text_field(body, "model");
  const std::optional<std::string> session = trimmed_field(body, "session_id");
  if (!session || *session == "default") {
    const uint64_t job = op::launch_operator_job(state, task, "operator", "queued", model, account);
    const uint64_t position = op::operator_queue_position(state, job);
    op::kick_operator_job_pump(state);
    co_return answer(200, json{{"job_id", job},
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
                              .project_dir = trimmed_field(body, "project_dir"),
                              .conversation_id = conversation,
                              .account_id = account};
  const op::SessionAnswer started = co_await op::start_named_operator_session(state, std::move(start));
  co_return answer(started.status, started.body);
}

awaitable<http::Response> get_status(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request))
    co_return answer(200, json{{"error", std::string(server::auth::kAuthRequiredMessage)}});
  const int64_t account = request.context.account_id;
  const http::QueryParams params(request.query);
  std::optional<std::string> job = params.get("job");
  if (!job) job = params.get("job_id");
  if (job && !text::trim(*job).empty()) {
    auto view = [&state, account, wanted = std::string(text::trim(*job))] {
      return operator_job_status_view(state, account, wanted);
    };
    const StatusView found = co_await server::run_blocking_work(state, view);
    co_return answer(found.status, found.body);
  }
  std::optional<std::string> session = params.get("session_id");
  if (!session) session = params.get("operator_session_id");
  const std::string wanted = session ? std::string(text::trim(*session)) : std::string();
  auto view = [&state, account, wanted] { return operator_session_status_view(state, account, wanted); };
  const StatusView found = co_await server::run_blocking_work(state, view);
  co_return answer(found.status, found.body);
}

awaitable<http::Response> cancel_session(http::Request& request, server::AppState& state) {
  const std::string id(request.param("id").value_or(""));
  auto cancel = [&state, account = request.context.account_id, id] {
    return op::cancel_named_operator_session(state, account, id);
  };
  const op::SessionAnswer done = co_await server::run_blocking_work(state, cancel);
  co_return answer(done.status, done.body);
}

awaitable<http::Response> post_approval(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request))
    co_return answer(200, json{{"error", std::string(server::auth::kAuthRequiredMessage)}});
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string id(text::trim(body.is_object() ? text_field(body, "request_id").value_or("") : ""));
  if (id.empty()) co_return answer(200, json{{"ok", false}, {"error", "request_id is required"}});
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
  co_return answer(200, json{{"ok", true}, {"request_id", id}, {"decision", decision}, {"value", value}});
}

awaitable<http::Response> post_message(http::Request& request, server::AppState& state) {
  if (!server::auth::is_owner_request(server::auth::TokenKeys(state), request))
    co_return answer(200, json{{"error", std::string(server::auth::kAuthRequiredMessage)}});
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  if (!body.is_object()) co_return answer(200, json{{"ok", false}, {"error", "message is required"}});
  const char* message_key = body.contains("message") ? "message" : "text";
  const std::string message(text::trim(text_field(body, message_key).value_or("")));
  if (message.empty()) co_return answer(200, json{{"ok", false}, {"error", "message is required"}});
  std::optional<std::string> target;
  for (const char* key : {"session_id", "task_id", "operator_session_id"}) {
    if (!body.contains(key)) continue;
    target = trimmed_field(body, key);
    break;
  }
  op::OperatorInboxEntry entry{message, target,
                               static_cast<uint64_t>(unix_millis(std::chrono::system_clock::now())),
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
  co_return answer(200, json{{"ok", true},
                             {"queued", queued},
                             {"session_id", target ? json(*target) : json(nullptr)},
                             {"operator_running", running},
                             {"note", note}});
}

// The owner's general stop: a named session, a queued or running job, or whatever operator work of
// the account is current.
awaitable<http::Response> post_cancel(http::Request& request, server::AppState& state) {
  if (!server::auth::is_owner_request(server::auth::TokenKeys(state), request))
    co_return server::auth::auth_required_response();
  const int64_t account = request.context.account_id;
  const http::QueryParams params(request.query);
  std::optional<std::string> session = params.get("session_id");
  if (session) session = std::string(text::trim(*session));
  std::optional<std::string> job = params.get("job");
  if (!job) job = params.get("job_id");
  if (job) job = std::string(text::trim(*job));
  auto cancel = [&state, account, session, job]() -> std::pair<int, json> {
    if (session && !session->empty() && *session != "default") {
      const op::SessionAnswer done = op::cancel_named_operator_session(state, account, *session);
      if (done.status != 404) return {done.status, done.body};
      return {409, json{{"ok", false},
                        {"session_id", *session},
                        {"status", "session_not_active"},
                        {"reason", "that operator session is not running; nothing was cancelled"}}};
    }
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
                     {"reason", "that job is not the running/queued operator work; nothing was cancelled"}}};
      if (op::cancel_queued_operator_job(state, account, static_cast<uint64_t>(*id)))
        return {200, json{{"ok", true}, {"job_id", *id}, {"status", "cancelled"}}};
    }
    const std::optional<json> stopped = op::cancel_operator_job(state, account, std::nullopt, 0, true);
    if (stopped)
      return {200, json{{"ok", true}, {"session_id", (*stopped)["session_id"]}, {"status", "cancelled"}}};
    return {200, json{{"ok", false}, {"reason", "no active operator run"}}};
  };
  const std::pair<int, json> done = co_await server::run_blocking_work(state, cancel);
  co_return answer(done.first, done.second);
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
    const size_t cut = request_id.rfind('_');
    const std::string kind =
        op::classify_tool_consent_kind(cut == std::string::npos ? request_id : request_id.substr(0, cut));
    if (kind != "external_url" && kind != "external_api")
      (void)db::upsert_setting(db, nullptr, account_id, "op_consent:" + kind, "always");
  }
  return value;
}

server::RouteTable routes() {
  return {
      {.method = "POST",
       .path = "/api/operator",
       .handler = post_operator,
       .access = server::RouteAccess::owner},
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
}

}  // namespace sivo::api::operator_routes
