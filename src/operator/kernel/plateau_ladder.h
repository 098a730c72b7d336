// The failure-signature ladder: when a page keeps failing its check the same way, each failure is
// reduced to a signature (its failing assertions, its error class and the subsystem it names)
// and, while the signature stays the same, the repair brief climbs one rung at a time: a targeted
// edit, a lookup of the rule behind the failure, a rewrite of the subsystem, a fresh attempt.
// Surviving the top rung exhausts the ladder; the kernel then ships or starts over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

// The part of the artifact a failure implicates.
struct FailureRegion {
  std::string path;
  std::string label;
  std::string subsystem;
  uint64_t start_byte = 0, end_byte = 0;
  uint64_t start_line = 0, end_line = 0;
};

struct PlateauObservation {
  std::string signature;
  std::string detail;  // the failure text, cut in the middle to 600 characters
  std::string failure_class;
  std::vector<std::string> assertions;  // sorted, unique, at most 8
  std::optional<FailureRegion> region;
};

inline constexpr uint8_t kPlateauInactive = 4;

struct PlateauLadderState {
  std::optional<std::string> signature;
  std::string detail;
  std::string failure_class;
  std::vector<std::string> assertions;
  std::optional<FailureRegion> region;
  uint32_t untouched_repeats = 0;
  uint8_t rung = kPlateauInactive;  // 0..3; 4 while not active
};

struct PlateauStep {
  enum class Outcome { activated, waiting, advanced, exhausted };
  Outcome outcome = Outcome::activated;
  std::optional<std::string> brief;
  uint8_t rung = 0;
};

// Lower-cased; digit runs become "#"; other characters than letters, digits, "-", "." and "_"
// become blanks; blanks collapsed; at most `limit` kept characters (blanks not counted).
std::string normalize_signature_text(std::string_view text, size_t limit);
// The error class of a failure text: URLs, digits and quoting characters dropped, words joined
// by one blank, 120 characters at most.
std::string failure_class_text(std::string_view text);
// The failing assertions named in the failure text and in the auxiliary text.
std::vector<std::string> extract_failing_assertions(std::string_view failure_text, std::string_view aux_text);

// What the region starting at byte `start` holds: the first of its first 120 lines that declares
// a function, class, const, let or var names it ("<label>:function name"), else the first that
// holds the self-test, the actions hook or an event handler; the label alone when none does.
std::string region_subsystem(std::string_view text, size_t start, const std::string& label);
// The failure as the ladder reads it; with the artifact's path and text, the region the region
// locator implicates and the subsystem it holds join the signature.
PlateauObservation observe_plateau_failure(const std::optional<std::string>& artifact_path,
                                           const std::optional<std::string>& artifact_text,
                                           std::string_view aux_text, std::string_view failure_text);
PlateauStep step_plateau_ladder(PlateauLadderState& state, PlateauObservation observation,
                                bool region_touched);
std::string_view plateau_rung_name(uint8_t rung);
std::string describe_failure_region(const std::optional<FailureRegion>& region);
void reset_plateau_state(PlateauLadderState& state);
// Whether the change from `before` to `after` touched the state's region (64 bytes of slack).
bool plateau_region_touched(const std::optional<std::string>& before, const std::optional<std::string>& after,
                            const PlateauLadderState& state);

}  // namespace sivo::operator_::kernel
