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
#include <vector>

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

// The finding of a parse that gave up: nothing is known of the text, so it is not a pass.
inline constexpr std::string_view kScriptParseGaveUpMessage = "parser could not recover from the source syntax";

// The first `most` syntax errors of the text in document order (none when it parses), for the
// checks whose silence means "clean": a parse that gives up (its limit passed, or the parser could
// not start) is one error at line 1 with kScriptParseGaveUpMessage, never a pass.
std::vector<ScriptSyntaxError> script_syntax_errors(std::string_view source, std::string_view file_name,
                                                    uint64_t time_limit_micros, size_t most);

}  // namespace sivo::operator_::verify
