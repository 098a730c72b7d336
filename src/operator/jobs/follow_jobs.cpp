#include "operator/jobs/follow_jobs.h"

#include <limits>

#include "core/json_member.h"
#include "core/text.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "operator/jobs/job_status.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/jobs/run_verdict.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

std::optional<std::string> first_text_at(const json& value, std::initializer_list<const char*> pointers) {
  for (const char* pointer : pointers) {
    const json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_string()) continue;
    const std::string text(text::trim(value.at(at).get_ref<const std::string&>()));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<uint32_t> first_count_at(const json& value, std::initializer_list<const char*> pointers) {
  for (const char* pointer : pointers) {
    const json::json_pointer at(pointer);
    // A whole number that is not negative (a parsed one reads as unsigned, a built one as signed).
    if (!value.contains(at) || !value.at(at).is_number_integer() || value.at(at).get<int64_t>() < 0) continue;
    const uint64_t n = value.at(at).get<uint64_t>();
    return static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
  }
  return std::nullopt;
}

std::vector<std::string> files_changed_from_payload(const json& value) {
  for (const char* pointer : {"/files_changed", "/result/files_changed"}) {
    const json::json_pointer at(pointer);
    if (!value.contains(at) || !value.at(at).is_array()) continue;
    std::vector<std::string> out;
    for (const auto& item : value.at(at))
      if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
  }
  return {};
}

// A terminal word at the status pointers, as it stands.
// A terminal word at the status pointers as it stands, else its reading as a status word; else
// what the build loop's own words say.
std::optional<std::string> outcome_status_from_payload(const json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* pointer : {"/status", "/result/status"}) {
    const json::json_pointer at(pointer);
    if (!payload.contains(at) || !payload.at(at).is_string()) continue;
    const std::string word(text::trim(payload.at(at).get_ref<const std::string&>()));
    if (is_terminal_run_status(word)) return word;
    if (std::optional<std::string> read = normalize_run_status_word(word)) return read;
  }
  return build_loop_outcome_status(payload);
}

// Every entry of the map still open with a conversation, with a copy of it.
struct OpenEntry {
  std::string key;
  OperatorSessionEntry entry;
};

std::optional<OperatorResult> stored_outcome(db::Database& database, int64_t conversation,
                                             const std::string& session) {
  auto events = db::get_operator_events(database, conversation, session);
  if (!events) return std::nullopt;
  return find_session_outcome(*events, session);
}

}  // namespace

std::optional<OperatorResult> find_session_outcome(const json& events, std::string_view session_id) {
  if (!events.is_array()) return std::nullopt;
  const std::string session(text::trim(session_id));
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const json& event = *it;
    const json& payload = event.is_object() && event.contains("payload") ? event["payload"] : event;
    std::string type = trimmed_text_member(payload, "type");
    if (type.empty()) type = trimmed_text_member(event, "event_type");
    if (type == "op_finalizing" && !session.empty() &&
        (trimmed_text_member(event, "session_id") == session ||
         trimmed_text_member(payload, "session_id") == session ||
         trimmed_text_member(payload, "task_id") == session))
      return std::nullopt;
    if (session.empty()) continue;
    const std::string lower = text::ascii_lower(type);
    if (lower != "op_run_finished" && lower != "op_panel_done" && lower != "op_error") continue;
    if (lower != "op_error" && !(payload.is_object() && payload.value("finalized", json()) == json(true)))
      continue;
    // A pass the run goes on from (a plan read, a depth-limit end that a retry follows) sends an
    // op_error with its error alone; only the run's closing op_error carries the run's status.
    if (lower == "op_error" && !(payload.is_object() && payload.value("status", json()).is_string()))
      continue;
    bool named = false;
    bool other = false;
    const auto check = [&](const std::string& id) {
      if (id.empty()) return;
      named = true;
      if (id != session) other = true;
    };
    check(trimmed_text_member(event, "session_id"));
    for (const char* key : {"session_id", "task_id", "operator_session_id"})
      check(trimmed_text_member(payload, key));
    if (payload.is_object() && payload.contains("result"))
      for (const char* key : {"session_id", "task_id", "operator_session_id"})
        check(trimmed_text_member(payload["result"], key));
    if (!named || other) continue;
    OperatorResult result;
    std::string status = outcome_status_from_payload(payload).value_or("");
    if (status.empty())
      if (std::optional<std::string> said = first_text_at(payload, {"/summary", "/result/summary", "/error"}))
        status = normalize_run_status_word(*said).value_or("");
    if (status.empty()) status = lower == "op_panel_done" ? "done" : "error";
    result.status = terminal_status_or_error(status);
    result.summary =
        first_text_at(payload, {"/summary", "/result/summary", "/error", "/message"}).value_or("");
    result.files_changed = files_changed_from_payload(payload);
    result.iterations = first_count_at(payload, {"/iterations", "/turns", "/result/iterations"}).value_or(0);
    // The verdict the closing carries at its top or in its result, when it reads as one.
    for (const char* pointer : {"/verdict", "/result/verdict"}) {
      const json::json_pointer at(pointer);
      if (payload.is_object() && payload.contains(at) && read_run_verdict(payload.at(at))) {
        result.verdict = payload.at(at);
        break;
      }
    }
    return result;
  }
  return std::nullopt;
}

std::optional<OperatorResult> build_loop_outcome_of(const json& payload) {
  if (trimmed_text_member(payload, "type") != "op_run_finished" ||
      trimmed_text_member(payload, "scope") != "model_directed_build_loop")
    return std::nullopt;
  const std::optional<std::string> status = build_loop_outcome_status(payload);
  if (!status) return std::nullopt;
  OperatorResult outcome;
  outcome.status = *status;
  outcome.summary = trimmed_text_member(payload, "summary");
  if (payload.contains("verdict") && read_run_verdict(payload["verdict"]))
    outcome.verdict = payload["verdict"];
  if (payload.value("files_changed", json()).is_array())
    for (const json& file : payload["files_changed"])
      if (file.is_string()) outcome.files_changed.push_back(file.get<std::string>());
  outcome.iterations = first_count_at(payload, {"/iterations", "/turns"}).value_or(0);
  return outcome;
}

std::optional<OperatorRecord> adopt_build_loop_outcome(server::AppState& state) {
  if (!state.database) return std::nullopt;
  OperatorJobs& jobs = operator_jobs(state);
  const std::optional<OperatorRecord> live = jobs.live.snapshot();
  if (!live || !text::ascii_iequals(text::trim(live->status), "running") || live->conversation_id < 1)
    return std::nullopt;
  auto events = db::get_operator_events(*state.database, live->conversation_id, live->session_id);
  if (!events || !events->is_array()) return std::nullopt;
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const json& payload = it->is_object() && it->contains("payload") ? (*it)["payload"] : *it;
    const std::optional<OperatorResult> found = build_loop_outcome_of(payload);
    if (!found) continue;
    const OperatorResult& outcome = *found;
    return jobs.live.write([&](std::optional<OperatorRecord>& slot) -> std::optional<OperatorRecord> {
      if (!slot || slot->session_id != live->session_id ||
          !text::ascii_iequals(text::trim(slot->status), "running"))
        return std::nullopt;
      slot->status = outcome.status;
      slot->outcome = outcome;
      return *slot;
    });
  }
  return std::nullopt;
}

void follow_operator_job(server::AppState& state) {
  if (!state.database) return;
  (void)adopt_build_loop_outcome(state);
  OperatorJobs& jobs = operator_jobs(state);
  const auto live = jobs.live.snapshot();
  if (live && !is_terminal_run_status(live->status) && live->conversation_id >= 1) {
    if (auto outcome = stored_outcome(*state.database, live->conversation_id, live->session_id)) {
      const bool changed = jobs.live.write([&](std::optional<OperatorRecord>& slot) {
        if (!slot || slot->session_id != live->session_id || is_terminal_run_status(slot->status))
          return false;
        slot->status = outcome->status;
        slot->outcome = *outcome;
        return true;
      });
      if (changed)
        (void)db::finish_operator_session(*state.database, live->session_id, outcome->status,
                                          outcome->summary);
    }
  }
  std::vector<OpenEntry> open;
  jobs.book.read([&](const SessionBook& book) {
    for (const auto& [key, entry] : book.sessions)
      if (!is_terminal_run_status(entry.status) && entry.conversation_id >= 1 && !entry.worker_closing)
        open.push_back({key, entry});
  });
  std::vector<std::pair<OpenEntry, OperatorResult>> found;
  for (auto& item : open)
    if (auto outcome = stored_outcome(*state.database, item.entry.conversation_id, item.entry.task_id))
      found.emplace_back(std::move(item), std::move(*outcome));
  if (found.empty()) return;
  std::vector<std::pair<std::string, OperatorResult>> closed;
  jobs.book.write([&](SessionBook& book) {
    for (const auto& [item, outcome] : found) {
      auto it = book.sessions.find(item.key);
      if (it == book.sessions.end() || it->second.task_id != item.entry.task_id ||
          is_terminal_run_status(it->second.status) || it->second.worker_closing)
        continue;
      it->second.status = outcome.status;
      it->second.result = outcome;
      closed.emplace_back(item.entry.task_id, outcome);
    }
  });
  for (const auto& [session, outcome] : closed)
    (void)db::finish_operator_session(*state.database, session, outcome.status, outcome.summary);
}

}  // namespace sivo::operator_
