#include "operator/kernel/result_hygiene.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/json.h"
#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::kernel {

using nlohmann::json;

namespace {


bool is_failure_text(std::string_view t) {
  for (std::string_view p :
       {"error:", "error ", "failed:", "failure:", "blocked:", "sandbox command blocked:", "could not "})
    if (t.starts_with(p)) return true;
  for (std::string_view p : {"] error:", "] blocked:", "] validation failed:", "] held for safety:",
                             " ok=false", " success=false", " status=error", " status=failed"})
    if (contains(t, p)) return true;
  return false;
}

std::string lead_line(std::string_view result) {
  for (auto line : text::split_lines(result)) {
    auto t = text::trim(line);
    if (!t.empty()) return text::ascii_lower(t);
  }
  return {};
}

enum class Verdict { failure, success, undecided };

bool failure_value(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return true;
  if (v.is_string()) return !text::trim(v.get_ref<const std::string&>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

Verdict json_result_verdict(const json& v) {
  if (v.is_array()) {
    bool any_success = false;
    for (const auto& e : v) {
      Verdict r = json_result_verdict(e);
      if (r == Verdict::failure) return Verdict::failure;
      any_success = any_success || r == Verdict::success;
    }
    return any_success ? Verdict::success : Verdict::undecided;
  }
  if (!v.is_object()) return Verdict::undecided;
  bool marked = false;
  for (const char* key : {"ok", "success"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_boolean()) {
      if (!it->get<bool>()) return Verdict::failure;
      marked = true;
    }
  }
  if (auto it = v.find("blocked"); it != v.end() && *it == json(true)) return Verdict::failure;
  for (const char* key : {"status", "state"}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) continue;
    const std::string w = text::ascii_lower(text::trim(it->get_ref<const std::string&>()));
    for (std::string_view bad :
         {"error", "failed", "failure", "blocked", "denied", "rejected", "cancelled", "canceled", "timeout"})
      if (w == bad) return Verdict::failure;
    for (std::string_view good : {"ok", "success", "passed", "done", "completed"})
      if (w == good) marked = true;
  }
  auto code = v.find("exit_code");
  if (code == v.end()) code = v.find("exitCode");
  if (code != v.end() && code->is_number_integer()) {
    if (code->get<int64_t>() != 0) return Verdict::failure;
    marked = true;
  }
  for (const char* key : {"error", "error_message", "failure"}) {
    auto it = v.find(key);
    if (it != v.end() && failure_value(*it)) return Verdict::failure;
  }
  for (const char* key : {"result", "response"}) {
    auto it = v.find(key);
    if (it == v.end() || !(it->is_object() || it->is_array())) continue;
    Verdict r = json_result_verdict(*it);
    if (r == Verdict::failure) return Verdict::failure;
    marked = marked || r == Verdict::success;
  }
  return marked ? Verdict::success : Verdict::undecided;
}

void collect_failure_details(const json& v, std::vector<std::string>& out) {
  static constexpr std::array kVolatile = {"path", "file",       "file_path", "url",
                                           "line", "column",     "port",      "timestamp",
                                           "time", "request_id", "trace_id",  "id"};
  static constexpr std::array kStable = {"code",  "error_code", "kind",    "type",  "status",
                                         "state", "error",      "message", "reason"};
  if (v.is_array()) {
    for (const auto& e : v) collect_failure_details(e, out);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [raw_key, value] : v.items()) {
    const std::string key = text::ascii_lower(raw_key);
    if (std::ranges::find(kVolatile, key) != kVolatile.end()) continue;
    if (std::ranges::find(kStable, key) != kStable.end()) {
      if (value.is_boolean() || value.is_number()) {
        out.push_back(key + "=" + value.dump());
      } else if (value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty()) {
        out.push_back(key + "=" + value.get<std::string>());
      } else if (value.is_object() || value.is_array()) {
        collect_failure_details(value, out);
      }
      continue;
    }
    if (value.is_object() || value.is_array()) collect_failure_details(value, out);
  }
}

bool has_json_failure_markers(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact.push_back(static_cast<char>(std::tolower(c)));
  for (std::string_view m : {"\"ok\":false", "\"success\":false", "\"status\":\"error\"",
                             "\"status\":\"failed\"", "\"status\":\"failure\"", "\"status\":\"blocked\"",
                             "\"state\":\"error\"", "\"state\":\"failed\"", "\"state\":\"blocked\""})
    if (contains(compact, m)) return true;
  return false;
}

// The whole number after the later of "exit code" and "exit status", if any.
std::optional<int64_t> exit_number(std::string_view whole) {
  const size_t code = whole.find("exit code");
  const size_t status = whole.find("exit status");
  size_t at = std::string_view::npos;
  size_t len = 0;
  if (code != std::string_view::npos) at = code, len = 9;
  if (status != std::string_view::npos && (at == std::string_view::npos || status > at))
    at = status, len = 11;
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + len;
  while (i < whole.size() && !std::isdigit(static_cast<unsigned char>(whole[i])) && whole[i] != '-') ++i;
  size_t j = i;
  while (j < whole.size() && (std::isdigit(static_cast<unsigned char>(whole[j])) || whole[j] == '-')) ++j;
  if (i == j) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(whole.data() + i, whole.data() + j, n);
  if (ec != std::errc() || p != whole.data() + j) return std::nullopt;
  return n;
}

ToolOutcome failure(std::string text, std::string_view lead) {
  const std::string lower = text::ascii_lower(text);
  const bool malformed = contains(lead, "validation failed") || contains(lower, "validation_failed") ||
                         contains(lower, "schema_validation") || contains(lower, "validation error");
  return {ToolOutcomeKind::failure, std::move(text), malformed};
}

ToolOutcome success() { return {ToolOutcomeKind::success, {}, false}; }

}  // namespace

std::string_view execution_outcome_word(ToolOutcomeKind kind) {
  switch (kind) {
    case ToolOutcomeKind::success:
      return "success";
    case ToolOutcomeKind::failure:
      return "failure";
    case ToolOutcomeKind::legacy_unknown:
      break;
  }
  return "legacy_unknown";
}

bool is_successful_read_result(std::string_view result) {
  size_t start = 0;
  while (start < result.size() && std::isspace(static_cast<unsigned char>(result[start]))) ++start;
  const std::string t = text::ascii_lower(result.substr(start));
  if (t.starts_with("error") || t.starts_with("blocked")) return false;
  const std::string first = t.substr(0, t.find('\n'));
  return !(first.starts_with("[read_file ") && contains(first, "requested start line"));
}

bool is_write_family_tool(std::string_view tool) {
  static constexpr std::array kNames = {"write_file",    "edit_file",         "str_replace",
                                        "append_file",   "multi_edit",        "apply_patch",
                                        "replace_lines", "insert_after_line", "delete_lines"};
  return std::ranges::find(kNames, tool) != kNames.end();
}

ToolOutcome classify_tool_result(std::string_view tool, std::string_view result) {
  const std::string lead = lead_line(result);
  const std::string whole = text::ascii_lower(result);
  if (tool == "read_file")
    return is_successful_read_result(result) ? success() : failure(std::string(result), lead);
  if (tool == "web_search") {
    // The answer is JSON; a search that failed has no results and its error as the raw text.
    std::string said = lead;
    if (lead.starts_with("{"))
      if (auto parsed = parse_json(result); parsed && parsed->is_object() && parsed->contains("raw_fallback") &&
                                            (*parsed)["raw_fallback"].is_string())
        said = lead_line((*parsed)["raw_fallback"].get_ref<const std::string&>());
    return said.starts_with("search error:") || said.starts_with("search parse error:")
               ? failure(std::string(result), said)
               : success();
  }
  if (tool == "web_fetch")
    return lead.starts_with("fetch error:") || lead.starts_with("fetch blocked:") ||
                   lead.starts_with("error reading response:")
               ? failure(std::string(result), lead)
               : success();
  if (tool == "list_files" || tool == "search_content") {
    const std::string_view prefix = tool == "list_files" ? "error listing " : "error searching ";
    return lead.starts_with(prefix) || is_failure_text(lead) ? failure(std::string(result), lead) : success();
  }
  if (tool == "count_lines" || tool == "understand_codebase" || tool == "recall_memory" ||
      tool == "search_components")
    return is_failure_text(lead) ? failure(std::string(result), lead) : success();
  if (is_write_family_tool(tool)) {
    const bool bad = lead.starts_with("error") || lead.starts_with("failed") || is_failure_text(lead);
    const bool refused = contains(whole, "permission denied") || contains(whole, "refusing") ||
                         contains(whole, "verification failed");
    const bool missing = contains(whole, "no such file or directory") || contains(whole, "could not");
    if ((contains(whole, "wrote") && (contains(whole, "byte") || contains(whole, "verified"))) ||
        contains(whole, "applied"))
      return bad || refused ? failure(std::string(result), lead) : success();
    if (bad || refused) return failure(std::string(result), lead);
    if (contains(whole, "replaced")) return success();
    if (missing) return failure(std::string(result), lead);
    return {};
  }
  static constexpr std::array kShellLike = {"bash",    "run_command", "shell",  "terminal",
                                            "monitor", "python",      "compute"};
  if (std::ranges::find(kShellLike, tool) != kShellLike.end()) {
    if (auto code = exit_number(whole)) return *code == 0 ? success() : failure(std::string(result), lead);
  }
  auto parsed = parse_json(text::trim(result));
  if (!parsed) {
    if (has_json_failure_markers(result)) return failure(std::string(result), lead);
  } else {
    const Verdict verdict = json_result_verdict(*parsed);
    if (verdict == Verdict::success) return success();
    if (verdict == Verdict::failure) {
      std::vector<std::string> details;
      collect_failure_details(*parsed, details);
      std::string joined;
      for (const auto& d : details) joined += (joined.empty() ? "" : " ") + d;
      return failure(joined.empty() ? std::string("structured tool failure") : joined, lead);
    }
  }
  if (is_failure_text(lead)) return failure(std::string(result), lead);
  return {};
}

std::string plain_result_block(std::string_view tool, std::string_view result) {
  return fmt::format("[{}] {}", tool, result);
}

}  // namespace sivo::operator_::kernel
