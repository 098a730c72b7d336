#include "api/operator/remote_session_routes.h"

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "core/chat_clip.h"
#include "core/text.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace op = sivo::operator_;
using boost::asio::awaitable;
using nlohmann::json;

// The remote session of the account, when the slot holds one it started.
std::optional<op::OperatorSessionEntry> remote_entry(server::AppState& state, int64_t account) {
  const op::SessionBook book = op::operator_jobs(state).book.snapshot();
  const auto it = book.sessions.find(std::string(kRemoteSessionKey));
  if (it == book.sessions.end() || it->second.account_id != account) return std::nullopt;
  return it->second;
}

// Running until its run has ended: a run that ended waiting for the person ("needs-input") has
// ended too, though the word is not a closing one.
bool running(const op::OperatorSessionEntry& entry) {
  return !entry.result && !op::is_terminal_run_status(entry.status);
}

// A run that ended on a word that is not a closing one is recorded as an error.
std::string remote_status(const op::OperatorSessionEntry& entry) {
  if (!entry.result) return entry.status;
  return op::is_terminal_run_status(entry.status) ? entry.status : "error";
}

json job_link(const op::OperatorSessionEntry& entry) {
  return entry.job_id ? json(op::job_page_url(static_cast<uint64_t>(*entry.job_id))) : json(nullptr);
}

awaitable<http::Response> post_session(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const std::string task = body.is_object() && body.contains("task") && body["task"].is_string()
                               ? std::string(text::trim(body["task"].get<std::string>()))
                               : std::string();
  if (task.empty()) co_return common::json_answer(200, json{{"detail", "task is required"}});
  const int64_t account = request.context.account_id;
  auto follow = [&state] {
    op::follow_operator_job(state);
    return true;
  };
  co_await server::run_blocking_work(state, follow);
  const auto busy = [&]() -> std::optional<json> {
    const op::SessionBook book = op::operator_jobs(state).book.snapshot();
    const auto it = book.sessions.find(std::string(kRemoteSessionKey));
    if (it == book.sessions.end() || !running(it->second)) return std::nullopt;
    // Another account's running session is not shown to this one.
    const bool theirs = it->second.account_id == account;
    return json{{"detail", "operator already running"},
                {"message", remote_session_busy_message(theirs ? it->second.task : std::string())},
                {"ok", false},
                {"status", it->second.status},
                {"task_id", theirs ? json(it->second.task_id) : json(nullptr)}};
  };
  if (std::optional<json> refused = busy()) co_return common::json_answer(200, *refused);
  // A finished session leaves the slot to the new one, whatever word its run ended on.
  op::operator_jobs(state).book.write([](op::SessionBook& book) {
    const auto it = book.sessions.find(std::string(kRemoteSessionKey));
    if (it != book.sessions.end() && !running(it->second)) book.sessions.erase(it);
  });
  op::NamedSessionStart start{
      .session_id = std::string(kRemoteSessionKey), .task = task, .account_id = account};
  const op::SessionAnswer started = co_await op::start_named_operator_session(state, std::move(start));
  if (started.status != 200) {
    // Started meanwhile by another request, or no slot is free for another run.
    if (std::optional<json> refused = busy()) co_return common::json_answer(200, *refused);
    json refusal = started.body;
    refusal["detail"] = started.body.value("error", std::string("the operator could not start the session"));
    refusal["ok"] = false;
    co_return common::json_answer(200, refusal);
  }
  const uint64_t job = started.body.value("job_id", uint64_t{0});
  co_return common::json_answer(200,
                                json{{"job_id", job},
                                     {"ok", true},
                                     {"status", "running"},
                                     {"task_id", started.body.value("operator_session_id", std::string())},
                                     {"rarerorid_url", op::job_page_url(job)}});
}

awaitable<http::Response> get_sessions(http::Request& request, server::AppState& state) {
  auto list = [&state, account = request.context.account_id] {
    op::follow_operator_job(state);
    json sessions = json::array();
    if (const auto entry = remote_entry(state, account)) {
      const bool has_result = entry->result.has_value();
      sessions.push_back(json{
          {"task_id", entry->task_id},
          {"task", redact::clip_output_for_chat(entry->task)},
          {"status", remote_status(*entry)},
          {"has_result", has_result},
          {"summary", has_result ? json(op::redact_and_clip_summary(entry->result->summary)) : json(nullptr)},
          {"files_changed", has_result ? json(entry->result->files_changed.size()) : json(nullptr)},
          {"job_id", entry->job_id ? json(*entry->job_id) : json(nullptr)},
          {"rarerorid_url", job_link(*entry)}});
    }
    return json{{"count", sessions.size()}, {"sessions", std::move(sessions)}};
  };
  const json listed = co_await server::run_blocking_work(state, list);
  co_return common::json_answer(200, listed);
}

awaitable<http::Response> get_session(http::Request& request, server::AppState& state) {
  auto read = [&state, account = request.context.account_id,
               id = std::string(request.param("id").value_or(""))] {
    op::follow_operator_job(state);
    const auto entry = remote_entry(state, account);
    if (!entry || entry->task_id != id) return json{{"detail", "Session not found"}};
    json result = nullptr;
    if (entry->result)
      result = op::build_operator_result_payload(*entry->result, {}, entry->job_id.has_value(),
                                                 static_cast<uint64_t>(entry->job_id.value_or(0)));
    return json{{"result", std::move(result)},
                {"status", remote_status(*entry)},
                {"task", redact::clip_output_for_chat(entry->task)},
                {"task_id", entry->task_id}};
  };
  const json found = co_await server::run_blocking_work(state, read);
  co_return common::json_answer(200, found);
}

}  // namespace

std::string remote_session_busy_message(std::string_view task) {
  std::string shown = text::collapse_white_space(task);
  if (text::char_count(shown) > 120) shown = text::utf8_prefix_chars(shown, 120) + "...";
  if (text::trim(shown).empty()) shown = "the current Operator run";
  return "I\u2019m already working on: " + shown +
         "\n\nI won\u2019t start a second Operator run on top of it because that can mix files, traces, and "
         "results. Next: let this finish, or press Cancel and send the new request again. I did not mark the "
         "new request as done.";
}

server::RouteTable remote_session_routes() {
  return {
      {.method = "POST", .path = "/api/sessions", .handler = post_session},
      {.method = "GET", .path = "/api/sessions", .handler = get_sessions},
      {.method = "GET", .path = "/api/sessions/{id}", .handler = get_session},
  };
}

}  // namespace sivo::api::operator_routes
