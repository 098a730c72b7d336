#include "operator/gates/request_readings.h"

#include "core/text.h"
#include "operator/run/request_text.h"
#include "operator/text/request_words.h"

namespace sivo::operator_::gates {

std::string clean_request_text(std::string_view text) {
  if (text.find("## Operator request") == std::string_view::npos) return std::string(text);
  return std::string(text::trim(strip_operator_request_heading(text)));
}

TargetState decide_target_state(std::string_view request, std::optional<bool> file_exists,
                                const RequestRead& read) {
  if (file_exists && *file_exists) return TargetState::existing_edit;
  if (!file_exists) return TargetState::discovery;
  const std::string r(text::trim(clean_request_text(request)));
  if (r.empty()) return TargetState::discovery;
  const std::string lower = text::ascii_lower(r);
  std::string l = lower;
  for (std::string_view opening : {"please ", "can you ", "could you ", "would you ", "i want you to "}) {
    if (l.starts_with(opening)) {
      l.erase(0, opening.size());
      break;
    }
  }
  l = std::string(text::trim(l));
  for (std::string_view verb : {"fix ", "repair ", "debug ", "patch ", "refactor ", "edit ", "modify ",
                                "update ", "revise ", "change "})
    if (l.starts_with(verb)) return TargetState::discovery;
  for (std::string_view phrase :
       {"existing file", "existing page", "existing app", "existing project", "existing code",
        "already exists", "now edit", "edit it", "modify it", "update it", "continue editing",
        "based on the existing", "using the existing", "match the existing", "inspect the existing"})
    if (lower.find(phrase) != std::string::npos) return TargetState::discovery;
  for (std::string_view verb : {"create ", "build ", "write ", "make ", "generate ", "author ", "scaffold ",
                                "produce ", "design ", "develop "})
    if (l.starts_with(verb)) return TargetState::fresh_create;
  if (lower.find("research and write ") != std::string::npos ||
      lower.find("research, then write ") != std::string::npos)
    return TargetState::fresh_create;
  return request_makes_deliverable(r, read) ? TargetState::fresh_create : TargetState::discovery;
}

bool is_web_page_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  const std::string ext = text::ascii_lower(path->extension().string());
  return ext == ".html" || ext == ".htm";
}

}  // namespace sivo::operator_::gates
