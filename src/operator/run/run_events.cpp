#include "operator/run/run_events.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/env_table.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

using nlohmann::json;

json make_todo_item(std::string_view text, std::string_view status) {
  return {{"content", text},
          {"status", status},
          {"activeForm", status == "in_progress" ? json(text) : json(nullptr)}};
}

std::string todo_item_text(const json& item) {
  for (const char* key : {"content", "text"}) {
    if (auto it = item.find(key); it != item.end() && it->is_string()) return it->get<std::string>();
  }
  return "Operator step";
}

namespace {

std::string last_component(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  return name.empty() ? path : name;
}

bool item_passed(const json& item) {
  if (item.value("status", json()).is_string() && item["status"] == "completed") return true;
  auto done = item.find("done");
  return done != item.end() && done->is_boolean() && done->get<bool>();
}

std::string status_of(const json& item) {
  auto it = item.find("status");
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<json> starting_todo_items(const std::vector<std::string>& files, Tristate changes_files) {
  std::vector<json> items;
  if (files.empty()) {
    if (changes_files == Tristate::yes)
      items.push_back(make_todo_item("Inspect or create the files needed for the task", "in_progress"));
    return items;
  }
  for (size_t i = 0; i < files.size() && i < 20; ++i)
    items.push_back(
        make_todo_item("Create or update " + last_component(files[i]), i == 0 ? "in_progress" : "pending"));
  if (files.size() > 20)
    items.push_back(
        make_todo_item("Produce the remaining " + std::to_string(files.size() - 20) + " file(s)", "pending"));
  return items;
}

void emit_visible_progress_plan(RunEventSender* sender, const std::vector<json>& items,
                                std::string_view label, std::string_view detail, std::string_view status) {
  if (items.empty()) return;
  const size_t total = items.size();
  size_t passed = 0;
  for (const auto& item : items) passed += item_passed(item) ? 1 : 0;
  size_t current = total - 1;
  for (size_t i = 0; i < total; ++i) {
    if (status_of(items[i]) == "in_progress") {
      current = i;
      break;
    }
    if (item_passed(items[i])) continue;
    current = i;
    break;
  }
  const size_t step = std::min(current + 1, total);
  const size_t pct = std::min<size_t>(passed * 100 / total, 100);
  std::string eta;
  if (passed >= total || status == "done")
    eta = "complete";
  else if (total > 4)
    eta = "depends on tool/model work; progress updates as each step clears";
  else
    eta = "usually seconds for this direct path";
  const std::string step_label = todo_item_text(items[current]);

  json plan_items = json::array();
  for (size_t i = 0; i < total; ++i) {
    const auto& item = items[i];
    auto id = item.find("id");
    const std::string status_text = status_of(item);
    plan_items.push_back(
        {{"id", id != item.end() && id->is_string() ? id->get<std::string>()
                                                    : "visible-step-" + std::to_string(i + 1)},
         {"desc", todo_item_text(item)},
         {"passes", item_passed(item)},
         {"status", status_text.empty() ? "pending" : status_text}});
  }
  emit_operator_event(sender, {{"type", "op_run_plan"},
                               {"source", "operator_visible_progress"},
                               {"passed", passed},
                               {"total", total},
                               {"done", passed >= total},
                               {"label", label},
                               {"detail", detail},
                               {"current_step", step},
                               {"current_step_label", step_label},
                               {"progress_pct", pct},
                               {"eta_hint", eta},
                               {"items", std::move(plan_items)}});
  emit_operator_event(sender, {{"type", "op_step_progress"},
                               {"completed_step", passed},
                               {"current_step", step},
                               {"total_steps", total},
                               {"progress_pct", pct},
                               {"label", label},
                               {"detail", detail},
                               {"current_step_label", step_label},
                               {"eta_hint", eta},
                               {"status", status},
                               {"items", items}});
}

std::vector<json> default_todo_progress(const std::vector<json>& items,
                                        const std::vector<std::string>& deliverables,
                                        const std::vector<std::string>& written, bool checking,
                                        bool verified) {
  auto lower_name = [](const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
  };
  std::vector<std::string> written_names;
  for (const auto& w : written) {
    if (std::string n = lower_name(w); !n.empty()) written_names.push_back(std::move(n));
  }
  auto is_written = [&](const std::string& name) {
    return std::find(written_names.begin(), written_names.end(), name) != written_names.end();
  };
  bool all_written = !deliverables.empty();
  for (const auto& d : deliverables) {
    const std::string n = lower_name(d);
    all_written = all_written && !n.empty() && is_written(n);
  }
  const bool started = checking || !written.empty() || verified;
  bool in_progress_taken = false;
  auto next_open = [&] {
    if (in_progress_taken) return std::string("pending");
    in_progress_taken = true;
    return std::string("in_progress");
  };
  std::vector<json> out;
  for (const auto& item : items) {
    const std::string text = todo_item_text(item);
    std::string status = status_of(item).empty() ? "pending" : status_of(item);
    if (verified) {
      status = "completed";
    } else if (text == "Read the request and choose the safest execution path" ||
               text.starts_with("Use project context from ")) {
      if (started) status = "completed";
    } else if (text.starts_with("Create or update ")) {
      std::string name = text.substr(std::string_view("Create or update ").size());
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      status = is_written(name) ? "completed" : !started ? "pending" : next_open();
    } else if (text.starts_with("Produce the remaining ")) {
      status = (all_written || !started) ? (all_written ? "completed" : "pending") : next_open();
    } else if (text == "Run tools, shortcuts, or specialist support as needed") {
      status = (checking || all_written) ? "in_progress" : "pending";
    } else if (text == "Verify the result and report useful evidence") {
      status = "pending";
    }
    out.push_back(make_todo_item(text, status));
  }
  bool behind = false;
  for (auto& item : out) {
    const std::string status = status_of(item);
    if (behind && (status == "completed" || status == "in_progress"))
      item = make_todo_item(todo_item_text(item), "pending");
    behind = behind || status != "completed";
  }
  return out;
}

void build_default_todo_items(RunEventSender* sender, const std::vector<json>& items,
                              const std::vector<std::string>& deliverables,
                              const std::vector<std::string>& written, bool checking, bool verified,
                              std::string_view headline, std::string_view note) {
  emit_visible_progress_plan(sender, default_todo_progress(items, deliverables, written, checking, verified),
                             headline, note, verified ? "done" : "running");
}

void emit_result_progress(RunEventSender* sender, const std::vector<json>& items, size_t completed,
                          std::string_view label, const OperatorResult& result) {
  emit_visible_progress_plan(sender, items, label, result.summary, result.status);
  emit_operator_event(sender, {{"type", "op_step_progress"},
                               {"completed_step", completed},
                               {"total_steps", items.size()},
                               {"label", label},
                               {"detail", result.summary},
                               {"files_changed", result.files_changed},
                               {"status", result.status}});
}

void emit_outcome_thinking(RunEventSender* sender, std::string_view label, const OperatorResult& result) {
  emit_operator_event(sender, {{"type", "op_thinking"},
                               {"label", label},
                               {"summary", result.summary},
                               {"files_changed", result.files_changed},
                               {"status", result.status}});
}

std::string direct_path_outcome_label(const OperatorResult& result) {
  if (result.status != "done") return "shortcut path: error";
  std::string lower = result.summary;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  if (has("but no visible non-sivo window title was detected"))
    return "screen captured; no non-Sivo window title";
  if (has("[computer_click]") && has("clicked 1 time") && (has("[computer_capture]") || has("screenshot")))
    return "click sent; screen re-captured";
  if (has("but") || has("could not") || has("failed")) return "direct path finished with a caveat";
  return "direct path finished";
}

namespace {

// The base name a todo item's text names as a file, if any: the first word that reads as one.
std::optional<std::string> item_file_name(const std::string& text) {
  for (const std::string_view blank_separated : blank_separated_words(text)) {
    std::string word(blank_separated);
    auto edge = [](char c) { return std::string_view("\"',.:;`").find(c) != std::string_view::npos; };
    while (!word.empty() && edge(word.front())) word.erase(0, 1);
    while (!word.empty() && edge(word.back())) word.pop_back();
    if (const size_t slash = word.rfind('/'); slash != std::string::npos) word = word.substr(slash + 1);
    const size_t first = word.find('.'), last = word.rfind('.');
    if (first == std::string::npos) continue;
    const std::string head = word.substr(0, first), ext = word.substr(last + 1);
    const bool letter = std::any_of(head.begin(), head.end(),
                                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    const bool ext_ok = !ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c));
    });
    if (letter && ext_ok) return word;
  }
  return std::nullopt;
}

}  // namespace

void report_direct_path_outcome(RunEventSender* sender, const std::vector<json>& todo,
                                const OperatorResult& result, std::string_view label) {
  emit_operator_event(sender, {{"type", "op_narration"}, {"text", label}});
  emit_outcome_thinking(sender, label, result);
  std::vector<json> marked;
  if (result.status == "done") {
    std::vector<std::string> names;
    for (const auto& f : result.files_changed)
      names.push_back(f.substr(f.rfind('/') == std::string::npos ? 0 : f.rfind('/') + 1));
    for (const auto& item : todo) {
      const auto file = item_file_name(todo_item_text(item));
      const bool written = !file || std::find(names.begin(), names.end(), *file) != names.end();
      marked.push_back(make_todo_item(todo_item_text(item), written ? "completed" : "pending"));
    }
  } else if (todo.size() == 1) {
    marked.push_back(make_todo_item(todo_item_text(todo[0]), "error"));
  } else {
    for (size_t i = 0; i < todo.size(); ++i)
      marked.push_back(make_todo_item(todo_item_text(todo[i]), i == 0   ? "completed"
                                                               : i == 1 ? "error"
                                                                        : "pending"));
  }
  size_t completed = 0;
  for (const auto& item : marked) completed += item_passed(item) ? 1 : 0;
  emit_result_progress(sender, marked, completed, label, result);
}

size_t count_green_lights(const std::vector<std::string>& words) {
  return static_cast<size_t>(std::count(words.begin(), words.end(), "green"));
}

std::string honest_done_status(const RunContext* run, const Env& env) {
  if (!env::on(env, "SIVO_OPERATOR_HONEST_DONE")) return "done";
  const auto verdict = kernel_verdict_lookup(run);
  if (verdict && !verdict->status.empty()) return verdict->status;
  return "done";
}

json terminal_event(const OperatorResult& result, std::optional<json> final_report,
                    const std::vector<json>& evidence, const std::optional<std::string>& preview_url) {
  json event = result.status == "done" ? json{{"type", "op_panel_done"},
                                              {"finalized", true},
                                              {"summary", result.summary},
                                              {"files_changed", result.files_changed},
                                              {"iterations", result.iterations},
                                              {"status", result.status}}
                                       : json{{"type", "op_error"},
                                              {"error", result.summary},
                                              {"summary", result.summary},
                                              {"files_changed", result.files_changed},
                                              {"iterations", result.iterations},
                                              {"status", result.status}};
  if (final_report) event["final_report"] = std::move(*final_report);
  if (!evidence.empty()) event["evidence"] = evidence;
  if (preview_url) event["preview_url"] = *preview_url;
  return event;
}

void emit_terminal_event(RunEventSender* sender, const OperatorResult& result,
                         std::optional<json> final_report, const std::vector<json>& evidence,
                         const std::optional<std::string>& preview_url) {
  if (sender) sender->emit_terminal(terminal_event(result, std::move(final_report), evidence, preview_url));
}

}  // namespace sivo::operator_
