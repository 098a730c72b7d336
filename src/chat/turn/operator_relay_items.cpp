#include "chat/turn/operator_relay_items.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "core/chat_clip.h"
#include "core/json.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/door/jobs.h"
#include "providers/thinking.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> trimmed_member(const json& object, const char* key) {
  std::optional<std::string> value = text_member(object, key);
  if (!value) return std::nullopt;
  std::string trimmed(text::trim(*value));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

json tool_of(const json& event) {
  if (std::optional<std::string> tool = text_member(event, "tool")) return *tool;
  if (std::optional<std::string> tool = text_member(event, "tool_name")) return *tool;
  return nullptr;
}

json member_or_null(const json& event, const char* key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it == event.end() ? json(nullptr) : *it;
}

bool has_preview_address(const json& value) {
  return operator_::build_operator_result_payload_fields(value).has_value();
}

std::optional<json> preview_item(const json& event) {
  json kept = json::array();
  if (auto it = event.find("previews"); it != event.end() && it->is_array()) {
    size_t seen = 0;
    for (const auto& preview : *it) {
      if (seen++ == 3) break;
      if (has_preview_address(preview)) kept.push_back(preview);
    }
  }
  std::optional<std::string> live = text_member(event, "live_url");
  if (!event.contains("live_url")) live = text_member(event, "open_url");
  if (live && text::trim(*live).empty()) live.reset();
  if (kept.empty() && !live) return std::nullopt;
  const json address = live ? json(*live) : json(nullptr);
  return json{{"kind", "preview"}, {"tool", "preview"},   {"file", member_or_null(event, "file")},
              {"previews", kept},  {"live_url", address}, {"open_url", address}};
}

std::optional<json> tool_result_item(const json& event) {
  auto found = event.find("result");
  if (found == event.end()) return std::nullopt;
  json result = *found;
  if (result.is_string()) {
    Result<json> parsed = parse_json(result.get_ref<const std::string&>());
    if (parsed) result = std::move(*parsed);
  }
  const bool carries_preview = has_preview_address(result) ||
                               (result.is_object() && result.contains("browser_trace")) ||
                               (result.is_object() && result.contains("previews") &&
                                result["previews"].is_array() && !result["previews"].empty());
  if (carries_preview) return json{{"kind", "tool_result"}, {"tool", tool_of(event)}, {"result", result}};
  std::optional<std::string> output;
  if (result.is_string()) {
    output = result.get<std::string>();
  } else {
    for (const char* key : {"output", "stdout", "stderr", "text", "content", "error"})
      if ((output = text_member(result, key))) break;
  }
  if (!output) return std::nullopt;
  const std::string_view trimmed = text::trim(*output);
  if (trimmed.empty()) return std::nullopt;
  return json{{"kind", "text_output"},
              {"tool", tool_of(event)},
              {"text", redact::clip_output_for_chat(trimmed)},
              {"iteration", member_or_null(event, "iteration")},
              {"phase", member_or_null(event, "phase")}};
}

// The first 5 words of the task, lower-cased, joined with "_", ASCII letters, digits and "_" only,
// 48 characters at most.
std::string lesson_slug(std::string_view task) {
  std::string joined;
  size_t words = 0;
  for (std::string_view word : text::split_whitespace(task)) {
    if (words++ == 5) break;
    if (!joined.empty()) joined += '_';
    joined += word;
  }
  std::string slug;
  for (char c : text::ascii_lower(joined)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '_') slug += c;
    if (slug.size() == 48) break;
  }
  return slug;
}

std::string first_words(std::string_view text, size_t count) {
  std::string out;
  size_t words = 0;
  for (std::string_view word : text::split_whitespace(text)) {
    if (words++ == count) break;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string file_name_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

OperatorDispatchOptions operator_dispatch_options(const json& frame,
                                                  const std::optional<std::string>& stored_context_mode) {
  OperatorDispatchOptions o;
  if (std::optional<std::string> tab = trimmed_member(frame, "operator_tab_id")) o.tab_id = *tab;
  if (std::optional<std::string> access = text_member(frame, "access_mode"))
    o.access = *access;
  else if (std::optional<std::string> access = text_member(frame, "access"))
    o.access = *access;
  if (std::optional<std::string> gpu = trimmed_member(frame, "gpu")) o.gpu = *gpu;
  if (std::optional<std::string> mode = text_member(frame, "context_mode"))
    o.context_mode = *mode;
  else if (stored_context_mode)
    o.context_mode = *stored_context_mode;
  o.reasoning = trimmed_member(frame, "reasoning");
  if (o.reasoning)
    if (std::optional<providers::ThinkingLevel> level = providers::parse_thinking_level(*o.reasoning))
      o.thinking_level = std::string(providers::thinking_level_name(*level));
  o.project_dir = trimmed_member(frame, "project_dir");
  return o;
}

OperatorContextMode parse_operator_context_mode(std::string_view text) {
  const std::string mode = text::ascii_lower(text::trim(text));
  if (mode == "max") return {1, 0};
  if (!mode.starts_with("manual")) return {0, 0};
  std::string_view rest = std::string_view(mode).substr(6);
  while (!rest.empty() &&
         (rest.front() == ':' || rest.front() == '=' || rest.front() == ' ' || rest.front() == '-'))
    rest.remove_prefix(1);
  uint32_t tokens = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), tokens);
  (void)end;
  return {2, error == std::errc() ? tokens : 0};
}

std::optional<std::string> stored_operator_context_mode(std::string_view mode,
                                                        std::optional<uint32_t> window_override) {
  const std::string_view trimmed = text::trim(mode);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "manual" && window_override && *window_override > 0)
    return fmt::format("manual:{}", *window_override);
  return std::string(trimmed);
}

std::optional<json> operator_event_to_result_item(const json& event) {
  if (!event.is_object()) return std::nullopt;
  const std::string type = text_member(event, "type").value_or("");
  if (type == "op_preview") return preview_item(event);
  if (type != "tool_result") return std::nullopt;
  return tool_result_item(event);
}

json emit_operator_run_finished(std::string_view session_id, std::string_view status,
                                std::string_view summary, uint32_t iterations) {
  return json{{"type", "op_run_finished"},
              {"finalized", true},
              {"session_id", std::string(session_id)},
              {"status", std::string(status)},
              {"summary", std::string(summary)},
              {"iterations", iterations}};
}

std::string_view describe_tool_step(std::string_view tool_name) {
  struct Row {
    std::initializer_list<std::string_view> names;
    std::string_view phrase;
  };
  static const Row kRows[] = {
      {{"write_file", "create_file", "append_file"}, "writing"},
      {{"str_replace", "edit_file", "insert"}, "editing"},
      {{"read_file"}, "reading"},
      {{"bash", "shell", "run_command"}, "running a command"},
      {{"list_dir", "glob", "grep", "search"}, "looking through the folder"},
      {{"web_search", "web_fetch"}, "looking something up"},
      {{"browser_screenshot", "computer_capture"}, "taking a look at the screen"},
  };
  for (const Row& row : kRows)
    for (std::string_view name : row.names)
      if (name == tool_name) return row.phrase;
  return "the last step";
}

std::optional<LastToolStep> tool_step_of_event(const json& event) {
  const std::string type = text_member(event, "type").value_or("");
  if (type != "tool_call" && type != "tool_result") return std::nullopt;
  const json tool = tool_of(event);
  if (!tool.is_string() || tool.get_ref<const std::string&>().empty()) return std::nullopt;
  LastToolStep step{tool.get<std::string>(), {}};
  for (const char* key : {"file", "path"})
    if (std::optional<std::string> file = trimmed_member(event, key)) {
      step.file = file_name_of(*file);
      break;
    }
  return step;
}

std::string with_last_step(std::string closing_line, const LastToolStep& step) {
  std::string line(text::trim(closing_line));
  while (!line.empty() && line.back() == '.') line.pop_back();
  line += "; the last step that ran was ";
  line += describe_tool_step(step.tool);
  if (!step.file.empty()) line += " " + step.file;
  line += ".";
  return line;
}

bool is_finishing_event_type(std::string_view type) {
  return type == "op_finalizing" || type == "op_run_finished" || type == "op_panel_done";
}

bool keeps_build_folder(std::string_view status) {
  return status == "done" || status == "complete" || status == "completed" || status == "partial";
}

std::optional<RunLesson> run_lesson(std::string_view task, std::string_view status,
                                    const std::vector<std::string>& files, std::string_view summary) {
  const bool success = keeps_build_folder(status) && !files.empty();
  const bool failure = status == "error" || status == "failed" || status == "timeout";
  if (!success && !failure) return std::nullopt;
  RunLesson lesson;
  lesson.kind = success ? "solution" : "lesson";
  lesson.name = lesson.kind + "_" + lesson_slug(task);
  std::string names;
  for (size_t i = 0; i < files.size() && i < 5; ++i) {
    if (!names.empty()) names += ", ";
    names += file_name_of(files[i]);
  }
  const std::string notes =
      text::trim(summary).empty() ? std::string("(none)") : text::utf8_prefix_chars(summary, 300);
  lesson.text =
      fmt::format("TASK: {}. OUTCOME: {}. FILES: {}. NOTES: {}", first_words(task, 24), status, names, notes);
  return lesson;
}

std::optional<json> built_page_panel_offer(const std::optional<std::string>& preview_url,
                                           std::string_view status, const std::vector<std::string>& files) {
  if (!preview_url || text::trim(*preview_url).empty()) return std::nullopt;
  std::string title = "Built page";
  for (const auto& path : files)
    if (text::ascii_lower(path).ends_with(".html")) {
      title = file_name_of(path);
      break;
    }
  const std::string_view meta = status == "done"      ? "built and verified - try it here"
                                : status == "partial" ? "built, not fully verified - try it here"
                                                      : "as built so far";
  return json{{"type", "action"},
              {"action",
               {{"type", "open_panel"},
                {"title", title},
                {"meta", std::string(meta)},
                {"url", *preview_url},
                {"trusted", true}}}};
}

}  // namespace sivo::chat
