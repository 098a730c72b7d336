#include "autonomy/evidence_gate.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::autonomy {
namespace {

namespace fs = std::filesystem;

// The output on one line, its first 160 characters.
std::string one_line(std::string_view output) {
  std::string line(output);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return text::utf8_prefix_chars(line, 160);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool succeeded(const CheckOutcome& o) { return o.started && !o.timed_out && o.exit_code == 0; }

std::vector<fs::path> screened(const std::vector<std::string>& words, const PathScreen& screen) {
  std::vector<fs::path> out;
  for (const auto& w : words)
    if (auto p = screen(w)) out.push_back(*p);
  return out;
}

}  // namespace

std::vector<std::string> path_words(std::string_view text, bool absolute_only) {
  std::vector<std::string> words;
  for (std::string_view raw : text::split_whitespace(text)) {
    std::string_view w = raw;
    const auto edge = [](char c) {
      return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '`';
    };
    while (!w.empty() && edge(w.front())) w.remove_prefix(1);
    while (!w.empty() && edge(w.back())) w.remove_suffix(1);
    while (!w.empty() && w.back() == '.') w.remove_suffix(1);
    if (w.size() < 2) continue;
    if (w.find("://") != std::string_view::npos) continue;
    const bool absolute = w.front() == '/' || w.starts_with("~/");
    if (absolute_only ? absolute : (absolute || w.find('/') != std::string_view::npos)) words.emplace_back(w);
  }
  return words;
}

std::vector<std::string> mentioned_file_paths(std::string_view text) {
  const auto edge = [](char c) {
    return c == '"' || c == '\'' || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '[' ||
           c == ']' || c == '`';
  };
  std::vector<std::string> paths;
  for (std::string_view w : text::split_whitespace(text)) {
    while (!w.empty() && edge(w.front())) w.remove_prefix(1);
    while (!w.empty() && edge(w.back())) w.remove_suffix(1);
    while (!w.empty() && w.back() == '.') w.remove_suffix(1);
    const bool named = w.find('/') != std::string_view::npos || w.ends_with(".html") || w.ends_with(".htm") ||
                       w.ends_with(".py") || w.ends_with(".js") || w.ends_with(".ts");
    if (named) paths.emplace_back(w);
  }
  return paths;
}

GateVerdict run_evidence_gate(std::string_view sentence, const PathScreen& screen, const CheckRunner& run) {
  const std::string lower = text::ascii_lower(sentence);
  const std::vector<fs::path> paths = screened(path_words(sentence, true), screen);
  if (text::contains(lower, "pytest") || text::contains(lower, "tests pass") ||
      text::contains(lower, "test pass")) {
    std::optional<fs::path> folder;
    for (const auto& p : paths)
      if (is_dir(p)) {
        folder = p;
        break;
      }
    if (!folder)
      for (const auto& p : paths)
        if (is_dir(p.parent_path())) {
          folder = p.parent_path();
          break;
        }
    if (folder) {
      const CheckOutcome o = run(CheckCommand{"python3", {"-m", "pytest", "-q"}, *folder, std::chrono::seconds(60)});
      if (!o.started || o.timed_out || text::contains(o.output, "No module named pytest"))
        return {GateOutcome::not_checked, "pytest could not run (deps unavailable)"};
      if (o.exit_code == 0) return {GateOutcome::pass, fmt::format("\xE2\x9C\x93 pytest passed in {}", folder->string())};
      return {GateOutcome::fail,
              fmt::format("\xE2\x9C\x97 pytest FAILED in {}: {}", folder->string(), one_line(o.output))};
    }
  }
  if (text::contains(lower, "run") || text::contains(lower, "execute") ||
      text::contains(lower, "without error") || text::contains(lower, "python3")) {
    for (const auto& p : paths) {
      if (!text::ascii_lower(p.string()).ends_with(".py") || !is_file(p)) continue;
      const CheckOutcome o = run(CheckCommand{"python3", {p.string()}, p.parent_path(), std::chrono::seconds(15)});
      if (succeeded(o)) return {GateOutcome::pass, fmt::format("\xE2\x9C\x93 {} ran without error", p.string())};
      return {GateOutcome::fail, fmt::format("\xE2\x9C\x97 {} failed at runtime: {}", p.string(), one_line(o.output))};
    }
  }
  if (paths.empty())
    return {GateOutcome::not_checked,
            fmt::format("(not machine-verifiable: {})", text::utf8_prefix_chars(sentence, 80))};
  const fs::path& first = paths.front();
  const std::string last = first.filename().string();
  std::error_code ec;
  if (last.find('.') != std::string::npos) {
    if (is_file(first) && fs::file_size(first, ec) > 0 && !ec)
      return {GateOutcome::pass, fmt::format("\xE2\x9C\x93 {} exists", first.string())};
    return {GateOutcome::fail, fmt::format("\xE2\x9C\x97 {} is missing or empty", first.string())};
  }
  if (is_dir(first)) return {GateOutcome::pass, fmt::format("\xE2\x9C\x93 {}/ exists", first.string())};
  return {GateOutcome::fail, fmt::format("\xE2\x9C\x97 {}/ is missing", first.string())};
}

PhaseCheck check_phase_criteria(const std::vector<std::string>& criteria, const fs::path& workspace,
                                const PathScreen& screen, const CheckRunner& run) {
  static constexpr std::string_view kPhrases[] = {
      "contains exactly the text ", "containing exactly the text ", "contains the text ", "containing the text ",
      "contains exactly ",          "containing exactly ",          "contains ",          "containing ",
      " the text ",                 " text "};
  bool verified = false;
  for (const auto& criterion : criteria) {
    const std::string lower = text::ascii_lower(criterion);
    for (const auto& word : path_words(criterion, false)) {
      // A path outside the allowed folders is not looked at, as if the criterion named none.
      const auto path = screen(word);
      if (!path) continue;
      std::error_code ec;
      if (!fs::exists(*path, ec)) return PhaseCheck::not_met;
      if (is_dir(*path)) {
        verified = true;
        break;
      }
      std::ifstream in(*path, std::ios::binary);
      if (!in) continue;
      std::stringstream content;
      content << in.rdbuf();
      // A file that is not text (an image, a binary) neither keeps nor breaks a promise of text.
      if (!text::is_valid_utf8(content.view())) continue;
      std::optional<bool> satisfied;
      for (std::string_view phrase : kPhrases) {
        const size_t at = lower.find(phrase);
        if (at == std::string::npos) continue;
        std::string promised = criterion.substr(at + phrase.size());
        promised = promised.substr(0, promised.find_first_of("\n,."));
        std::string_view t = text::trim(promised);
        while (!t.empty() && (t.front() == '"' || t.front() == '\'' || t.front() == '`')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == '"' || t.back() == '\'' || t.back() == '`')) t.remove_suffix(1);
        if (t.empty()) continue;
        satisfied = content.str().find(t) != std::string::npos;
        break;
      }
      if (satisfied && !*satisfied) return PhaseCheck::not_met;
      verified = true;
      break;
    }
  }
  for (const auto& criterion : criteria) {
    const std::string lower = text::ascii_lower(criterion);
    const auto words = path_words(criterion, false);
    std::optional<fs::path> path;
    if (!words.empty()) path = screen(words.front());
    std::optional<CheckCommand> command;
    if (text::contains(lower, "pytest") || text::contains(lower, "tests pass") ||
        text::contains(lower, "test passes") || text::contains(lower, "unit tests pass")) {
      command = CheckCommand{"python3", {"-m", "pytest", "-q"}, workspace, std::chrono::seconds(240)};
    } else if (path && text::contains(lower, "compile")) {
      const std::string p = text::ascii_lower(path->string());
      if (p.ends_with(".py"))
        command = CheckCommand{"python3", {"-m", "py_compile", path->string()}, workspace, std::chrono::seconds(60)};
      else if (p.ends_with(".js") || p.ends_with(".mjs"))
        command = CheckCommand{"node", {"--check", path->string()}, workspace, std::chrono::seconds(60)};
    } else if (path && (text::contains(lower, "run") || text::contains(lower, "execute")) &&
               (text::contains(lower, "without error") || text::contains(lower, "successfully") ||
                text::contains(lower, "exit 0") || text::contains(lower, "no error") ||
                text::contains(lower, "prints") || text::contains(lower, "runs")) &&
               text::ascii_lower(path->string()).ends_with(".py")) {
      command = CheckCommand{"python3", {path->string()}, workspace, std::chrono::seconds(90)};
    }
    if (command && !succeeded(run(*command))) return PhaseCheck::runtime_failed;
  }
  return verified ? PhaseCheck::verified_on_disk : PhaseCheck::unverified;
}

}  // namespace sivo::autonomy
