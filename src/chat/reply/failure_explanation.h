// Why a turn ended without an answer: the failure note that keeps the failure explaining the
// outcome best, the classification of a failed HTTP answer, and the explanation (code, headline
// and text) that the client receives as an error event.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

enum class FailureKind : uint8_t {
  context_capacity,
  provider_protocol,
  backend_unavailable,
  empty_generation
};

std::string_view failure_code(FailureKind kind);
// A higher rank explains more.
int failure_rank(FailureKind kind);

struct FailureNote {
  std::optional<FailureKind> kind;
  std::string label;  // the route that failed, "provider/model"
  std::string detail;
};

struct Explanation {
  std::string code;
  std::string headline;
  std::string text;
};

void note_failure(FailureNote& note, FailureKind kind, std::string_view label, std::string_view detail);
void set_capacity_detail(FailureNote& note, std::string_view detail);
// True when the body's text reads as a context overflow.
bool reads_as_context_overflow(std::string_view body);
FailureKind classify_failure(uint16_t status, std::string_view body);
std::string failure_detail(uint16_t status, std::string_view body);
std::optional<std::string> empty_answer_reason(std::string_view answer, std::string_view reasoning);
std::optional<Explanation> explain_failure(const FailureNote& note);
Explanation explain(FailureKind kind, std::string_view label, std::string_view detail);

// {"type":"error","code":...,"headline":...,"content": headline + " " + text}.
nlohmann::ordered_json failure_error_event(const Explanation& explanation);

// Details the transports note.
inline constexpr std::string_view kNothingCameBackDetail = "Nothing came back from it at all.";
inline constexpr std::string_view kNoTextWhereApiPutsItDetail =
    "It answered with no text where this API puts the answer.";
inline constexpr std::string_view kRetryStillDidNotFitDetail =
    " I asked again with the oldest messages dropped, and it still did not fit.";
inline constexpr std::string_view kNoLaneTookItDetail = "No lane on this device took the request.";

}  // namespace sivo::chat
