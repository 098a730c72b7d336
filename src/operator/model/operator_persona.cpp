#include "operator/model/operator_persona.h"

#include <deque>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "operator/model/local_policy.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPersonaLinesKept = 16;

std::string read_persona(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream content;
  content << in.rdbuf();
  std::string text = content.str();
  return text::is_valid_utf8(text) ? sanitize_persona_text(text) : std::string();
}

}  // namespace

std::string persona_run_kind(std::string_view makes) {
  if (makes == "words" || makes == "document") return "writing runs";
  if (makes == "web_page" || makes == "game") return "build runs";
  if (makes == "program" || makes == "service") return "coding runs";
  if (makes == "drive_this_computer") return "desktop runs";
  return "operator runs";
}

std::optional<std::string> operator_persona_line(std::string_view makes, std::string_view final_status) {
  const std::string status = text::ascii_lower(final_status);
  const char* tone = status.find("error") != std::string::npos || status.find("failed") != std::string::npos
                         ? "sound calm, concrete, and recovery-oriented after a snag"
                         : "close with concise evidence and the next useful handoff";
  const std::string sentence = "After " + persona_run_kind(makes) + ", " + tone + ".";
  const std::string collapsed = text::collapse_white_space(sentence);
  std::string_view line = text::trim(collapsed);
  constexpr std::string_view kEdge = "!\"',.:;?`";
  while (!line.empty() && kEdge.find(line.front()) != std::string_view::npos) line.remove_prefix(1);
  while (!line.empty() && kEdge.find(line.back()) != std::string_view::npos) line.remove_suffix(1);
  line = text::trim(line);
  const size_t chars = text::char_count(line);
  if (chars < 8 || chars > 220 || !is_durable_line(line)) return std::nullopt;
  return line.starts_with("- ") ? std::string(line) : "- " + std::string(line);
}

std::string next_operator_persona(std::string_view persona, std::string_view line) {
  const std::string same = normalize_to_words(line);
  std::deque<std::string> kept;
  for (const auto raw : text::split_lines(persona)) {
    const std::string_view l = text::trim(raw);
    if (l.empty() || normalize_to_words(l) == same) continue;
    kept.emplace_back(l);
  }
  kept.emplace_back(line);
  while (kept.size() > kPersonaLinesKept) kept.pop_front();
  std::string joined;
  for (const auto& l : kept) joined += (joined.empty() ? "" : "\n") + l;
  return sanitize_persona_text(joined);
}

void update_operator_persona(const fs::path& root, std::string_view makes, std::string_view final_status) {
  const std::optional<std::string> line = operator_persona_line(makes, final_status);
  if (!line) return;
  const fs::path path = root / "agents" / policy_role_folder_name("operator") / "PERSONA.md";
  (void)write_file_atomically(path, next_operator_persona(read_persona(path), *line));
}

}  // namespace sivo::operator_
