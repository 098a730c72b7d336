#include "operator/run/deliverable_caveat.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {
namespace {

bool ends_with_any(std::string_view lower, std::initializer_list<std::string_view> endings) {
  for (std::string_view e : endings)
    if (lower.ends_with(e)) return true;
  return false;
}

}  // namespace

bool looks_like_picture(std::string_view bytes) {
  if (bytes.size() < 12) return false;
  const std::string_view head = bytes.substr(0, 16);
  return head.starts_with("\x89PNG\r\n\x1a\n") || head.starts_with("\xff\xd8\xff") ||
         head.starts_with("GIF87a") || head.starts_with("GIF89a") ||
         (head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") || head.starts_with("BM");
}

void add_deliverable_caveat(OperatorResult& result, std::string_view core_request,
                            const ArtifactCheck& check) {
  if (result.files_changed.empty() || text::trim(core_request).empty()) return;
  std::vector<std::string> warnings;
  // A page's own style sheets and scripts are parts of the page, which is held to the request: on
  // their own they would always miss the controls and addresses the page carries. The page may be
  // another step's: one file's run of a page built file by file makes its script alone.
  const auto is_page = [](const std::string& path) { return ends_with_any(text::ascii_lower(path), {".html", ".htm"}); };
  const bool has_page =
      std::ranges::any_of(result.files_changed, is_page) ||
      (text::trim(core_request).starts_with(kSingleFileMarker) &&
       text::ascii_lower(core_request).find(".htm") != std::string::npos);
  for (const auto& path : result.files_changed) {
    const std::string lower = text::ascii_lower(path);
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (ends_with_any(lower, {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"})) {
      const std::optional<std::string> bytes = read_whole_file(path);
      if (!bytes) continue;
      if (!looks_like_picture(*bytes))
        warnings.push_back(name +
                           " is not an image file - it contains text, so it will not open as a picture");
      continue;
    }
    if (!ends_with_any(lower, {".html", ".htm", ".md", ".txt", ".css", ".js"}) || !check) continue;
    if (has_page && ends_with_any(lower, {".css", ".js"})) continue;
    const std::optional<std::string> content = read_whole_file(path);
    if (!content || !text::is_valid_utf8(*content)) continue;
    if (std::optional<std::string> complaint = check(core_request, *content))
      warnings.push_back(name + ": " + *complaint);
  }
  if (warnings.empty()) return;
  std::string caveat = "\u26a0\ufe0f Check before you use this \u2014 ";
  for (size_t i = 0; i < warnings.size(); ++i) caveat += (i ? " | " : "") + warnings[i];
  log::out("[SpecGate] final-check caveat: " + caveat);
  std::string_view summary = result.summary;
  while (!summary.empty() && std::isspace(static_cast<unsigned char>(summary.back())))
    summary.remove_suffix(1);
  result.summary = std::string(summary) + "\n\n" + caveat;
  if (result.status == "done") result.status = "partial";
}

}  // namespace sivo::operator_
