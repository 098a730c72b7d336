#include "operator/execute/working_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "core/text.h"
#include "operator/kernel/transcript_compaction.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

using nlohmann::json;

namespace {

constexpr size_t kFoldBytes = 4000;

// Not an address, at least 3 characters, and a dot inside its last path part.
bool names_a_file(std::string_view token) {
  if (token.size() < 3 || contains(token, "://")) return false;
  const size_t slash = token.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? token : token.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < last.size();
}

std::optional<size_t> read_number(std::string_view text) {
  const std::string trimmed(text::trim(text));
  size_t value = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

// What the step was about: the line after the first marker found, else the plan's first line.
std::string step_objective(std::string_view text, std::string_view plan_text) {
  for (std::string_view marker :
       {"Implement ONLY this step now:", "Now do step",
        "ADD the following without removing anything that works:", "Fix/complete these items"}) {
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) continue;
    for (const auto line : text::split_lines(text.substr(at + marker.size())))
      if (!text::trim(line).empty()) return std::string(text::trim(line));
  }
  for (const auto line : text::split_lines(plan_text))
    if (!text::trim(line).empty()) return std::string(text::trim(line));
  return "completed prior work";
}

// At most `limit` characters: a longer text keeps limit - 1 of them and ends with "…".
std::string cut_to_chars(std::string_view text, size_t limit) {
  if (text::char_count(text) <= limit) return std::string(text);
  return text::utf8_prefix_chars(text, limit == 0 ? 0 : limit - 1) + "…";
}

// The last `n` characters of the text (a character is never split).
std::string last_chars(std::string_view text, size_t n) {
  size_t skip = text::char_count(text) > n ? text::char_count(text) - n : 0;
  size_t at = 0;
  while (skip > 0 && at < text.size()) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    --skip;
  }
  return std::string(text.substr(at));
}

void replace_content(json& message, std::string content) {
  if (message.is_object()) message["content"] = std::move(content);
}

// The start of a kept tail that never opens on a tool result whose call was left out.
size_t tail_start_without_orphans(const json& messages, size_t start) {
  while (start + 1 < messages.size() && messages[start].value("role", "") == "tool") ++start;
  return start;
}

// The tool name after "\"name\"" in a text call, skipping blanks, quotes and colons.
std::string name_after_key(std::string_view text) {
  const size_t at = text.find("\"name\"");
  if (at == std::string_view::npos) return {};
  size_t i = at + 6;
  while (i < text.size() && (text[i] == ' ' || text[i] == '"' || text[i] == ':')) ++i;
  size_t j = i;
  while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
  return std::string(text.substr(i, j - i));
}

std::string path_after_key(std::string_view text) {
  const size_t at = text.find("\"path\"");
  if (at == std::string_view::npos) return {};
  size_t i = text.find('"', at + 6);
  if (i == std::string_view::npos) return {};
  const size_t j = text.find('"', i + 1);
  if (j == std::string_view::npos) return {};
  return std::string(text.substr(i + 1, j - i - 1));
}

// The first 300 bytes, or the whole text when byte 300 falls inside a character.
std::string_view head_bytes(std::string_view text) {
  if (text.size() <= 300 || (static_cast<unsigned char>(text[300]) & 0xC0) == 0x80) return text;
  return text.substr(0, 300);
}

std::string step_label(std::string name, const std::string& path) {
  if (path.empty()) return name;
  return fmt::format("{}({})", name, text::utf8_prefix_chars(path, 60));
}

// The step labels of one assistant message: its calls on the wire, else the call its text names.
std::vector<std::string> step_labels_of(const json& message) {
  std::vector<std::string> out;
  if (message.contains("tool_calls") && message["tool_calls"].is_array()) {
    for (const auto& call : message["tool_calls"]) {
      const std::string name = call.value("/function/name"_json_pointer, std::string());
      if (name.empty()) continue;
      out.push_back(
          step_label(name, path_after_key(call.value("/function/arguments"_json_pointer, std::string()))));
    }
    if (!out.empty()) return out;
  }
  const std::string text = kernel::message_text(message);
  if (const std::string name = name_after_key(text); !name.empty())
    out.push_back(step_label(name, path_after_key(text)));
  return out;
}

constexpr std::string_view kStepsOpen =
    "[Older steps were trimmed to keep context focused. WHAT ALREADY HAPPENED (do not redo; anything marked "
    "FAILED "
    "needs a DIFFERENT approach): ";
constexpr std::string_view kStepsClose =
    ". The files on disk are the source of truth — re-read a file with read_file if unsure.]";

// The step list of an earlier trim's note ("…" of a cut list dropped), or empty.
std::string earlier_steps(const json& message) {
  if (message.value("role", "") != "user" || !message.contains("content") || !message["content"].is_string())
    return {};
  std::string_view text = message["content"].get_ref<const std::string&>();
  if (!text.starts_with(kStepsOpen) || !text.ends_with(kStepsClose)) return {};
  text = text.substr(kStepsOpen.size(), text.size() - kStepsOpen.size() - kStepsClose.size());
  if (text.starts_with("…")) text.remove_prefix(std::string_view("…").size());
  return std::string(text);
}

}  // namespace

bool is_critical_message(std::string_view text) {
  if (contains(text, "Mutation Ledger") || contains(text, "Files Changed")) return true;
  const std::string lower = text::ascii_lower(text);
  for (std::string_view word : {"error", "failed", "traceback", "panic", "compile errors"})
    if (contains(lower, word)) return true;
  return false;
}

bool is_protected_message(std::string_view text) {
  for (std::string_view mark :
       {"BEHAVIOR CONTRACT", "__sivoState", "__sivoActions", "__sivoSelfTest", "USER UPDATE while you work"})
    if (contains(text, mark)) return true;
  return false;
}

std::optional<std::string> read_path_of(std::string_view text) {
  size_t at = std::string_view::npos;
  for (std::string_view marker : {"[read_file]", "read_file", "[auto-read]", "[auto-reread]"})
    if (at = text.find(marker); at != std::string_view::npos) {
      at += marker.size();
      break;
    }
  if (at == std::string_view::npos) return std::nullopt;
  std::string token;
  auto take = [&]() -> std::optional<std::string> {
    std::string_view t = token;
    while (!t.empty() && (t.front() == ':' || t.front() == ';' || t.front() == '`')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ':' || t.back() == ';' || t.back() == '`')) t.remove_suffix(1);
    std::optional<std::string> out;
    if (names_a_file(t)) out = std::string(t);
    token.clear();
    return out;
  };
  for (size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) ||
        std::string_view("\"'(),[]{}").find(c) != std::string_view::npos) {
      if (auto path = take()) return path;
      continue;
    }
    token += c;
  }
  return take();
}

bool is_full_file_content(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  for (std::string_view start : {"<!DOCTYPE html", "<html", "use ", "mod ", "fn ", "pub ", "import ",
                                 "export ", "const ", "let ", "class ", "{\n"})
    if (trimmed.starts_with(start)) return true;
  return contains(text, "Return the complete contents of") ||
         contains(text, "Return the COMPLETE updated contents") ||
         contains(text, "Return the COMPLETE updated file");
}

std::optional<size_t> fold_superseded_turns(json& messages, const std::vector<std::string>& touched,
                                            std::string_view plan_text) {
  if (!messages.is_array() || messages.size() < 8) return std::nullopt;
  std::map<std::string, size_t> latest_read;
  std::optional<size_t> latest_full;
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(kernel::message_text(m));
  for (size_t i = 2; i < messages.size(); ++i) {
    if (texts[i].size() < kFoldBytes || is_critical_message(texts[i])) continue;
    if (!is_protected_message(texts[i]))
      if (auto path = read_path_of(texts[i])) latest_read[*path] = i;
    if (is_full_file_content(texts[i])) latest_full = i;
  }
  std::string files = "none yet";
  if (!touched.empty()) {
    files.clear();
    for (const auto& f : touched) files += (files.empty() ? "" : ", ") + f;
  }
  bool folded = false;
  for (size_t i = 2; i + 4 < messages.size(); ++i) {
    const std::string& t = texts[i];
    if (t.size() < kFoldBytes || is_critical_message(t)) continue;
    if (auto path = read_path_of(t)) {
      if (is_protected_message(t)) continue;
      if (latest_read[*path] > i) {
        replace_content(messages[i],
                        fmt::format("[Context folded: superseded-read] Read `{}` earlier; a newer read "
                                    "is still in active context. Step evidence retained as done.",
                                    *path));
        folded = true;
        continue;
      }
    }
    if (is_full_file_content(t) && latest_full && *latest_full > i) {
      replace_content(
          messages[i],
          fmt::format("[Context folded: superseded-full-file] Step {} `{}`: done; superseded by a newer "
                      "complete file still in active context; files changed: {}.",
                      i - 1, cut_to_chars(step_objective(t, plan_text), 160), files));
      folded = true;
    }
  }
  if (!folded) return std::nullopt;
  size_t active = 0;
  for (const auto& m : messages)
    if (m.is_object() && m.contains("content") && m["content"].is_string())
      active += m["content"].get_ref<const std::string&>().size();
  return active;
}

std::optional<size_t> snip_history_request(const std::vector<std::string>& call_arguments) {
  std::optional<size_t> out;
  for (const auto& args : call_arguments) {
    if (!contains(args, "\"action\":\"snip_history\"")) continue;
    const size_t at = args.find("\"keep_last\":");
    if (at == std::string::npos) continue;
    const size_t from = at + std::string_view("\"keep_last\":").size();
    const size_t close = args.find('}', from);
    if (auto n = read_number(std::string_view(args).substr(
            from, close == std::string::npos ? std::string::npos : close - from))) {
      // Each request cuts what the one before left: the smallest of them is what remains.
      const size_t keep = *n < 3 ? 2 : *n;
      out = out ? std::min(*out, keep) : keep;
    }
  }
  return out;
}

bool snip_history(json& messages, size_t keep_last) {
  if (!messages.is_array() || keep_last == 0 || keep_last >= messages.size()) return false;
  const size_t start = tail_start_without_orphans(messages, messages.size() - (keep_last - 1));
  json out = json::array({messages[0]});
  for (size_t i = start; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  messages = std::move(out);
  return true;
}

WorkingCaps read_working_caps(const Env& env) {
  WorkingCaps caps;
  if (auto v = env.get("SIVO_OPERATOR_WORKING_MSGS"))
    if (auto n = read_number(*v); n && *n >= 8) caps.messages = *n;
  if (auto v = env.get("SIVO_OPERATOR_WORKING_CHARS"))
    if (auto n = read_number(*v); n && *n >= 20000) caps.chars = *n;
  return caps;
}

bool trim_working_set(json& messages, const WorkingCaps& caps) {
  if (!messages.is_array() || messages.size() < 3) return false;
  size_t chars = 0;
  for (size_t i = 1; i < messages.size(); ++i)
    if (messages[i].is_object() && messages[i].contains("content") && messages[i]["content"].is_string())
      chars += messages[i]["content"].get_ref<const std::string&>().size();
  if (chars <= caps.chars && messages.size() <= caps.messages) return false;
  const size_t keep = std::min<size_t>(messages.size() - 2, 10);
  const size_t start = tail_start_without_orphans(messages, messages.size() - keep);
  std::vector<std::string> labels;
  for (size_t i = 2; i < start; ++i) {
    const json& m = messages[i];
    // An earlier trim's note: its steps stay first, or a second trim would forget them.
    if (std::string earlier = earlier_steps(m); !earlier.empty()) {
      labels.push_back(std::move(earlier));
      continue;
    }
    std::vector<std::string> own;
    if (m.value("role", "") == "assistant") own = step_labels_of(m);
    if (!own.empty()) {
      labels.insert(labels.end(), own.begin(), own.end());
      continue;
    }
    const std::string whole = kernel::message_text(m);
    const std::string head = text::ascii_lower(head_bytes(whole));
    if (!labels.empty() && (contains(head, "error") || contains(head, "failed")) &&
        !labels.back().ends_with(" => FAILED"))
      labels.back() += " => FAILED";
  }
  std::string steps;
  for (const auto& l : labels) steps += (steps.empty() ? "" : ", ") + l;
  if (text::char_count(steps) > 800) steps = "…" + last_chars(steps, 800);
  const std::string note =
      steps.empty()
          ? "[Older steps were trimmed to keep context focused. Continue from the recent state above. The "
            "files "
            "already written to disk are the source of truth — re-read a file with read_file if you are "
            "unsure of its "
            "current contents.]"
          : std::string(kStepsOpen) + steps + std::string(kStepsClose);
  json out = json::array({messages[0], messages[1], json{{"role", "user"}, {"content", note}}});
  for (size_t i = start; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  messages = std::move(out);
  return true;
}

}  // namespace sivo::operator_::execute
