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

// The output formats the request names, as ".ext" (the form every reader strips or matches), once
// each, in a fixed order of the formats (not the order the request names them): 3D models and CAD
// files, vector and raster images, PDF, MP4, ZIP archives and Office documents. A format is named
// by a file name's extension (".stl" anywhere outside a web address) or by its name as a whole
// word with the blank its phrase asks for ("export as STL", "ico files"; a word that is also an
// everyday word, "step", only as an extension); with a making verb also by its kind ("create an
// Excel workbook", "an mp4 video"). A request that names TIFF does not also name TIF.
std::vector<std::string> requested_output_extensions(std::string_view request);

}  // namespace sivo::operator_
