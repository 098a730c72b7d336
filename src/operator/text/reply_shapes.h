// The shape a reply must take and the plain lines of what a run delivered: requests that demand a
// bare path or the words verbatim, the one path such a reply gives, and the verification account
// (files, checks with their marks) with its one-line clipping rule. Pure functions of their text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

bool asks_for_path_only_reply(std::string_view request);
bool asks_for_directory_path(std::string_view request);
bool asks_for_verbatim_reply(std::string_view request);
// The first path the request names ("/..." or "~/..." with the home folder put in), if any.
std::optional<std::string> first_path_mention(std::string_view request, std::string_view home);
// The one path a path-only reply gives: the named folder, the folder of the named file, or what
// the run touched (the first that exists) or wrote.
std::optional<std::string> path_only_reply(std::string_view request, const std::vector<std::string>& touched,
                                           const std::vector<std::string>& written, std::string_view home);

// One line: trimmed, line feeds as spaces; past `limit` characters cut at a late word boundary,
// trailing punctuation dropped and "…" added.
std::string clip_text(std::string_view text, size_t limit);
// The last segment of a path, clipped to 90 characters.
std::string short_path_label(std::string_view path);
std::string shorten_path_words(std::string_view word);
// Trimmed, trailing full stops removed.
std::string tidy_detail_text(std::string_view text);

enum class CheckState { passed, failed, open };
struct VerificationCheck {
  std::string label;
  std::string detail;
  CheckState state = CheckState::open;
};
struct VerificationSummary {
  std::string summary;
  std::vector<std::string> files;
  std::vector<VerificationCheck> checks;
  std::string note;
};
std::vector<VerificationCheck> parse_verification_checks(const nlohmann::json& array);
// The checks are the report's "verification" list, then one open check per kind of check the run
// started on its pages and could not run (`unran_check_kinds`, each kind once, ASCII case ignored
// against the labels already there), and, when there is still none, one open check per file.
VerificationSummary collect_verification_lines(std::string_view summary,
                                               const std::vector<std::string>& deliverables,
                                               const std::optional<nlohmann::json>& report,
                                               const std::vector<std::string>& unran_check_kinds = {});
// "files: a, b" and, with checks, "checks:" and "  [ok] label - detail" lines.
std::string render_verification_summary(const VerificationSummary& summary, bool with_checks);

}  // namespace sivo::operator_
