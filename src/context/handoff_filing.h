// Handoff section filing: a small local model files handoff lines by what they do (goal,
// constraint, decision, handle, attempt, next) in the background, and the answers wait in a cache
// that later handoffs consult. The node owns one `HandoffFiling`; at most one of its filings runs
// at a time. The model call itself is a seam (`SemanticRead`): the decision-read machinery
// supplies it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "context/token_estimate.h"

namespace sivo::context {

enum class HandoffSection : uint8_t {
  goal = 0,
  constraint = 1,
  decision = 2,
  handle = 3,
  attempt = 4,
  next = 5
};
inline constexpr uint8_t kHandoffNotFiled = 6;

// The filed sections of handoff lines, keyed by the FNV-1a 64 hash of the trimmed line.
class HandoffSectionCache {
 public:
  static constexpr size_t kMaxEntries = 8192;
  // The section number, or kHandoffNotFiled.
  uint8_t lookup(std::string_view line) const;
  // Empties the map first when it is full.
  void store(std::string_view line, HandoffSection section);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, uint8_t> map_;
};

// The reply of one structured model read: its content text, an error text, or a time-out.
struct SemanticReadTimedOut {};
struct SemanticReadFailed {
  std::string error;
};
using SemanticReadReply = std::variant<std::string, SemanticReadFailed, SemanticReadTimedOut>;
// (messages, JSON schema, reply-token limit, time limit) -> reply.
using SemanticRead = std::function<SemanticReadReply(const MessageList&, const nlohmann::json&, uint32_t,
                                                     std::chrono::milliseconds)>;

// The nine-line filing instruction and the reply schema sent with every filing.
std::string handoff_filing_instruction();
nlohmann::json handoff_filing_schema();

// How the handoff starts a filing: installed once the runtime and the background call context
// exist; without one no filing starts. The starter must not wait for the filing.
using HandoffFilingStarter = std::function<void(std::vector<std::string> lines)>;

// One node's filing: the filed sections, whether a filing runs, and how one starts.
class HandoffFiling {
 public:
  HandoffSectionCache sections;
  // True while a filing runs.
  std::atomic<bool> in_flight{false};

  void set_starter(HandoffFilingStarter starter);
  // Starts a filing of `lines` when there are any, a starter is installed and none is in flight.
  bool maybe_start(std::vector<std::string> lines);

 private:
  std::mutex starter_mutex_;
  HandoffFilingStarter starter_;
};

// Runs one filing into `filing`'s sections (blocking: the starter puts it on a background task)
// and clears its in-flight flag at the end, whatever the outcome.
void file_handoff_sections(HandoffFiling& filing, const std::vector<std::string>& lines,
                           const SemanticRead& read);

}  // namespace sivo::context
