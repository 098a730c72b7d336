#include "operator/text/request/shapes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/exact_content_check.h"
#include "operator/text/kernel_words.h"
#include "operator/text/reply_shapes.h"
#include "operator/text/request/words.h"
#include "operator/text/requested_files.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 18> kExtensionWords = {
    ".txt", ".rs",   ".py",   ".md",  ".json", ".js", ".ts",  ".tsx", ".html",
    ".css", ".toml", ".yaml", ".yml", ".sh",   ".c",  ".cpp", ".go",  ".java"};
constexpr std::array<std::string_view, 12> kSymbolLeadIns = {
    "function called ", "function named ", "method called ", "method named ", "class called ", "class named ",
    "a function ",      "a method ",       "a class ",       "function `",    "method `",      "class `"};
// "a function called parse_row": the verb after the lead-in names nothing.
constexpr std::array<std::string_view, 7> kNeverSymbols = {"that", "which", "with", "to", "for", "called", "named"};

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool is_coding_benchmark_request(std::string_view request) {
  const std::string t = text::ascii_lower(request);
  return text::contains(t, "/tmp/bench_") && text::contains(t, "python") && text::contains(t, "pytest") &&
         contains_any(t, {"app benchmark", "coding benchmark"});
}

bool mentions_web_page(std::string_view request) {
  return contains_any(
      text::ascii_lower(request),
      {"landing page", "landing-page", "website", "web page", "homepage", "home page", "marketing page",
       "portfolio site", "portfolio page", "web app", "single-page app", "single page app", "html page"});
}

bool is_fullstack_site_request(std::string_view request) {
  const std::string t = text::ascii_lower(request);
  return contains_any(t, {"website", "site", "landing page", "landing-page", "homepage", "home page",
                          "marketing page"}) &&
         contains_any(t, {"backend", "full-stack", "fullstack", "api", "server", "contact form",
                          "contact-form", "store submissions", "submission", "database"});
}

bool is_task_board_request(std::string_view request) {
  const std::string t = text::ascii_lower(request);
  if (contains_any(t, {"pulse board", "task board", "todo app", "to-do app"})) return true;
  if (text::contains(t, "add tasks") && text::contains(t, "mark") && text::contains(t, "done")) return true;
  return text::contains(t, "localstorage") && text::contains(t, "filter") && text::contains(t, "task");
}

bool is_short_file_creation_request(std::string_view request) {
  if (request.size() > 320) return false;
  const std::string t = text::ascii_lower(request);
  if (!contains_any(t, {"create", "make", "write", "build", "add", "generate", "mkdir"})) return false;
  return contains_any(t, {"file", "folder", "directory", "index.html", "landing page", "web page", "website",
                          ".html", ".css", ".js", ".ts", ".tsx", ".jsx", ".py", ".rs", ".md", ".json"}) ||
         first_path_mention(request, "").has_value();
}

namespace {

std::vector<std::string> alnum_words(std::string_view t) {
  std::vector<std::string> words;
  std::string w;
  for (char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      w += c;
    } else if (!w.empty()) {
      words.push_back(std::move(w));
      w.clear();
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

bool has_word(const std::vector<std::string>& words, std::initializer_list<std::string_view> wanted) {
  for (const auto& w : words) {
    for (auto x : wanted) {
      if (w == x) return true;
    }
  }
  return false;
}

}  // namespace

bool request_is_app_control_request(std::string_view request) {
  const std::string t = text::ascii_lower(text::trim(extract_core_request(request)));
  if (t.empty()) return false;
  if (contains_any(
          t, {"app_control", "app_set_", "app_open_", "app_navigate", "internal_systems", "read_email_inbox",
              "calendar_get", "domain_status", "telegram_status", "whatsapp_status", "list_agents",
              "list_worktrees", "mcp_list_tools", "model_list", "provider_list", "studio_catalog",
              "editor_status", "computer_window", "computer_clipboard_get"}))
    return true;
  std::string s = t;
  for (std::string_view phrase : {"do not write any files", "don't write any files", "do not write files",
                                  "don't write files", "do not use files", "don't use files"}) {
    for (size_t at = s.find(phrase); at != std::string::npos; at = s.find(phrase))
      s.replace(at, phrase.size(), " ");
  }
  if (first_path_mention(s, "")) return false;
  if (contains_any(s, {"build ", "create ", "write ", "implement ", "fix ", "edit ", "refactor",
                       "source code", "codebase", ".rs", ".js", ".ts", ".tsx", ".py", ".html", ".css"}))
    return false;
  const auto words = alnum_words(s);
  if (!has_word(words, {"switch", "change", "set", "turn", "enable", "disable", "open", "navigate", "select",
                        "show"}) &&
      !text::contains(s, "go to"))
    return false;
  if (contains_any(s, {"theme", "dark mode", "dark theme", "light mode", "light theme", "accent", "gpu",
                       "mascot", "companion"}))
    return true;
  if (text::contains(s, "model") && (text::contains(s, "set") || text::contains(s, "change"))) return true;
  const std::initializer_list<std::string_view> places = {
      "dashboard", "rarerorid", "settings", "settings page", "page", "panel", "editor"};
  if (has_word(words, {"open", "navigate", "select", "show"})) return contains_any(s, places);
  return text::contains(s, "go to") && contains_any(s, places);
}

bool request_wants_support_model_build(std::string_view request) {
  // Quoted spans go first, each as one space.
  std::string unquoted;
  for (size_t i = 0; i < request.size(); ++i) {
    const char c = request[i];
    if (c == '"' || c == '\'' || c == '`') {
      const size_t close = request.find(c, i + 1);
      unquoted += ' ';
      if (close == std::string_view::npos) break;
      i = close;
      continue;
    }
    unquoted += c;
  }
  // Then each naming phrase with the text it names, up to the next . , ; or line break.
  static constexpr std::string_view kNaming[] = {
      "says ",      "say ",     "titled ",     "labelled ",      "labeled ",
      "named ",     "reading ", "displaying ", "with the text ", "containing the text ",
      "that reads "};
  std::string kept;
  std::string_view rest = unquoted;
  for (;;) {
    const std::string lower = text::ascii_lower(rest);
    size_t best = std::string::npos, best_len = 0;
    for (std::string_view p : kNaming) {
      const size_t at = lower.find(p);
      if (at != std::string::npos && at < best) {
        best = at;
        best_len = p.size();
      }
    }
    if (best == std::string::npos) {
      kept += rest;
      break;
    }
    kept += std::string(rest.substr(0, best)) + " ";
    rest.remove_prefix(best + best_len);
    const size_t stop = rest.find_first_of(".,;\n");
    rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
  }
  const std::string t = text::ascii_lower(kept);
  if (contains_any(t, {"rarerorid", "rarerorid studio", "sivo studio", "starter", "template", "bootstrap"}))
    return true;
  return contains_any(t, {"build", "create", "make"}) &&
         contains_any(t, {"website", "site", "landing page", "landing", "homepage", "home page", "app",
                          "dashboard", "admin", "portal", "workspace"});
}

bool mentions_edit_verb(std::string_view text_in) {
  return contains_any(text::ascii_lower(text_in),
                      {"edit", "update", "modify", "revise", "improve", "tweak", "refine", "adjust", "fix",
                       "change", "add ", "replace", "rename"});
}

bool mentions_interactive_behaviour(std::string_view text_in) {
  static constexpr std::string_view kWords[] = {
      "button",    "buttons", "click",     "clicks",    "clickable", "countdown",  "timer",  "timers",
      "stopwatch", "clock",   "clocks",    "game",      "games",     "input",      "inputs", "form",
      "forms",     "submit",  "drag",      "keyboard",  "interactive", "animate",  "animated",
      "animation", "animations", "play",   "playable",  "score",     "quiz",       "todo",   "todos",
      "toggle",    "counter", "calculator", "chart",    "charts",    "graph",      "graphs", "random",
      "spin",      "flip",    "search"};
  const std::string lower = text::ascii_lower(text_in);
  size_t i = 0;
  while (i < lower.size()) {
    auto word_char = [&](size_t at) {
      const char c = lower[at];
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!word_char(i)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < lower.size() && word_char(i)) ++i;
    const std::string_view word = std::string_view(lower).substr(start, i - start);
    if (std::ranges::find(kWords, word) != std::end(kWords)) return true;
  }
  return false;
}

bool mentions_self_improvement_work(std::string_view text_in) {
  return contains_any(text::ascii_lower(text_in),
                      {"add or update tests", "claude code skill", "do the actual work", "edit sivo",
                       "implement ", "integrate ", "playwright", "report exactly what changed",
                       "research/read", "run targeted tests", "self improvement", "self-improvement"});
}

bool asks_for_empty_file(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (std::string_view cue : {"empty file", "blank file", "empty output", "zero-byte", "zero byte"}) {
    if (text::contains(lower, cue)) return true;
  }
  return text::contains(lower, "touch ") && !text::contains(lower, "content") &&
         !text::contains(lower, "text");
}

bool requested_file_present(std::string_view request, std::string_view raw, std::string_view home) {
  std::string path(raw);
  if (path.starts_with("~/") && !home.empty()) path = std::string(home) + path.substr(1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;
  return st.st_size > 0 || asks_for_empty_file(request);
}

std::vector<std::string> extract_named_symbols(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  std::vector<std::string> out;
  for (std::string_view lead : kSymbolLeadIns) {
    for (size_t at = lower.find(lead); at != std::string::npos; at = lower.find(lead, at + lead.size())) {
      size_t end = at + lead.size();
      const size_t begin = end;
      while (end < request.size() && is_ident(request[end])) ++end;
      const std::string name(request.substr(begin, end - begin));
      if (name.size() >= 2 &&
          std::find(kNeverSymbols.begin(), kNeverSymbols.end(), name) == kNeverSymbols.end())
        out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool request_is_small_file_change(std::string_view request, bool read_changes_files, bool read_small) {
  if (!first_path_mention(request, "")) {
    const std::string lower = text::ascii_lower(request);
    for (std::string_view ext : kExtensionWords) {
      if (text::contains(lower, ext)) return false;
    }
  }
  return read_changes_files && read_small;
}

std::optional<std::string> first_html_target(std::string_view request,
                                             const std::vector<std::string>& paths) {
  auto is_page = [](const std::string& p) {
    const std::string lower = text::ascii_lower(p);
    return lower.ends_with(".html") || lower.ends_with(".htm");
  };
  for (const auto& f : requested_files_excluding_libraries(request)) {
    if (is_page(f)) return f;
  }
  for (const auto& p : paths) {
    if (is_page(p)) return p;
  }
  return std::nullopt;
}

void collect_files_with_extensions(const fs::path& folder, const std::vector<std::string>& extensions,
                                   std::vector<std::string>& out, int depth) {
  // The one bounded search by extension (seven levels, links not followed), nothing excluded.
  std::vector<fs::path> found;
  walk_files_by_extension(folder, extensions, "", found, depth);
  for (const fs::path& p : found) {
    std::string path = strip_verbatim_path_prefix(p.string());
    std::replace(path.begin(), path.end(), '\\', '/');
    out.push_back(std::move(path));
  }
}

bool remember_normalized_path(std::vector<std::string>& seen, std::string_view path) {
  std::string normal = text::ascii_lower(normalize_absolute_path(path));
  if (std::find(seen.begin(), seen.end(), normal) != seen.end()) return false;
  seen.push_back(std::move(normal));
  return true;
}

}  // namespace sivo::operator_
