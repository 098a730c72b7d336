// What a verifier's failure text is about, for the repairs: the gameplay part of a failure, the
// kinds it names (with their short codes), the script error it reports and the line it names, a
// signature that stays the same when the same failure comes back, and the note that tells the
// next repair prompt to change strategy when it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::operator_::verify {

// A verifier failure that reports a JavaScript error in the page.
bool is_js_runtime_error(std::string_view failure);

// The gameplay part of a failure: the text after one of the gate prefixes, else the whole text
// when it names a gameplay kind; none otherwise.
std::optional<std::string> extract_gameplay_failure(std::string_view failure);
// The codes of the gameplay kinds the text names, in the table's order ("runtime-js-error", ...).
std::string gameplay_failure_codes(std::string_view failure);

struct RuntimeErrorClass {
  std::string message;  // lower-case, at most 180 characters
  std::optional<size_t> line;
};
// The script error a failure reports; none when it reports none.
std::optional<RuntimeErrorClass> classify_runtime_error(std::string_view failure);

// Tags of the gameplay part joined by "|": the script error with its line, the other kinds' codes
// and the profile line; none when the failure has no gameplay part.
std::optional<std::string> gameplay_failure_signature(std::string_view failure);
// The gameplay part before its profile line, without trailing ";".
std::optional<std::string> gameplay_failure_focus(std::string_view failure);

// The repeat count of the failures of one repair loop: a failure whose signature was seen among
// the last eight counts up (saturating at 255), a new one starts again at 1.
class FailureSignatureTracker {
 public:
  // The focus of the failure and its repeat count; none for a blank text.
  std::optional<std::pair<std::string, uint8_t>> track(std::string_view failure);
  uint8_t repeat() const { return repeat_; }

 private:
  std::deque<std::string> history_;
  std::optional<std::string> last_;
  uint8_t repeat_ = 0;
};

// The note that opens the next repair prompt when the same failure repeated: empty below 2.
std::string escalation_note(std::string_view kind, uint32_t count);

}  // namespace sivo::operator_::verify
