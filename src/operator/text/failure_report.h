// Whether the output of a test or build command reports failures: failure signals are read
// first (a non-zero count of errors or failures, "FAILED" in capitals, a traceback, a non-zero
// exit code), then the all-clear signals ("0 failed", "no errors"), then the bare words.
#pragma once

#include <string_view>

namespace sivo::operator_ {

bool text_reports_failures(std::string_view text);

}  // namespace sivo::operator_
