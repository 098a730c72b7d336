#include "api/swarm/routes.h"

#include <charconv>
#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/swarm/file_routes.h"
#include "api/swarm/settings_routes.h"
#include "api/swarm/task_routes.h"
#include "core/json.h"
#include "core/text.h"
#include "http/percent_decode.h"
#include "mesh/handoff_inbox.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/swarm_job_file.h"
#include "swarm/jobs/swarm_jobs.h"

namespace sivo::api::swarm_routes {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The query as (name, value) pairs in order, values percent-decoded with "+" kept.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : http::percent_decode(piece.substr(eq + 1), http::PlusSign::kept);
    out.emplace_back(std::move(name), std::move(value));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<uint64_t> unsigned_of(std::string_view text) {
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The last value of `name` read as a number; `fallback` when it is missing or unreadable.
uint64_t number_param(std::string_view query, std::string_view name, uint64_t fallback) {
  std::optional<std::string> last;
  for (auto& [k, v] : query_pairs(query))
    if (k == name) last = v;
  if (!last) return fallback;
  return unsigned_of(*last).value_or(fallback);
}

std::optional<int64_t> job_id_param(const http::Request& request) {
  const std::string text(request.param("id").value_or(""));
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

http::Response bad_id() { return common::json_answer(400, json{{"error", "invalid job id"}}); }

std::vector<db::SwarmJob> visible_jobs(server::AppState& state, int64_t account) {
  return state.swarm_jobs.read([&](const std::map<uint64_t, json>& jobs) {
    std::vector<db::SwarmJob> out;
    for (const auto& [id, value] : jobs)
      if (auto job = db::swarm_job_from_json(value); job && swarm::swarm_job_visible_to(*job, account))
        out.push_back(std::move(*job));
    return out;
  });
}

json job_summary(const db::SwarmJob& job) {
  json view = db::swarm_job_to_json(job);
  view.erase("events");
  view["event_count"] = job.events.size();
  return view;
}

awaitable<http::Response> create_job(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  const json body = std::get<json>(std::move(parsed));
  const auto text = [&body](const char* key) { return common::string_member(body, key); };
  const std::string goal = text("goal").value_or("");
  const std::string name = text("pipeline").value_or("operator_build");
  if (goal.empty()) co_return common::json_answer(json{{"error", "goal is required"}});
  const std::optional<db::SwarmPipeline> pipeline = swarm::builtin_swarm_pipeline(name);
  if (!pipeline) {
    json available = json::array();
    for (const auto& p : db::swarm_pipelines()) available.push_back(p.name);
    co_return common::json_answer(json{{"error", "unknown pipeline: " + name}, {"available", available}});
  }
  const int64_t account = request.context.account_id;
  if (operator_::is_operator_agent_kind(name)) {
    std::optional<std::string> model;
    if (auto m = text("model"); m && !text::trim(*m).empty()) model = std::string(text::trim(*m));
    const uint64_t id = operator_::launch_operator_job(state, goal, name, "queued", model, account);
    operator_::kick_operator_job_pump(state);
    co_return common::json_answer(json{{"id", id},
                                       {"job_id", id},
                                       {"status", "queued"},
                                       {"pipeline", name},
                                       {"rarerorid_url", operator_::job_page_url(id)}});
  }
  db::SwarmJob job;
  job.id = swarm::take_swarm_job_id(state);
  job.pipeline = name;
  job.prompt = goal;
  job.status = "queued";
  job.created_at = swarm::swarm_now_text(state);
  job.account_id = account;
  if (auto m = text("model"); m && !text::trim(*m).empty())
    job.events.push_back({"operator", "model_override",
                          dump_json(json{{"model", std::string(text::trim(*m))}}), job.created_at});
  // Saved from the start: a queued job a restart cuts off comes back "interrupted", not lost.
  operator_::store_job(state, job);
  if (!swarm::start_swarm_job_task(state, job.id, swarm::pipeline_roles(*pipeline), account))
    operator_::change_job(state, static_cast<uint64_t>(job.id),
                          [](db::SwarmJob& j) { j.status = "interrupted"; });
  co_return common::json_answer(json{{"id", job.id}, {"status", "queued"}, {"pipeline", name}});
}

awaitable<http::Response> list_jobs(http::Request& request, server::AppState& state) {
  std::set<std::string> wanted;
  std::optional<uint64_t> limit;
  for (auto& [key, value] : query_pairs(request.query)) {
    if (key == "status") wanted.insert(text::ascii_lower(text::trim(value)));
    if (key == "limit") limit = unsigned_of(text::trim(value));
  }
  std::vector<db::SwarmJob> jobs = visible_jobs(state, request.context.account_id);
  std::erase_if(jobs, [&](const db::SwarmJob& j) {
    return !wanted.empty() && !wanted.contains(text::ascii_lower(j.status));
  });
  if (limit && *limit < jobs.size()) jobs.erase(jobs.begin(), jobs.end() - static_cast<ptrdiff_t>(*limit));
  json out = json::array();
  for (const auto& job : jobs) out.push_back(job_summary(job));
  co_return common::json_answer(out);
}

awaitable<http::Response> get_job(http::Request& request, server::AppState& state) {
  const auto id = job_id_param(request);
  if (!id) co_return bad_id();
  const auto job = swarm::find_visible_swarm_job(state, *id, request.context.account_id);
  if (!job) co_return common::json_answer(json{{"error", "job not found"}});
  json view = db::swarm_job_to_json(*job);
  view.update(job_link_urls(state, *id));
  co_return common::json_answer(view);
}

awaitable<http::Response> clear_jobs(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  // The caller's jobs go (the owner's: every job), and the file follows, so a cleared job does
  // not come back at the next start.
  std::map<uint64_t, json> snapshot;
  const size_t cleared = state.swarm_jobs.write([&](std::map<uint64_t, json>& jobs) {
    const size_t n = std::erase_if(jobs, [&](const auto& entry) {
      const auto job = db::swarm_job_from_json(entry.second);
      return !job || swarm::swarm_job_visible_to(*job, account);
    });
    snapshot = jobs;
    return n;
  });
  if (state.swarm_job_saver) state.swarm_job_saver->save(std::move(snapshot));
  co_return common::json_answer(json{{"ok", true}, {"cleared", cleared}});
}

awaitable<http::Response> job_events(http::Request& request, server::AppState& state) {
  const auto id = job_id_param(request);
  if (!id) co_return bad_id();
  const uint64_t after = number_param(request.query, "after_seq", 0);
  const uint64_t limit = number_param(request.query, "limit", 100);
  // Another device's credential reads only the jobs that device handed here (what it follows);
  // every other job is as absent to it as a job that never was.
  auto may_read = [&state, &request, job = *id] {
    const auto device = server::auth::peer_token_device(state, request.headers);
    if (!device) return true;
    return state.database && sivo::mesh::delegated_job_origin(
                                 *state.database, std::to_string(request.context.account_id), job) == device;
  };
  const bool readable = co_await server::run_blocking_work(state, std::move(may_read));
  if (const auto job =
          readable ? swarm::find_visible_swarm_job(state, *id, request.context.account_id) : std::nullopt)
    co_return common::json_answer(job_event_page(*job, after, limit));
  const uint64_t counter = state.next_swarm_job_id.read([](const uint64_t& next) { return next; });
  const bool gone = readable && *id > 0 && static_cast<uint64_t>(*id) < counter;
  co_return common::json_answer(gone ? 410 : 404, json{{"ok", false},
                                                       {"job_id", *id},
                                                       {"gone", gone},
                                                       {"error", "job not found"},
                                                       {"events", json::array()},
                                                       {"last_seq", after},
                                                       {"last_returned_seq", after},
                                                       {"tail", 0},
                                                       {"has_more", false},
                                                       {"terminal_seq", nullptr}});
}

awaitable<http::Response> job_chat(http::Request& request, server::AppState& state) {
  const auto id = job_id_param(request);
  if (!id) co_return bad_id();
  const auto job = swarm::find_visible_swarm_job(state, *id, request.context.account_id);
  if (!job) co_return common::json_answer(json{{"messages", json::array()}, {"status", "not_found"}});
  co_return common::json_answer(job_chat_transcript(*job,
                                                    number_param(request.query, "content_max_chars", 24000),
                                                    number_param(request.query, "limit", 220)));
}

std::string feed_type(const std::string& event_type) {
  if (event_type == "start") return "swarm_step";
  if (event_type == "done") return "swarm_agent_done";
  if (event_type == "error") return "swarm_failed";
  return event_type;
}

std::string clip_chat_content(std::string_view text, uint64_t max_chars) {
  if (text::char_count(text) <= max_chars) return std::string(text);
  return text::utf8_prefix_chars(text, max_chars) + "\u2026";
}

std::string event_text(const std::string& data) {
  Result<json> parsed = parse_json(data);
  if (parsed && parsed->is_object())
    for (const char* key : {"summary", "message", "label", "error"})
      if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) return it->get<std::string>();
  return data;
}

}  // namespace

json job_event_page(const db::SwarmJob& job, uint64_t after_seq, uint64_t limit) {
  limit = std::clamp<uint64_t>(limit, 1, 1000);
  const uint64_t tail = job.events.size();
  const uint64_t start = std::min(after_seq, tail);
  const uint64_t n = std::min(limit, tail - start);
  json events = json::array();
  for (uint64_t i = start; i < start + n; ++i) {
    const auto& e = job.events[i];
    events.push_back(json{{"seq", i + 1},
                          {"payload",
                           {{"type", feed_type(e.event_type)},
                            {"agent", e.agent},
                            {"data", e.data},
                            {"timestamp", e.timestamp}}}});
  }
  const uint64_t last = n > 0 ? start + n : after_seq;
  return json{{"ok", true},
              {"job_id", job.id},
              {"events", std::move(events)},
              {"last_seq", last},
              {"last_returned_seq", last},
              {"tail", tail},
              {"has_more", last < tail},
              {"terminal_seq", operator_::is_terminal_run_status(job.status) ? json(tail) : json(nullptr)},
              {"status", job.status}};
}

json job_chat_transcript(const db::SwarmJob& job, uint64_t content_max_chars, uint64_t limit) {
  content_max_chars = std::clamp<uint64_t>(content_max_chars, 200, 200000);
  limit = std::clamp<uint64_t>(limit, 1, 2000);
  json messages = json::array();
  const std::string goal(text::trim(job.prompt));
  if (!goal.empty())
    messages.push_back(
        json{{"role", "user"}, {"agent", "you"}, {"content", clip_chat_content(goal, content_max_chars)}});
  bool assistant = false;
  for (size_t i = 0; i < job.events.size() && i < limit; ++i) {
    const auto& e = job.events[i];
    const std::string text(text::trim(event_text(e.data)));
    if (text.empty()) continue;
    const bool error = e.event_type == "error";
    assistant = assistant || !error;
    messages.push_back(json{{"role", error ? "system" : "assistant"},
                            {"agent", e.agent},
                            {"type", e.event_type},
                            {"content", clip_chat_content(text, content_max_chars)},
                            {"timestamp", e.timestamp}});
  }
  if (!assistant) {
    std::string line = job.status;
    if (job.status == "queued") line = "Build queued\u2026";
    if (job.status == "running")
      line = "Build in progress \u2014 the operator is working. Output will appear here as it goes.";
    if (job.status == "done") line = "Build complete.";
    if (job.status == "failed") line = "Build failed.";
    messages.push_back(json{{"role", "assistant"}, {"agent", "operator"}, {"content", line}});
  }
  return json{{"messages", std::move(messages)}, {"status", job.status}};
}

server::RouteTable routes() {
  using server::RouteAccess;
  // Every row needs a credential: jobs are an account's, so an anonymous caller has none to see.
  server::RouteTable table = {
      {.method = "POST", .path = "/swarm/jobs", .handler = create_job},
      {.method = "GET", .path = "/api/swarm/jobs", .aliases = {"/swarm/jobs"}, .handler = list_jobs},
      {.method = "POST",
       .path = "/api/swarm/jobs/clear",
       .aliases = {"/swarm/jobs/clear", "/jobs/clear", "/api/jobs/clear"},
       .handler = clear_jobs},
      {.method = "GET", .path = "/api/swarm/jobs/{id}", .aliases = {"/swarm/jobs/{id}"}, .handler = get_job},
      {.method = "GET",
       .path = "/api/swarm/jobs/{id}/events",
       .aliases = {"/swarm/jobs/{id}/events"},
       .handler = job_events,
       .access = RouteAccess::peer},
      {.method = "GET",
       .path = "/api/swarm/jobs/{id}/chat",
       .aliases = {"/swarm/jobs/{id}/chat"},
       .handler = job_chat},
      {.method = "GET",
       .path = "/api/jobs/",
       .aliases = {"/jobs/"},
       .handler = [](http::Request&, server::AppState&) -> awaitable<http::Response> {
         co_return common::json_answer(json::array());
       }},
      {.method = "GET",
       .path = "/api/jobs/{id}",
       .aliases = {"/jobs/{id}"},
       .handler = [](http::Request& request, server::AppState&) -> awaitable<http::Response> {
         co_return common::json_answer(
             json{{"id", std::string(request.param("id").value_or(""))},
                  {"status", "missing"},
                  {"message", "Legacy video jobs are not active in the app-only build."}});
       }},
  };
  for (auto& row : file_routes()) table.push_back(std::move(row));
  for (auto& row : settings_routes()) table.push_back(std::move(row));
  for (auto& row : background_task_routes()) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::swarm_routes
