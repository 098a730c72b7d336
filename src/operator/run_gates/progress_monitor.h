// The execute phase's progress monitor ("SIVO Cortex"): once per iteration, after its calls ran,
// it classifies what the iteration did, decides whether the run made material progress (a new
// file, a new artifact of a requested format) or saw a new screen state, counts how long neither
// happened, names the kind of stall, writes guidance for the model and, when the run keeps
// grinding, stops it: the first hard stop is announced as the last chance, the next one ends the
// phase.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::run_gates {

enum class ProgressClass {
  observation,
  desktop_input,
  app_launch,
  artifact,
  file_mutation,
  web,
  guard,
  other
};

// "Observation", "DesktopInput", "AppLaunch", "Artifact", "FileMutation", "Web", "Guard", "Other".
std::string_view progress_class_name(ProgressClass c);

struct MonitoredCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

// The monitor's memory for one execute phase.
struct ProgressMonitor {
  bool desktop_run = false;
  std::vector<std::string> formats;  // the output formats the request names, in its order
  std::optional<uint64_t> last_fingerprint;
  uint64_t files_at_progress = 0;
  uint64_t artifacts_at_progress = 0;
  uint32_t last_progress_iteration = 0;
  uint32_t last_state_change_iteration = 0;
  uint32_t repeated_state_streak = 0;
  uint32_t desktop_inputs = 0;
  uint32_t failures_since_progress = 0;
  uint32_t last_guidance_iteration = 0;
  bool hard_stop_announced = false;
};

// `desktop_run`: a desktop task, or a request with screen or input words.
ProgressMonitor start_progress_monitor(bool desktop_run, std::string_view request,
                                       const std::vector<std::string>& touched);

// With no extensions, every file; else the files whose name ends in ".<ext>" (case ignored; each
// extension trimmed and stripped of leading dots, empty ones ignored).
size_t count_files_with_requested_extensions(const std::vector<std::string>& files,
                                             const std::vector<std::string>& extensions);

// The touched files whose name ends in a requested format's extension (the text after its last
// "."); every touched file when the request names none.
uint64_t artifact_count(const std::vector<std::string>& touched, const std::vector<std::string>& formats);

// What one iteration's check found.
struct MonitorVerdict {
  std::vector<ProgressClass> classes;
  bool material = false;
  bool state_changed = false;
  uint32_t no_material = 0;
  uint32_t no_state = 0;
  std::optional<std::string> guidance;   // goes to the model with the iteration's results
  std::optional<std::string> hard_stop;  // the stop's text
  // The record of an iteration with guidance or a hard stop ("sivo.operator_cortex.v1").
  std::optional<nlohmann::json> record;
  // A first hard stop: the escalation the model is told (the loop goes on).
  std::optional<std::string> escalation;
  // A hard stop after the announced one: the phase ends with this text.
  std::optional<std::string> end_text;
};

// One iteration: its number, its calls, its result text (every call's result block joined with
// "\n---\n") and the run's touched files now.
MonitorVerdict check_iteration_progress(ProgressMonitor& monitor, uint32_t iteration,
                                        const std::vector<MonitoredCall>& calls, std::string_view result_text,
                                        const std::vector<std::string>& touched);

// What is kept of an iteration's record: the log line "[OperatorCortex] iteration {}: {}" (the
// record's text with white space collapsed, cut to 500 characters) and the lesson "SIVO Cortex
// repair receipt for '{}': {}" (the request cut to 96 characters, the record to 620).
std::string cortex_log_line(uint32_t iteration, const nlohmann::json& record);
std::string cortex_lesson(std::string_view request, const nlohmann::json& record);

}  // namespace sivo::operator_::run_gates
