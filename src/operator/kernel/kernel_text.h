// Small pure readers and wordings of the kernel: a digest of the latest tool calls for the
// steerers, the recogniser of earlier page-check feedback, the project-tests sentence of the
// closing report, a count with its noun, the token of a request that asks for a marked note, a
// line iterator that skips blank lines and a balance count of two characters.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// The last 6 tool uses of the messages, oldest first, one line each with its arguments and its
// result (an error result not already saying so is "ERROR: ..."; "(no result)" when none came).
std::vector<std::string> recent_tool_call_digest(const nlohmann::json& messages);

// A user message that is earlier page-check or backend-check feedback, stale once the artifact has
// changed.
bool is_stale_page_feedback(const nlohmann::json& message);

// The outcome of the project's tests, each case with the command that ran.
struct ProjectTestsOutcome {
  enum class Kind {
    passed,
    failing_as_before,
    regressed,
    red_without_before,
    no_tests,
    undetermined,
    could_not_run
  };
  Kind kind = Kind::passed;
  std::string command;
  std::optional<uint64_t> count;   // passing (passed), failing (failing as before, red)
  std::vector<std::string> names;  // regressed tests
  std::string reason;              // undetermined, could not run
};
// The closing report's sentence for the outcome.
std::string summarize_project_tests(const ProjectTestsOutcome& outcome);

// "1 test" / "0 tests": the count, a blank, the singular noun for 1, else the plural.
std::string count_with_noun(uint64_t count, std::string_view singular, std::string_view plural);

// The token after "marker " in a request (quoted, or the next word), trimmed of quotes, closing
// brackets and punctuation; nothing when there is none.
std::optional<std::string> extract_marker_token(std::string_view request);

// Lines of a text, one at a time.
class LineIterator {
 public:
  explicit LineIterator(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};
// The next line whose trimmed text is not empty, untrimmed; nothing at the end.
std::optional<std::string_view> next_filled_line(LineIterator& lines);

// One short human phrase for a play-test or behaviour report: its self-test's failures, else its
// first finding without its check name and key=value fields, a failure code in words; "the check
// did not pass" when nothing is left.
std::string describe_playtest_failures(std::string_view report);

}  // namespace sivo::operator_::kernel
