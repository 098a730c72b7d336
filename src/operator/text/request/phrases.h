// Readings of a request and of a run's issue lines that the run's closing checks use: the first
// web address a request names, the phrases it demands word for word, and which issue lines stay
// after a recovery rescued a run whose execute phase failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

// The first word that begins "http://" or "https://" once ! " ' ( ) , ; ? [ ] { } are stripped
// from its ends, without trailing full stops.
std::optional<std::string> extract_first_url(std::string_view text);

// Whether an issue line stays after a recovery rescued a run whose execute phase failed.
bool keeps_issue_after_research_recovery(std::string_view issue);
bool keeps_issue_after_self_improvement_recovery(std::string_view issue);
bool keeps_issue_after_light_recovery(std::string_view issue);

// The phrases after "exact text", "exact phrase", "exact words" or "exact string": quoted to the
// closing quote, else to the end of the sentence and before a joining "and ...". Sorted, once each.
std::vector<std::string> extract_exact_phrase_requirement(std::string_view request);

// The command after "run this exact shell command:", "run this exact command:" or "run the exact
// shell command:" (any case): its first non-empty line, trimmed, a leading "$" removed; none when
// the request names no such command.
std::optional<std::string> extract_exact_shell_command(std::string_view request);

// The output formats the request names, as ".ext" in the order first named, once each: a file name
// ending in the format's extension, or the format's name as a word ("export it as STL"; a name that
// is also a plain word, such as "step", only as an extension). The formats are made files: 3D
// models and CAD drawings, documents, sheets, slides, images, sound and video.
std::vector<std::string> requested_output_extensions(std::string_view request);

}  // namespace sivo::operator_
