// The two cheap ends of keeping a code task's working messages inside bounds. At the turn head,
// large results a later one made obsolete (an older read of the same file, an older complete file)
// become a one-line note. After the iteration's calls, the model's own request to snip its history,
// and a cap on the message count and characters that replaces older steps with a list of what
// already happened. The system prompt always stays, the task stays under the cap, the newest turns
// stay verbatim, and no kept tool result is left without the call it answers.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace sivo::operator_::execute {

// Holds a mutation ledger, a changed-files list or an error: never folded.
bool is_critical_message(std::string_view text);
// Holds a contract, the page's test hooks or the person's update: its reads are never folded.
bool is_protected_message(std::string_view text);
// The file a read result is of: the first token after "[read_file]" (else "read_file", "[auto-read]",
// "[auto-reread]") that names a file (not an address, at least 3 characters, an extension in its
// last part); none for a text that is no read.
std::optional<std::string> read_path_of(std::string_view text);
// The text is a complete file (a page, a module's first line) or a request for one.
bool is_full_file_content(std::string_view text);

// Folds, from the third message up to the last four, each result of at least 4000 bytes that is not
// critical: an older read of a file read again later, else an older complete file with a newer one.
// Only with at least 8 messages. The characters of all text contents afterwards, or none when
// nothing was folded.
std::optional<size_t> fold_superseded_turns(nlohmann::json& messages, const std::vector<std::string>& touched,
                                            std::string_view plan_text);

// The "keep_last" of a snip_history request among the iteration's call arguments (compact JSON):
// below 3 it is 2; none without a request.
std::optional<size_t> snip_history_request(const std::vector<std::string>& call_arguments);
// The first message and the newest n - 1 (a leading tool result dropped with its call); true when
// it cut.
bool snip_history(nlohmann::json& messages, size_t keep_last);

struct WorkingCaps {
  size_t messages = 18;
  size_t chars = 60000;
};
// SIVO_OPERATOR_WORKING_MSGS (18; below 8 or unreadable: 18) and SIVO_OPERATOR_WORKING_CHARS
// (60000; below 20000 or unreadable: 60000).
WorkingCaps read_working_caps(const Env& env);

// Past either cap (the characters counted from the second message on): the first two messages, one
// note of the older steps ("tool(path)", "=> FAILED" after a failed one) and the newest ten
// messages. True when it trimmed.
bool trim_working_set(nlohmann::json& messages, const WorkingCaps& caps);

}  // namespace sivo::operator_::execute
