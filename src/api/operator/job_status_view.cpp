#include "api/operator/job_status_view.h"

#include <optional>

#include "core/chat_clip.h"
#include "core/json.h"
#include "core/text.h"
#include "http/query_params.h"
#include "operator/door/jobs.h"
#include "server/app_state.h"

namespace sivo::api::operator_routes {
namespace {

namespace op = sivo::operator_;
using nlohmann::json;

const json* at_pointer(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.is_object() || !value.contains(p)) return nullptr;
  return &value.at(p);
}

std::optional<std::string> text_at(const json& value, std::initializer_list<const char*> pointers) {
  for (const char* pointer : pointers)
    if (const json* found = at_pointer(value, pointer); found && found->is_string())
      return found->get<std::string>();
  return std::nullopt;
}

std::optional<uint64_t> count_at(const json& value, std::initializer_list<const char*> pointers) {
  for (const char* pointer : pointers)
    if (const json* found = at_pointer(value, pointer); found && found->is_number_unsigned())
      return found->get<uint64_t>();
  return std::nullopt;
}

std::string mapped_registry_status(std::string_view status) {
  const std::string word = text::ascii_lower(text::trim(status));
  if (word == "done" || word == "complete" || word == "completed") return "done";
  if (word == "cancelled" || word == "canceled") return "cancelled";
  if (word == "interrupted" || word == "aborted" || word == "stopped") return "interrupted";
  if (word == "failed" || word == "error") return "failed";
  if (word.empty()) return "unknown";
  return word;
}

bool names_session(const json& payload, const std::string& wanted) {
  for (const char* pointer : {"/session_id", "/operator_session_id", "/task_id", "/result/session_id",
                              "/result/operator_session_id", "/result/task_id"})
    if (std::optional<std::string> found = text_at(payload, {pointer}); found && *found == wanted)
      return true;
  return false;
}

json parsed(const std::string& data) {
  Result<json> value = parse_json(data);
  return value ? *value : json();
}

std::optional<db::SwarmJob> find_wanted_job(server::AppState& state, const std::string& wanted,
                                            const std::optional<op::OperatorSessionEntry>& default_work) {
  if (std::optional<int64_t> id = http::parse_int64(wanted); id && *id >= 0)
    return op::find_job(state, static_cast<uint64_t>(*id));
  std::string_view bare = wanted;
  if (bare.starts_with("swarm_")) bare.remove_prefix(6);
  if (std::optional<int64_t> id = http::parse_int64(bare); id && *id > 0)
    if (std::optional<db::SwarmJob> job = op::find_job(state, static_cast<uint64_t>(*id))) return job;
  // The default session's task id names its job too, before any event of the job carries it.
  const int64_t default_job_id =
      default_work && default_work->task_id == wanted ? default_work->job_id.value_or(0) : 0;
  return state.swarm_jobs.read([&](const std::map<uint64_t, json>& jobs) -> std::optional<db::SwarmJob> {
    for (const auto& [id, value] : jobs) {
      std::optional<db::SwarmJob> job = db::swarm_job_from_json(value);
      if (!job || !op::is_operator_agent_kind(job->pipeline)) continue;
      if (default_job_id > 0 && default_job_id == job->id) return job;
      for (const auto& event : job->events)
        if (names_session(parsed(event.data), wanted)) return job;
    }
    return std::nullopt;
  });
}

// What the job's events leave open, the default session running it knows: its status while no
// closing event is stored (or once it has ended), and its result's summary, files and turns.
struct JobClosing {
  std::string status;
  std::string summary;
  json files = json::array();
  uint64_t iterations = 0;
};

void overlay_default_work(JobClosing& closing, bool closed, const op::OperatorSessionEntry& work) {
  if (!closed || op::is_terminal_run_status(work.status)) closing.status = work.status;
  if (!work.result) return;
  if (closing.summary.empty()) closing.summary = work.result->summary;
  if (closing.files.empty())
    for (const auto& f : work.result->files_changed) closing.files.push_back(f);
  closing.iterations = std::max<uint64_t>(closing.iterations, work.result->iterations);
  if (op::is_terminal_run_status(work.result->status)) closing.status = work.result->status;
}

// The newest failure of the run's checks: a failure its events carry by name, or a run_and_verify
// result that failed (its status FAIL or ERROR, or its detail opening with "FAIL:" or "ERROR:").
json last_check_failure(const std::vector<json>& payloads) {
  for (size_t i = payloads.size(); i-- > 0;) {
    const json& payload = payloads[i];
    if (std::optional<std::string> named =
            text_at(payload, {"/last_run_and_verify_failure", "/result/last_run_and_verify_failure"}))
      return *named;
    if (text_at(payload, {"/tool"}) != "run_and_verify") continue;
    const std::optional<std::string> detail =
        text_at(payload, {"/detail", "/result/text", "/result/output", "/result/content", "/result"});
    if (!detail) continue;
    const std::string verdict = text::ascii_lower(text_at(payload, {"/status"}).value_or(""));
    if (verdict == "fail" || verdict == "error" || detail->starts_with("FAIL:") ||
        detail->starts_with("ERROR:"))
      return *detail;
  }
  return nullptr;
}

json entry_view(const std::string& key, const op::OperatorSessionEntry& entry) {
  json result = nullptr;
  if (entry.result)
    result = op::build_operator_result_payload(*entry.result, {}, entry.job_id.has_value(),
                                               static_cast<uint64_t>(entry.job_id.value_or(0)));
  return json{{"session_id", key},
              {"task_id", entry.task_id},
              {"task", redact::clip_output_for_chat(entry.task)},
              {"status", op::canonical_job_status(entry.status)},
              {"conversation_id", entry.conversation_id},
              {"result", result}};
}

}  // namespace

std::optional<op::OperatorSessionEntry> account_default_operator_work(server::AppState& state,
                                                                      int64_t account,
                                                                      const op::SessionBook& book) {
  if (book.default_job && book.default_job->account_id == account) return book.default_job;
  const auto live = op::operator_jobs(state).live.snapshot();
  if (!live || live->account_id != account) return std::nullopt;
  for (const auto& [key, entry] : book.sessions)
    if (entry.task_id == live->session_id) return std::nullopt;
  op::OperatorSessionEntry entry;
  if (live->job_id) entry.job_id = static_cast<int64_t>(*live->job_id);
  entry.task_id = live->session_id;
  entry.task = live->task;
  entry.status = live->status;
  entry.result = live->outcome;
  entry.conversation_id = live->conversation_id;
  entry.account_id = live->account_id;
  return entry;
}

StatusView operator_job_status_view(server::AppState& state, int64_t account_id, const std::string& wanted) {
  const std::optional<op::OperatorSessionEntry> default_work =
      account_default_operator_work(state, account_id, op::operator_jobs(state).book.snapshot());
  const std::optional<db::SwarmJob> job = find_wanted_job(state, wanted, default_work);
  if (!job || !op::is_operator_agent_kind(job->pipeline) || op::operator_job_account(*job) != account_id)
    return {404, json{{"error", "operator job not found"}, {"job_id", wanted}, {"status", "unknown"}}};

  std::vector<json> payloads;
  for (const auto& event : job->events) payloads.push_back(parsed(event.data));
  // The turns a run has taken so far: its closing counts and the turn number each turn's trace
  // carries ("iter", "iteration").
  uint64_t turns = 0;
  for (const auto& payload : payloads)
    if (std::optional<uint64_t> n = count_at(
            payload, {"/turn", "/turns", "/iterations", "/result/iterations", "/iteration", "/iter"}))
      turns = std::max(turns, *n);

  JobClosing outcome{.status = mapped_registry_status(job->status)};
  json finished_at = nullptr;
  std::optional<uint64_t> iterations;
  bool closed = false;
  for (size_t i = job->events.size(); i-- > 0;) {
    const json& payload = payloads[i];
    if (!payload.is_object()) continue;
    const std::string& phase = job->events[i].event_type;
    // Only an event that ends the run closes it: a tool result's "warning" or a step's "running"
    // is no status of the run, and sets no finished time.
    const std::optional<std::string> said = text_at(payload, {"/status", "/result/status"});
    const bool closing = phase == "done" || phase == "error" || phase == "failed" || phase == "cancelled" ||
                         phase == "canceled" || phase == "interrupted" || phase == "timeout" ||
                         payload.value("type", json()) == "op_run_finished" ||
                         (said && op::is_terminal_run_status(*said));
    if (!closing) continue;
    closed = true;
    finished_at = job->events[i].timestamp;
    if (said) outcome.status = *said;
    outcome.summary = text_at(payload, {"/summary", "/result/summary"}).value_or("");
    for (const char* pointer : {"/files_changed", "/result/files_changed"})
      if (const json* list = at_pointer(payload, pointer); list && list->is_array()) {
        for (const auto& f : *list)
          if (f.is_string()) outcome.files.push_back(f);
        break;
      }
    iterations = count_at(payload, {"/iterations", "/turns", "/result/iterations"});
    break;
  }
  outcome.iterations = iterations.value_or(turns);
  const bool overlaid = default_work && default_work->job_id == job->id;
  if (overlaid) overlay_default_work(outcome, closed, *default_work);
  const std::string& status = outcome.status;
  const std::string& summary = outcome.summary;
  const json& files = outcome.files;
  const uint64_t iteration_count = outcome.iterations;

  json task_id = overlaid ? json(default_work->task_id) : json(nullptr);
  json conversation =
      overlaid && default_work->conversation_id >= 1 ? json(default_work->conversation_id) : json(nullptr);
  for (const auto& payload : payloads) {
    if (task_id.is_null())
      if (std::optional<std::string> id =
              text_at(payload, {"/session_id", "/task_id", "/operator_session_id"}))
        task_id = *id;
    if (conversation.is_null() && payload.is_object() &&
        payload.value("conversation_id", json()).is_number_integer() &&
        payload["conversation_id"].get<int64_t>() >= 1)
      conversation = payload["conversation_id"];
  }
  json trace = nullptr;
  if (!conversation.is_null() && task_id.is_string() && !text::trim(task_id.get<std::string>()).empty())
    trace = ".sivora/operator_traces/conversation_" + std::to_string(conversation.get<int64_t>()) + "_" +
            task_id.get<std::string>() + ".jsonl";

  json result = nullptr;
  if (op::is_terminal_run_status(status) || !text::trim(summary).empty() || !files.empty()) {
    op::OperatorResult shown;
    shown.summary = text::trim(summary).empty()
                        ? "Operator job " + std::to_string(job->id) + " is " + status + "."
                        : summary;
    for (const auto& f : files) shown.files_changed.push_back(f.get<std::string>());
    shown.status = status;
    shown.iterations = static_cast<uint32_t>(std::min<uint64_t>(iteration_count, UINT32_MAX));
    result = op::build_operator_result_payload(shown, {}, true, static_cast<uint64_t>(job->id));
  }
  return {200, json{{"job_id", job->id},
                    {"task_id", task_id},
                    {"operator_session_id", task_id},
                    {"conversation_id", conversation},
                    {"task", redact::clip_output_for_chat(job->prompt)},
                    {"status", status},
                    {"job_status", job->status},
                    {"turns", std::max(turns, iteration_count)},
                    {"iterations", iteration_count ? iteration_count : turns},
                    {"last_failure", last_check_failure(payloads)},
                    {"files_changed", files},
                    {"files_changed_count", files.size()},
                    {"finished_at", finished_at},
                    {"trace_path", trace},
                    {"result", result},
                    {"rarerorid_url", op::job_page_url(static_cast<uint64_t>(job->id))}}};
}

StatusView operator_session_status_view(server::AppState& state, int64_t account_id,
                                        const std::string& session) {
  const op::SessionBook book = op::operator_jobs(state).book.snapshot();
  // Every operator job whose word, as stored, is not an ending keeps the lane busy; the open ones
  // whose word, trimmed and lower-cased, is "queued" are counted apart.
  const auto [queued, open_jobs] = state.swarm_jobs.read([](const std::map<uint64_t, json>& jobs) {
    std::pair<uint64_t, uint64_t> counts{0, 0};
    for (const auto& [id, value] : jobs) {
      if (!op::is_operator_agent_kind(value.value("pipeline", std::string()))) continue;
      const std::string stored = value.value("status", std::string());
      if (op::is_terminal_run_status(stored)) continue;
      ++counts.second;
      if (text::ascii_lower(text::trim(stored)) == "queued") ++counts.first;
    }
    return counts;
  });
  bool lane_busy =
      open_jobs > 0 || op::operator_jobs(state).live.read([](const std::optional<op::OperatorRecord>& r) {
        return r && !op::is_terminal_run_status(r->status);
      });
  uint64_t active = 0;
  for (const auto& [key, entry] : book.sessions)
    if (!op::is_terminal_run_status(entry.status)) {
      lane_busy = true;
      if (entry.account_id == account_id) ++active;
    }
  const std::optional<op::OperatorSessionEntry> default_work =
      account_default_operator_work(state, account_id, book);
  if (session == "default") {
    if (default_work) return {200, entry_view("default", *default_work)};
    return {404, json{{"session_id", session}, {"status", "not_found"}, {"task_id", nullptr}}};
  }
  if (!session.empty()) {
    for (const auto& [key, entry] : book.sessions)
      if ((key == session || entry.task_id == session) && entry.account_id == account_id)
        return {200, entry_view(key, entry)};
    return {404, json{{"session_id", session}, {"status", "not_found"}, {"task_id", nullptr}}};
  }
  const auto current = [&](json view) {
    view["lane_busy"] = lane_busy;
    view["queued_operator_jobs"] = queued;
    return StatusView{200, std::move(view)};
  };
  // Work the default session runs now comes first; the named sessions follow in the order of their ids.
  if (default_work && !op::is_terminal_run_status(default_work->status))
    return current(entry_view("default", *default_work));
  for (const auto& [key, entry] : book.sessions) {
    if (entry.account_id != account_id || op::is_terminal_run_status(entry.status)) continue;
    json view = entry_view(key, entry);
    view["sessions_active"] = active;
    return current(std::move(view));
  }
  if (default_work) return current(entry_view("default", *default_work));
  return {200, json{{"session_id", nullptr},
                    {"status", "idle"},
                    {"task_id", nullptr},
                    {"lane_busy", lane_busy},
                    {"queued_operator_jobs", queued}}};
}

}  // namespace sivo::api::operator_routes
