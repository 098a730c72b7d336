// The agentic completion reviewer: a small local model's second opinion on a task_complete. It
// passes by default; a rejection stands only when it is grounded on a line of the deterministic
// gate output (a line that reports a failure, or, when none does, a line shown to contradict the
// claim). A lane that is down or an answer that says nothing usable falls open to a pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::kernel {

struct CompletionReviewInput {
  std::string request;
  std::vector<std::string> files;
  std::string gate_results;  // the summary of the deterministic checks the kernel ran
  std::string claim;         // the summary given with task_complete; may be empty
  std::string session_id;
};

struct CompletionReviewVerdict {
  enum class Kind { pass, unavailable, reject };
  Kind kind = Kind::pass;
  std::string reason;  // a rejection's reason
};

// How the reviewer and the steerer reach their model, the agentic lane, and where their two log
// files go (none: they are not written).
class ReviewLane {
 public:
  explicit ReviewLane(std::optional<std::filesystem::path> logs = std::nullopt) : log_dir(std::move(logs)) {}
  virtual ~ReviewLane() = default;
  // Brings the lane up: its port, none when it cannot run.
  virtual boost::asio::awaitable<std::optional<uint16_t>> ensure() = 0;
  // Asks one question: the answer's "content", none for a failed call, a time-out or a body
  // without it.
  virtual boost::asio::awaitable<std::optional<std::string>> ask(uint16_t port, nlohmann::json body) = 0;
  // The time the logs record, in Unix seconds of the owner's clock.
  virtual int64_t now_seconds() = 0;
  // The measured note of the helper trials that this helper does not earn its place for the
  // caller's work; with a note the lane is not asked. The plain one has none.
  virtual std::optional<std::string> measured_note();

  std::optional<std::filesystem::path> log_dir;
};

// The texts the prompts are made of.
std::string review_goal(std::string_view request);
std::string review_file_names(const std::vector<std::string>& files);
std::string review_gate_tail(std::string_view gate_results);
struct ReviewGateLines {
  std::vector<std::string> failing;
  std::vector<std::string> all;
};
ReviewGateLines review_gate_lines(std::string_view gate_tail);

boost::asio::awaitable<CompletionReviewVerdict> review_completion_agentic(ReviewLane& lane,
                                                                          CompletionReviewInput in);

}  // namespace sivo::operator_::kernel
