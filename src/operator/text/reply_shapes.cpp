#include "operator/text/reply_shapes.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/internal_systems.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

std::string core_lower(std::string_view request) { return text::ascii_lower(extract_core_request(request)); }

bool any_of(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text::contains(text, n)) return true;
  }
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> parent_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return std::nullopt;
  // A folder is answered as text: bytes that are not UTF-8 are replaced.
  return text::lossy_utf8(parent.string());
}

}  // namespace

bool asks_for_path_only_reply(std::string_view request) {
  const std::string core = core_lower(request);
  return any_of(core, {"exact file path", "exact directory path", "exact path"}) &&
         any_of(core, {"path only", "reply with", "respond with", "output"});
}

bool asks_for_directory_path(std::string_view request) {
  const std::string core = core_lower(request);
  return text::contains(core, "exact directory path") ||
         (text::contains(core, "directory path") &&
          any_of(core, {"path only", "reply with", "respond with", "output"}));
}

bool asks_for_verbatim_reply(std::string_view request) {
  return any_of(core_lower(request),
                {"exact", "exactly", "nothing else", "contents only", "output only", "verbatim"});
}

std::optional<std::string> first_path_mention(std::string_view request, std::string_view home) {
  std::string previous;
  for (const auto& word : split_words(extract_core_request(request))) {
    std::string w = trim_word_punctuation(word);
    while (!w.empty() && w.back() == '.') w.pop_back();
    if (w.starts_with("~/")) return home.empty() ? w : std::string(home) + w.substr(1);
    // A route of a server ("GET /api/notes") names no folder on this machine.
    if (w.size() > 1 && w.starts_with("/") && !is_http_route_mention(w, previous)) return w;
    previous = word;
  }
  return std::nullopt;
}

std::optional<std::string> path_only_reply(std::string_view request, const std::vector<std::string>& touched,
                                           const std::vector<std::string>& written, std::string_view home) {
  const bool dir = asks_for_directory_path(request);
  const std::optional<std::string> mention = first_path_mention(request, home);
  if (dir && mention) {
    const std::string last = fs::path(*mention).filename().string();
    if (last.find('.') == std::string::npos) return mention;
    if (auto parent = parent_of(*mention)) return parent;
  }
  auto answer_for = [&](const std::string& chosen) -> std::optional<std::string> {
    if (!dir) return chosen;
    if (auto parent = parent_of(chosen)) return parent;
    return mention;
  };
  if (!touched.empty()) {
    for (const auto& t : touched) {
      if (exists(t)) return answer_for(t);
    }
    return answer_for(touched.front());
  }
  if (!written.empty()) return answer_for(written.front());
  if (asks_for_path_only_reply(request)) return mention;
  return std::nullopt;
}

namespace {

// The runs of text between white space (any Unicode white space); every other character is kept.
std::vector<std::string> split_at_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const auto [c, len] = decode_code_point(text, i);
    if (is_unicode_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string clip_text(std::string_view raw, size_t limit) {
  std::string t(text::trim(raw));
  for (char& c : t) {
    if (c == '\n') c = ' ';
  }
  if (text::char_count(t) <= limit) return t;
  std::string piece = text::utf8_prefix_chars(t, limit);
  size_t space = std::string::npos;
  for (size_t i = 0; i < piece.size();) {
    const auto [c, len] = decode_code_point(piece, i);
    if (is_unicode_space(c)) space = i;
    i += len;
  }
  if (space != std::string::npos && space >= 3 * limit / 4) piece.resize(space);
  while (!piece.empty() && std::string_view(" ,;:-.").find(piece.back()) != std::string_view::npos)
    piece.pop_back();
  return piece + "…";
}

std::string short_path_label(std::string_view path) {
  const std::string trimmed(text::trim(path));
  std::string last;
  size_t begin = 0;
  while (begin <= trimmed.size()) {
    const size_t end = std::min(trimmed.find_first_of("/\\", begin), trimmed.size());
    if (end > begin) last = trimmed.substr(begin, end - begin);
    begin = end + 1;
  }
  return clip_text(last.empty() ? trimmed : last, 90);
}

std::string shorten_path_words(std::string_view word) {
  const bool rooted = word.starts_with("/") || word.starts_with("\\") || (word.size() > 2 && word[1] == ':');
  if (rooted && word.find_first_of("/\\") != std::string_view::npos) return short_path_label(word);
  return std::string(word);
}

std::string tidy_detail_text(std::string_view text) {
  std::string out(text::trim(text));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::vector<VerificationCheck> parse_verification_checks(const nlohmann::json& array) {
  std::vector<VerificationCheck> out;
  if (!array.is_array()) return out;
  for (const auto& element : array) {
    if (!element.is_object()) continue;
    const auto label_it = element.find("label");
    std::string label =
        label_it != element.end() && label_it->is_string() ? label_it->get<std::string>() : "";
    label = std::string(text::trim(label));
    while (!label.empty() && label.front() == '`') label.erase(0, 1);
    while (!label.empty() && label.back() == '`') label.pop_back();
    label = std::string(text::trim(label));
    if (label.empty()) continue;
    const auto ok = element.find("ok");
    const auto detail = element.find("detail");
    out.push_back({clip_text(label, 60),
                   detail != element.end() && detail->is_string()
                       ? std::string(text::trim(detail->get<std::string>()))
                       : "",
                   ok != element.end() && ok->is_boolean() && ok->get<bool>() ? CheckState::passed
                                                                              : CheckState::failed});
  }
  return out;
}

VerificationSummary collect_verification_lines(std::string_view summary,
                                               const std::vector<std::string>& deliverables,
                                               const std::optional<nlohmann::json>& report,
                                               const std::vector<std::string>& unran_check_kinds) {
  VerificationSummary out;
  for (const auto& d : deliverables) {
    std::string name = short_path_label(d);
    if (!name.empty() && std::find(out.files.begin(), out.files.end(), name) == out.files.end())
      out.files.push_back(std::move(name));
  }
  if (report && report->is_object() && report->contains("verification"))
    out.checks = parse_verification_checks((*report)["verification"]);
  for (const auto& raw : unran_check_kinds) {
    std::string kind(text::trim(raw));
    const auto same = [&](const VerificationCheck& c) {
      return text::ascii_lower(c.label) == text::ascii_lower(kind);
    };
    if (!kind.empty() && std::ranges::none_of(out.checks, same))
      out.checks.push_back({std::move(kind), "", CheckState::open});
  }
  if (out.checks.empty()) {
    for (const auto& f : out.files) out.checks.push_back({f, "", CheckState::open});
  }
  out.summary = std::string(text::trim(summary));
  return out;
}

std::string render_verification_summary(const VerificationSummary& s, bool with_checks) {
  std::vector<std::string> lines;
  if (!s.files.empty()) {
    std::string line = "files: ";
    for (size_t i = 0; i < s.files.size(); ++i) line += (i ? ", " : "") + s.files[i];
    lines.push_back(std::move(line));
  }
  if (with_checks && !s.checks.empty()) {
    lines.push_back("checks:");
    for (const auto& c : s.checks) {
      const char* mark = c.state == CheckState::passed   ? "[ok]"
                         : c.state == CheckState::failed ? "[x]"
                                                         : "[?]";
      std::string detail;
      for (const auto& w : split_at_white_space(c.detail))
        detail += (detail.empty() ? "" : " ") + shorten_path_words(w);
      detail = clip_text(detail, 120);
      lines.push_back("  " + std::string(mark) + " " + c.label + (detail.empty() ? "" : " - " + detail));
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace sivo::operator_
