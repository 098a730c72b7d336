#include "api/operator/session_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "api/common/json_answer.h"
#include "api/operator/job_status_view.h"
#include "core/chat_clip.h"
#include "core/http_client.h"
#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/stores/operator_sessions.h"
#include "lanes/engine_body.h"
#include "lanes/engine_client.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::operator_routes {
namespace {

namespace op = sivo::operator_;
using boost::asio::awaitable;
using nlohmann::json;

http::Response auth_error() {
  return common::json_answer(json{{"error", std::string(server::auth::kAuthRequiredMessage)}});
}

bool has_ended(const std::string& status) { return op::is_terminal_run_status(status); }

// The session's result document, whose summary the run's own session row gives when it holds one.
json result_payload(server::AppState& state, const op::OperatorSessionEntry& entry) {
  if (!entry.result) return nullptr;
  json payload = op::build_operator_result_payload(*entry.result, {}, entry.job_id.has_value(),
                                                   static_cast<uint64_t>(entry.job_id.value_or(0)));
  if (state.database && entry.conversation_id >= 1 && !text::trim(entry.task_id).empty() &&
      payload.is_object()) {
    if (auto rows = db::get_operator_sessions(*state.database, entry.conversation_id);
        rows && rows->is_array()) {
      for (const auto& row : *rows) {
        if (row.value("id", std::string()) != entry.task_id) continue;
        const std::string summary = row.value("summary", std::string());
        if (!text::trim(summary).empty()) payload["summary"] = summary;
        break;
      }
    }
  }
  return payload;
}

std::string run_name(server::AppState& state, const std::string& session_id,
                     const op::OperatorSessionEntry& entry) {
  if (state.database) {
    if (auto name = db::find_operator_run_name(*state.database, entry.task_id)) return *name;
    if (auto name = db::find_operator_run_name(*state.database, session_id)) return *name;
  }
  return op::derive_operator_task_title(redact::clip_output_for_chat(entry.task));
}

json session_item(server::AppState& state, const std::string& session_id,
                  const op::OperatorSessionEntry& entry) {
  const bool live = !has_ended(entry.status);
  return json{{"session_id", session_id},
              {"task_id", entry.task_id},
              {"name", run_name(state, session_id, entry)},
              {"task", redact::clip_output_for_chat(entry.task)},
              {"status", entry.status},
              {"is_background", entry.is_background},
              {"job_id", entry.job_id ? json(*entry.job_id) : json(nullptr)},
              {"rarerorid_url",
               entry.job_id ? json(op::job_page_url(static_cast<uint64_t>(*entry.job_id))) : json(nullptr)},
              {"cancel_url", live ? json("/api/operator/sessions/" + session_id + "/cancel") : json(nullptr)},
              {"cancellable", live}};
}

json sessions_list(server::AppState& state, int64_t account) {
  const op::SessionBook book = op::operator_jobs(state).book.snapshot();
  json items = json::array();
  if (auto entry = account_default_operator_work(state, account, book))
    items.push_back(session_item(state, "default", *entry));
  for (const auto& [key, entry] : book.sessions)
    if (entry.account_id == account) items.push_back(session_item(state, key, entry));
  size_t running = 0;
  for (const auto& item : items)
    if (!has_ended(item["status"].get<std::string>())) ++running;
  return json{{"count", items.size()}, {"running", running}, {"sessions", items}};
}

json session_detail(server::AppState& state, int64_t account, const std::string& id) {
  const op::SessionBook book = op::operator_jobs(state).book.snapshot();
  const auto it = book.sessions.find(id);
  if (it == book.sessions.end() || it->second.account_id != account)
    return json{{"session_id", id}, {"status", "not_found"}};
  const op::OperatorSessionEntry& entry = it->second;
  return json{{"narration", nullptr},
              {"result", result_payload(state, entry)},
              {"session_id", id},
              {"status", entry.status},
              {"task", redact::clip_output_for_chat(entry.task)},
              {"task_id", entry.task_id}};
}

awaitable<http::Response> get_sessions(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request)) co_return auth_error();
  auto list = [&state, account = request.context.account_id] {
    op::follow_operator_job(state);
    return sessions_list(state, account);
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, list));
}

awaitable<http::Response> get_session(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request)) co_return auth_error();
  auto detail = [&state, account = request.context.account_id,
                 id = std::string(request.param("id").value_or(""))] {
    op::follow_operator_job(state);
    return session_detail(state, account, id);
  };
  co_return common::json_answer(co_await server::run_blocking_work(state, detail));
}

awaitable<http::Response> get_readiness(http::Request& request, server::AppState& state) {
  if (!server::auth::require_device_user(server::auth::TokenKeys(state), request)) co_return auth_error();
  const uint16_t port = state.lanes ? state.lanes->ports.operator_lane : 0;
  auto probe = [&state, port] {
    return probe_operator_readiness(
        *state.http_client, state.lanes ? &state.lanes->api_keys : nullptr, port, std::chrono::seconds(20),
        state.lanes ? lanes::GatedPort{&state.lanes->turn_gates, state.lanes->ports.main} : lanes::GatedPort{});
  };
  if (!state.http_client)
    co_return common::json_answer(
        json{{"ready", false}, {"lane_port", port}, {"latency_ms", 0}, {"detail", "no HTTP client"}});
  co_return common::json_answer(co_await server::run_blocking_work(state, probe));
}

}  // namespace

json probe_operator_readiness(HttpClient& http, const lanes::LaneApiKeys* keys, uint16_t port,
                              std::chrono::milliseconds limit, const lanes::GatedPort& gated) {
  std::string body = dump_json(lanes::engine_chat_body({.model = "local",
                                                        .messages = json::array({{{"role", "user"}, {"content", "ok"}}}),
                                                        .stream = false,
                                                        .max_tokens = 1}));
  // The main lane's engine takes one prompt per slot: the probe waits its turn within its limit
  // and holds it until the answer is read.
  const Clock& clock = http.clock();
  const auto until = clock.steady_now() + limit;
  const std::optional<lanes::EngineTurn> turn =
      lanes::acquire_turn_for_body(gated, port, body, [&] { return clock.steady_now() >= until; });
  if (!turn) {
    const std::string detail =
        fmt::format("the model lane on port {} gave no turn within {} ms", port, limit.count());
    log::out("[Operator] readiness: " + detail);
    return json{{"ready", false}, {"lane_port", port}, {"latency_ms", 0}, {"detail", detail}};
  }
  const auto left = std::max<Clock::Duration>(until - clock.steady_now(), std::chrono::milliseconds(1));
  const auto start = clock.steady_now();
  auto fetched = http.fetch(lanes::lane_post_request(keys, port, lanes::engine_chat_path(lanes::EngineDialect::openai),
                                                     std::move(body),
                                                     std::chrono::duration_cast<std::chrono::milliseconds>(left)));
  const auto latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
  bool ready = false;
  std::string detail;
  if (!fetched) {
    detail = fetched.error().message;
  } else if (fetched->head.status < 200 || fetched->head.status > 299) {
    detail = "lane HTTP " + std::to_string(fetched->head.status) + " " +
             std::string(http_reason_phrase(fetched->head.status));
  } else if (fetched->body.find("\"choices\"") != std::string::npos &&
             fetched->body.find("\"error\"") == std::string::npos) {
    ready = true;
  } else {
    detail = text::utf8_prefix_chars(fetched->body, 200);
  }
  return json{{"ready", ready}, {"lane_port", port}, {"latency_ms", latency}, {"detail", detail}};
}

server::RouteTable session_routes() {
  return {
      {.method = "GET", .path = "/api/operator/sessions", .handler = get_sessions},
      {.method = "GET", .path = "/api/operator/sessions/{id}", .handler = get_session},
      {.method = "GET", .path = "/api/operator/readiness", .handler = get_readiness},
  };
}

}  // namespace sivo::api::operator_routes
