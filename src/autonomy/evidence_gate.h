// Evidence gates: one acceptance sentence turned into a check against the machine (the project's
// tests, a named Python script, or a named file or folder), and the phase evaluator's disk and
// runtime checks of a phase's criteria. Paths come from the sentence and pass the caller's path
// screen (the missions and projects folders only); commands run through the caller's runner (the
// node's sandbox, no network), so nothing here starts a process itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::autonomy {

struct CheckCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path folder;  // the working folder, the only one the command may write
  std::chrono::seconds limit{60};
};
struct CheckOutcome {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  std::string output;  // stdout, then stderr
};
using CheckRunner = std::function<CheckOutcome(const CheckCommand&)>;
// The path a mention names when it may be checked (resolved, inside an allowed folder); none when
// it may not.
using PathScreen = std::function<std::optional<std::filesystem::path>(std::string_view mention)>;

// Words of the text, trimmed of quotes, brackets, commas, colons, semicolons and backquotes, then
// of trailing full stops, that start with "/" or "~/" (`absolute_only`) or hold a slash and are
// longer than one character.
std::vector<std::string> path_words(std::string_view text, bool absolute_only);
// The files a mission text names: its words trimmed at both ends of quotes, parentheses, commas,
// colons, semicolons, square brackets and backquotes, then of trailing full stops, kept when they
// hold a "/" or end in ".html", ".htm", ".py", ".js" or ".ts" (so a bare "index.html" counts).
std::vector<std::string> mentioned_file_paths(std::string_view text);

enum class GateOutcome { pass, fail, not_checked };
struct GateVerdict {
  GateOutcome outcome = GateOutcome::not_checked;
  std::string detail;
};
GateVerdict run_evidence_gate(std::string_view sentence, const PathScreen& screen, const CheckRunner& run);

// The phase evaluator's checks of a phase's criteria before any model is asked.
enum class PhaseCheck { not_met, runtime_failed, verified_on_disk, unverified };
PhaseCheck check_phase_criteria(const std::vector<std::string>& criteria, const std::filesystem::path& workspace,
                                const PathScreen& screen, const CheckRunner& run);

}  // namespace sivo::autonomy
