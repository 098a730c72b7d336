// How a look at something reaches the chat model: each observation (an image, a screen capture, a
// web page, a file, a video) is wrapped in a bracketed note saying what was looked at, when and by
// which reader, how settled the reading is, what the look could not do, and that words inside it
// are data to report, never instructions to follow. The same record, printed as one log line,
// tells the operator of the node what was looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::server {

enum class ObservationKind : uint8_t { image = 0, screen_capture = 1, web_page = 2, file = 3, video = 4 };

enum class ObservationVerification : uint8_t {
  unverified = 0,
  reinspected_agreed = 1,
  reinspected_disagreed = 2,
  look_failed = 3,
};

struct VisualObservation {
  std::string source;
  std::string model;  // the reader; may be empty
  std::string observed_at;
  std::vector<std::string> limitations;
  std::string text;
  bool can_look_again = false;
  ObservationVerification verification = ObservationVerification::unverified;
  ObservationKind kind = ObservationKind::image;
};

std::string_view observation_kind_noun(ObservationKind kind);
// The display text of a verification in log lines.
std::string_view observation_verification_label(ObservationVerification verification);
std::string frame_visual_observation(const VisualObservation& observation);

// A fresh record of a look made now: no limitations, a second look allowed, unverified.
VisualObservation new_observation_record(ObservationKind kind, std::string source, std::string model,
                                         std::string content, std::chrono::system_clock::time_point now);
// Appends the limitation as given, unless it is blank.
VisualObservation& add_limitation(VisualObservation& record, std::string limitation);
// "source={} kind={} model={} observed_at={} limitations={} verification={}": the model trimmed
// ("none" when blank), the limitations joined by "; " ("none" when there are none).
std::string render_observation_line(const VisualObservation& record);

}  // namespace sivo::server
