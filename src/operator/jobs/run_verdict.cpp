#include "operator/jobs/run_verdict.h"

#include <algorithm>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/jobs/job_status.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

// A word is kept only when it is one of the terminal status words.
std::optional<std::string> terminal(std::optional<std::string> word) {
  if (word && is_terminal_run_status(*word)) return word;
  return std::nullopt;
}

template <typename T>
bool read_optional(const json& object, const char* key, std::optional<T>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

std::optional<RunVerdict> read_run_verdict(const json& value) {
  json object = value;
  if (value.is_array()) {
    if (value.size() != 6) return std::nullopt;
    object = json{{"failing_check", value[0]}, {"behaviour_verified", value[1]}, {"stopped_at", value[2]},
                  {"attempts", value[3]},      {"reverted", value[4]},           {"tests", value[5]}};
  }
  if (!object.is_object()) return std::nullopt;
  RunVerdict verdict;
  if (!read_optional(object, "failing_check", verdict.failing_check) ||
      !read_optional(object, "behaviour_verified", verdict.behaviour_verified) ||
      !read_optional(object, "tests", verdict.tests))
    return std::nullopt;
  if (auto it = object.find("stopped_at"); it != object.end()) {
    if (!it->is_string()) return std::nullopt;
    verdict.stopped_at = it->get<std::string>();
  }
  if (auto it = object.find("attempts"); it != object.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0 || it->get<int64_t>() > UINT32_MAX)
      return std::nullopt;
    verdict.attempts = static_cast<uint32_t>(it->get<int64_t>());
  }
  if (auto it = object.find("reverted"); it != object.end()) {
    if (!it->is_boolean()) return std::nullopt;
    verdict.reverted = it->get<bool>();
  }
  return verdict;
}

std::optional<std::string> build_loop_incomplete_status(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t.empty()) return std::nullopt;
  if (text::contains(t, "model_directed_build_incomplete:") ||
      text::contains(t, "model-directed-build-incomplete:") || text::contains(t, "did not converge after") ||
      text::contains(t, "did not converge because the same run_and_verify failure repeated") ||
      text::contains(t, "hit the 60-turn bound") ||
      (text::contains(t, "stopped before completion") && text::contains(t, "still converging")))
    return terminal("incomplete");
  if (text::contains(t, "model-directed build tool-loop call failed") ||
      text::contains(t, "model-directed build tool loop call failed") ||
      text::contains(t, "model-directed build model-call failed") ||
      text::contains(t, "model-directed build provider error"))
    return terminal("error");
  return std::nullopt;
}

std::optional<std::string> normalize_run_status_word(std::string_view text) {
  std::string word = text::ascii_lower(text::trim(text));
  std::replace(word.begin(), word.end(), '_', '-');
  const auto is = [&word](std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, std::string_view(word)) != words.end();
  };
  if (is({"done", "complete", "completed", "pass", "passed"})) return terminal("done");
  if (is({"partial"})) return terminal("partial");
  if (is({"incomplete"})) return terminal("incomplete");
  if (is({"error", "failed", "failure", "needs-input"})) return terminal("error");
  if (is({"cancelled", "canceled"})) return terminal("cancelled");
  if (is({"interrupted", "aborted", "stopped"})) return terminal("interrupted");
  if (is({"timeout"})) return terminal("timeout");
  return run_and_verify_pass_status(text);
}

std::optional<std::string> run_and_verify_pass_status(std::string_view text) {
  if (std::optional<std::string> word = build_loop_incomplete_status(text)) return word;
  const std::string t = text::ascii_lower(text::trim(text));
  if (text::contains(t, "run_and_verify pass") && text::contains(t, "model-directed") &&
      text::contains(t, "built"))
    return terminal("done");
  return std::nullopt;
}

std::optional<std::string> text_at_pointer(const json& value, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!value.is_object() || !value.contains(p) || !value.at(p).is_string()) return std::nullopt;
  const std::string_view t = text::trim(value.at(p).get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> build_loop_outcome_status(const json& payload) {
  for (const char* p : {"/status", "/summary", "/result/status", "/result/summary", "/error", "/message"})
    if (std::optional<std::string> t = text_at_pointer(payload, p))
      if (std::optional<std::string> word = build_loop_incomplete_status(*t)) return word;
  for (const char* p : {"/status", "/result/status"})
    if (std::optional<std::string> t = text_at_pointer(payload, p))
      if (std::optional<std::string> word = normalize_run_status_word(*t)) return word;
  for (const char* p : {"/summary", "/result/summary", "/error", "/message"})
    if (std::optional<std::string> t = text_at_pointer(payload, p))
      if (std::optional<std::string> word = run_and_verify_pass_status(*t)) return word;
  return std::nullopt;
}

}  // namespace sivo::operator_
