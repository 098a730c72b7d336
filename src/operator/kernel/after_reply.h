// What a reply's turn means for the run before its artifact is looked at: a requested local
// receipt or note that already carries its marker finishes the run with no claim needed, a primary
// file that vanished right after it was written is asked for again, and a written file that is not
// a page is shown back to the model by its first and last lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

// The closing sentence of the receipt floor: the request asks for a receipt or a private local
// note with a marker, names exactly one file, the run wrote that file, and it holds the marker
// (and "RESUMED_AFTER_RESTART" when the request says resumed_after_restart). `home` expands "~/".
// A run whose read says it changes no files names none.
std::optional<std::string> receipt_floor_note(std::string_view model_goal,
                                              const std::vector<std::string>& touched, std::string_view home,
                                              const RequestRead& read);

// The user message asking for a primary file that is gone right after its write.
std::string vanished_artifact_message(std::string_view path);

// The written-file check of a file that is not a page: its count of non-blank lines, its first and
// last non-blank lines quoted, the account's learned conventions when there are any, and the
// instruction to compare them with the request's rules.
std::string written_file_check_message(std::string_view file_name, std::string_view text,
                                       std::string_view conventions = {});

}  // namespace sivo::operator_::kernel
