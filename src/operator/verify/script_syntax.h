// The one JavaScript and TypeScript syntax check of the operator: the first syntax error of a
// script, with its line, found by the tree-sitter grammars compiled into this library. The file
// name picks the grammar (.ts/.mts/.cts TypeScript, .tsx TSX, everything else JavaScript with
// JSX). Only what the grammar rejects counts: early errors (a name declared twice, a bad regular
// expression flag) are left to the browser, which reports them when the page loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::operator_::verify {

struct ScriptSyntaxError {
  std::string message;
  uint64_t line = 1;      // 1-based line of the error's first byte
  std::string line_text;  // that line, trailing white space removed
};

// A parse gives up after this long (a hostile text cannot hold a thread); a parse that gives up
// reports nothing, like a checker that cannot run.
inline constexpr uint64_t kScriptParseTimeLimitMicros = 2'000'000;

// Nothing when the source parses. Blocking (CPU-bound for a large text): call it from blocking
// work, not on an io thread.
std::optional<ScriptSyntaxError> first_script_syntax_error(
    std::string_view source, std::string_view file_name,
    uint64_t time_limit_micros = kScriptParseTimeLimitMicros);

}  // namespace sivo::operator_::verify
