#include "operator/execute/named_tools.h"

#include <algorithm>
#include <set>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return is_upper(c) || is_lower(c); }

bool phrase_is_path(std::string_view phrase) {
  const auto words = blank_separated_words(phrase);
  if (words.empty()) return false;
  const std::string_view first = words.front();
  if (first.starts_with("/") || first.starts_with("~/") || first.starts_with("./") ||
      first.starts_with("../"))
    return true;
  if (first.find('/') != std::string_view::npos || first.find('\\') != std::string_view::npos) return true;
  return first.size() >= 3 && is_letter(first[0]) && first[1] == ':' && first[2] == '\\';
}

bool phrase_is_page_feature(std::string_view lower_request, std::string_view phrase) {
  if (!contains_any(lower_request, {"website", "web site", "web app", "web page", "webpage", "landing",
                                    "frontend", "html", "browser", "single-page", "single page"}))
    return false;
  const std::string lower = text::ascii_lower(phrase);
  return contains_any(lower, {"background", "ui", "nav", "section", "form", "toggle", "card", "grid",
                              "control", "animation", "animated"});
}

// The text after `at` up to the first sentence or clause mark, trimmed.
std::string_view phrase_after(std::string_view text, size_t at) {
  std::string_view rest = text.substr(at);
  const size_t stop = rest.find_first_of("\n\r!,.:;?");
  if (stop != std::string_view::npos) rest = rest.substr(0, stop);
  return text::trim(rest);
}

constexpr std::string_view kToolWords[] = {"python", "python3",  "node",  "nodejs", "npm",  "npx",   "cargo",
                                           "rust",   "rustc",    "bash",  "sh",     "zsh",  "fish",  "pip",
                                           "pip3",   "git",      "go",    "golang", "java", "javac", "ruby",
                                           "gcc",    "clang",    "make",  "cmake",  "deno", "bun",   "php",
                                           "dotnet", "terminal", "shell", "cli",    "code", "vscode"};

bool is_tool_word(std::string_view lower) {
  return std::ranges::find(kToolWords, lower) != std::end(kToolWords);
}

bool is_application_stop_word(std::string_view lower) {
  static const std::set<std::string, std::less<>> stop = {
      "a",     "an",    "the",     "my",          "your",   "our",    "this",    "that",   "it",
      "there", "linux", "windows", "mac",         "macos",  "python", "python3", "node",   "nodejs",
      "npm",   "npx",   "cargo",   "rust",        "rustc",  "bash",   "sh",      "zsh",    "fish",
      "pip",   "pip3",  "git",     "go",          "golang", "java",   "javac",   "ruby",   "gcc",
      "g++",   "clang", "make",    "cmake",       "deno",   "bun",    "php",     "dotnet", "terminal",
      "shell", "cli",   "command", "commandline", "code",   "vscode"};
  return stop.contains(lower);
}

constexpr std::string_view kEdgeChars = "\"'()[]`{}";

bool phrase_names_application(std::string_view lower_request, std::string_view phrase) {
  if (phrase.empty() || phrase_is_path(phrase) || phrase_is_page_feature(lower_request, phrase) ||
      request_engine_quality(phrase))
    return false;
  bool content = false;
  bool name_like = false;
  const auto pieces = blank_separated_words(phrase);
  for (size_t i = 0; i < pieces.size() && i < 5; ++i) {
    const std::string_view piece = strip_chars(pieces[i], kEdgeChars);
    if (piece.empty() || is_application_stop_word(text::ascii_lower(piece))) continue;
    content = true;
    bool digit = false, letter = false, lower_after = false;
    for (size_t k = 0; k < piece.size(); ++k) {
      digit = digit || is_digit(piece[k]);
      letter = letter || is_letter(piece[k]);
      lower_after = lower_after || (k > 0 && is_lower(piece[k]));
    }
    if ((digit && letter) || (is_upper(piece[0]) && lower_after)) name_like = true;
  }
  return content && name_like;
}

}  // namespace

std::vector<std::string> named_tool_phrase_words(std::string_view request) {
  const std::string lower_request = text::ascii_lower(request);
  for (const std::string_view marker : {" in ", " using ", " with ", " inside ", " via "}) {
    const size_t at = request.find(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view phrase = phrase_after(request, at + marker.size());
    if (phrase_is_path(phrase) || phrase_is_page_feature(lower_request, phrase)) continue;
    std::set<std::string> words;
    for (const auto raw : blank_separated_words(phrase)) {
      std::string_view word = strip_chars(raw, "\"`'()[]{}");
      if (const size_t comma = word.find(','); comma != std::string_view::npos) word = word.substr(0, comma);
      if (word.size() < 2) continue;
      const std::string lower = text::ascii_lower(word);
      static const std::set<std::string, std::less<>> stop = {
          "a",  "an",    "and",    "or",   "the",    "my",   "your",  "our",     "this", "that",
          "it", "there", "export", "save", "create", "make", "linux", "windows", "mac",  "macos"};
      if (stop.contains(lower)) continue;
      const bool digit = std::ranges::any_of(word, is_digit);
      if (!digit && !is_upper(word[0])) continue;
      words.insert(lower);
    }
    if (!words.empty()) return {words.begin(), words.end()};
  }
  return {};
}

std::vector<std::string> named_tool_words(std::string_view request) {
  const auto phrase = named_tool_phrase_words(request);
  static const std::set<std::string, std::less<>> generic = {
      "app", "application", "cad",    "design", "designer", "maker", "modeler",
      "pro", "software",    "studio", "suite",  "tool",     "tools"};
  std::vector<std::string> kept;
  for (const auto& w : phrase)
    if (!generic.contains(w)) kept.push_back(w);
  return kept.empty() ? phrase : kept;
}

std::string named_tool_candidate_paths(std::string_view request, std::string_view evidence) {
  const auto words = named_tool_words(request);
  if (words.empty()) return {};
  std::vector<std::string> candidates;
  auto consider = [&](std::string_view raw) {
    const std::string_view token = strip_chars(raw, "\"`'(),:;=[]{}");
    if (token.empty()) return;
    const bool path_like = token.starts_with("/") || token.starts_with("~/") ||
                           token.find(":\\") != std::string_view::npos ||
                           token.find(":/") != std::string_view::npos;
    if (!path_like) return;
    const std::string lower = text::ascii_lower(token);
    if (!std::ranges::any_of(words, [&](const std::string& w) { return lower.find(w) != std::string::npos; }))
      return;
    bool kind = false;
    for (const std::string_view ext : {".exe", ".msi", ".dmg", ".pkg", ".app", ".appimage", ".deb", ".rpm",
                                       ".zip", ".7z", ".tar.gz", ".tgz"})
      kind = kind || lower.ends_with(ext) || lower.find(std::string(ext) + "/") != std::string::npos;
    kind = kind || contains_any(lower, {"/drive_c/", "program files", "/applications/", "/opt/", "/tmp/"});
    if (kind && std::ranges::find(candidates, std::string(token)) == candidates.end())
      candidates.emplace_back(token);
  };
  for (const auto raw_line : text::split_lines(evidence)) {
    const std::string_view line = text::trim(raw_line);
    if (line.starts_with("== ") && line.ends_with(" ==") && line.size() >= 6)
      consider(line.substr(3, line.size() - 6));
    const size_t tab = line.rfind('\t');
    consider(tab == std::string_view::npos ? line : line.substr(tab + 1));
    if (line.starts_with("/") || line.starts_with("~/") || line.find(":\\") != std::string_view::npos)
      consider(line);
  }
  for (const auto word : blank_separated_words(evidence)) consider(word);
  if (candidates.empty()) return {};
  if (candidates.size() > 12) candidates.resize(12);
  std::string list;
  for (size_t i = 0; i < candidates.size(); ++i) list += (i ? "\n- " : "") + candidates[i];
  return "Named-tool candidate paths detected from current evidence:\n- " + list +
         "\n\nUse these requested-tool candidates before any adjacent product route. Inspect, launch, "
         "install, or run "
         "the named tool from the candidate evidence, then verify the requested output artifact. If one "
         "named-tool "
         "candidate fails or crashes, try a different named-tool candidate from this evidence; installed "
         "app, "
         "app-bundle, and runtime-prefix paths are usually stronger than raw extracted copies.";
}

namespace {

const std::set<std::string, std::less<>>& system_commands() {
  static const std::set<std::string, std::less<>> words = {
      "7z",         "7za",           "7zr",         "apt",        "apt-get",  "bash",
      "basename",   "brew",          "browser",     "cabextract", "choco",    "chocolatey",
      "cmd",        "curl",          "dpkg",        "echo",       "env",      "explorer",
      "file",       "flatpak",       "google",      "homebrew",   "i386",     "msiexec",
      "powershell", "pgrep",         "python",      "python3",    "qemu",     "rosetta",
      "rpm",        "search",        "setsid",      "shell",      "snap",     "sleep",
      "sudo",       "tar",           "timeout",     "tr",         "unzip",    "web",
      "wget",       "wine",          "wine32",      "wine64",     "wineboot", "winecfg",
      "winehq",     "winehq-stable", "wine-stable", "winetricks", "winget",   "wmctrl",
      "xdg-open",   "xdotool",       "xprop",       "xwininfo",   "xvfb",     "xvfb-run",
      "zip"};
  return words;
}

const std::set<std::string, std::less<>>& product_stop_words() {
  static const std::set<std::string, std::less<>> words = {
      "acknowledge", "after",     "attempt", "artifact", "awk",        "base",      "basename", "before",
      "blocked",     "cat",       "check",   "command",  "completion", "concrete",  "create",   "deliver",
      "export",      "file",      "final",   "find",     "first",      "generate",  "grep",     "head",
      "install",     "installed", "launch",  "list",     "ls",         "make",      "matched",  "metadata",
      "model",       "name",      "plan",    "printf",   "report",     "requested", "route",    "script",
      "search",      "sed",       "setup",   "sort",     "installer",  "step",      "strings",  "tail",
      "terms",       "test",      "timeout", "tool",     "tools",      "tr",        "type",     "uname",
      "use",         "user",      "verify",  "which"};
  return words;
}

bool program_char(char c) { return is_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-'; }

std::string trim_to_program(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && !program_char(s[b])) ++b;
  while (e > b && !program_char(s[e - 1])) --e;
  return text::ascii_lower(s.substr(b, e - b));
}

// The programs a shell command runs or names by path.
std::vector<std::string> shell_programs(std::string_view command) {
  std::string spaced;
  for (size_t i = 0; i < command.size(); ++i) {
    if (command.substr(i, 2) == "&&") {
      spaced += " && ";
      ++i;
    } else if (command[i] == ';' || command[i] == '|') {
      spaced += std::string(" ") + command[i] + " ";
    } else {
      spaced += command[i];
    }
  }
  std::vector<std::string> tokens;
  std::vector<std::string> raw_tokens;
  for (const auto word : blank_separated_words(spaced)) {
    if (word == "&&" || word == ";" || word == "|") {
      tokens.emplace_back(word);
      raw_tokens.emplace_back(word);
      continue;
    }
    std::string t = trim_to_program(word);
    if (t.empty()) continue;
    tokens.push_back(std::move(t));
    raw_tokens.emplace_back(word);
  }
  auto separator = [](const std::string& t) { return t == "&&" || t == ";" || t == "|"; };
  std::vector<std::string> programs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if ((tokens[i] == "which" || tokens[i] == "type") && i + 1 < tokens.size())
      programs.push_back(tokens[i + 1]);
    if (tokens[i] == "command" && i + 2 < tokens.size() && tokens[i + 1] == "-v")
      programs.push_back(tokens[i + 2]);
    if (!separator(tokens[i]) && (i == 0 || separator(tokens[i - 1]))) programs.push_back(tokens[i]);
    const std::string_view raw = raw_tokens[i];
    if (raw.find('/') == std::string_view::npos && raw.find('\\') == std::string_view::npos) continue;
    const std::string_view trimmed = strip_chars(raw, "\"`'(),:;[]");
    const size_t slash = trimmed.find_last_of("/\\");
    const std::string last =
        text::ascii_lower(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    for (const std::string_view ending : {".tar.gz", ".appimage", ".exe", ".msi", ".dmg", ".pkg", ".app",
                                          ".deb", ".rpm", ".zip", ".7z", ".tgz", ".stl"}) {
      if (!last.ends_with(ending)) continue;
      const std::string stem = last.substr(0, last.size() - ending.size());
      programs.push_back(stem);
      std::string piece;
      auto flush = [&] {
        if (piece.size() >= 3 && std::ranges::any_of(piece, is_letter)) programs.push_back(piece);
        piece.clear();
      };
      for (const char c : stem) {
        if (c == '-' || c == '_' || c == '.' || c == ' ')
          flush();
        else
          piece += c;
      }
      flush();
      break;
    }
  }
  std::vector<std::string> kept;
  for (const auto& candidate : programs) {
    const std::string p = trim_to_program(candidate);
    if (p.size() <= 2 || p.starts_with("-") || p.find('/') != std::string::npos || p.ends_with(".sh") ||
        system_commands().contains(p) || product_stop_words().contains(p) ||
        std::ranges::find(kept, p) != kept.end())
      continue;
    kept.push_back(p);
  }
  return kept;
}

bool looks_like_product(std::string_view w) {
  const bool letter = std::ranges::any_of(w, is_letter);
  const bool digit = std::ranges::any_of(w, is_digit);
  const bool small = std::ranges::any_of(w, is_lower);
  const bool capital = std::ranges::any_of(w, is_upper);
  if (letter && digit) return true;
  if (is_upper(w[0]) && small) return true;
  if (!is_upper(w[0]) && small && std::any_of(w.begin() + 1, w.end(), is_upper)) return true;
  return !small && capital && w.size() != 3;
}

// The product-like words of a call that is not a shell command.
std::vector<std::string> named_products(std::string_view tool, const nlohmann::json& args) {
  // The arguments' JSON text with its punctuation as blanks, so each value is a word of its own.
  std::string text = std::string(tool) + " " + args.dump();
  for (char& c : text)
    if (c == '"' || c == ':' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']') c = ' ';
  std::vector<std::string> out;
  for (const auto raw : blank_separated_words(text)) {
    size_t b = 0, e = raw.size();
    while (b < e && !(is_letter(raw[b]) || is_digit(raw[b]))) ++b;
    while (e > b && !(is_letter(raw[e - 1]) || is_digit(raw[e - 1]))) --e;
    const std::string_view w = raw.substr(b, e - b);
    if (w.size() < 3) continue;
    const std::string lower = text::ascii_lower(w);
    if (product_stop_words().contains(lower) || !looks_like_product(w)) continue;
    if (std::ranges::find(out, lower) == out.end()) out.push_back(lower);
  }
  return out;
}

}  // namespace

bool adjacent_product_calls(std::string_view request,
                            const std::vector<std::pair<std::string, nlohmann::json>>& calls) {
  const auto words = named_tool_words(request);
  if (words.empty()) return false;
  std::set<std::string, std::less<>> mentioned;
  {
    std::string plain = text::ascii_lower(request);
    for (char& c : plain)
      if (!is_letter(c) && !is_digit(c)) c = ' ';
    for (const auto w : blank_separated_words(plain)) mentioned.emplace(w);
  }
  for (const auto& [tool, args] : calls) {
    if (tool.starts_with("computer_")) continue;
    std::vector<std::string> programs;
    if (tool == "bash") {
      const auto it = args.is_object() ? args.find("command") : args.end();
      programs = shell_programs(it != args.end() && it->is_string() ? it->get<std::string>() : std::string());
    } else {
      programs = named_products(tool, args);
    }
    std::ranges::sort(programs);
    programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
    for (const auto& program : programs) {
      const bool requested = std::ranges::any_of(words, [&](const std::string& w) {
        return program == w || program.find(w) != std::string::npos || w.find(program) != std::string::npos;
      });
      const bool exempt = system_commands().contains(program) || product_stop_words().contains(program);
      if (!requested && !exempt && !mentioned.contains(program)) return true;
    }
  }
  return false;
}

bool request_engine_quality(std::string_view raw) {
  std::string lower = text::ascii_lower(raw);
  std::replace(lower.begin(), lower.end(), '-', ' ');
  return contains_any(lower, {"quality", "photorealistic", "cinematic", "high fidelity", "next gen",
                              "console quality", "aaa", "triple a"}) &&
         contains_any(lower, {"unreal", "unreal engine", "ue5", "ue4", "unity quality", "aaa", "triple a",
                              "console quality", "photorealistic", "cinematic", "next gen"});
}

bool request_names_application(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (const std::string_view verb : {"open ", "launch ", "use "}) {
    const size_t at = lower.find(verb);
    if (at == std::string::npos) continue;
    std::string_view phrase = phrase_after(request, at + verb.size());
    for (const std::string_view cut : {" and ", " to "})
      if (const size_t c = phrase.find(cut); c != std::string_view::npos)
        phrase = text::trim(phrase.substr(0, c));
    if (phrase_names_application(lower, phrase)) return true;
    if (phrase_is_path(phrase) || phrase_is_page_feature(lower, phrase) || request_engine_quality(phrase))
      continue;
    const auto pieces = blank_separated_words(phrase);
    if (pieces.empty()) continue;
    const std::string_view word = strip_chars(pieces.front(), kEdgeChars);
    if (word.size() < 2) continue;
    const bool letter = std::ranges::any_of(word, is_letter);
    const bool small = std::ranges::any_of(word, is_lower);
    if (letter && !is_tool_word(text::ascii_lower(word)) && !small) return true;
  }
  for (const std::string_view prep : {" in ", " using ", " with ", " inside ", " via "}) {
    for (size_t at = lower.find(prep); at != std::string::npos; at = lower.find(prep, at + 1))
      if (phrase_names_application(lower, phrase_after(request, at + prep.size()))) return true;
  }
  return false;
}

}  // namespace sivo::operator_::execute
