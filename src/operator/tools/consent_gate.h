// Consent for outward or irreversible tool calls. A call that has a consequence label (what it
// would do, in one line) is held until the person answers in the operator panel, unless a standing
// consent for its kind or the wording of the run's own request already covers it. Requests,
// answers and one-time approval passes belong to one account and one run: another account's or
// another run's answer never serves a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/time.h"
#include "operator/run/run_context.h"

namespace sivo::db {
class Database;
}

namespace sivo::operator_ {

enum class ConsentOutcome { approved, denied, timed_out, taken_over };

// "external_api", "model", "external_url", "delete", "export", "publish", "send_data", or the
// lower-cased name itself.
std::string classify_tool_consent_kind(std::string_view tool);

// One line saying what consequential action the call would take, or nothing when it needs no
// consent. `path` replaces the call's `path` argument for the own-source test of the write tools.
std::optional<std::string> consequence_label(std::string_view tool, const nlohmann::json& args,
                                             const std::optional<std::string>& path = std::nullopt);
std::optional<std::string> call_consequence_label(std::string_view tool, const nlohmann::json& args);

// What a browser action declares of itself: 0 for a trimmed `consequence` of "reversible", 1 for
// "irreversible", 2 otherwise; and its trimmed `target`.
int declared_consequence(const nlohmann::json& args);
std::string declared_target(const nlohmann::json& args);

// The tool a consent request id names: the id is the tool, "_", the Unix time in milliseconds, "_"
// and eight hex digits (an id without the hex ending, or without both endings, reads the same way).
std::string consent_request_tool(std::string_view request_id);

// The key of one exact call: the tool, ":", and the arguments as compact JSON with sorted keys.
std::string consent_grant_key(std::string_view tool, const nlohmann::json& args);

// One-time approval passes: one exact call (account, run, tool, arguments) approved within the
// last 300 seconds. The node's state owns one table.
class ToolApprovals {
 public:
  static constexpr std::chrono::seconds kLifetime{300};
  void record_consent_grant(const RunContext& run, std::string_view tool, const nlohmann::json& args,
                            std::chrono::steady_clock::time_point now);
  // True when a live pass for exactly this call was present; the pass is used up.
  bool consume_consent_grant(const RunContext& run, std::string_view tool, const nlohmann::json& args,
                             std::chrono::steady_clock::time_point now);

 private:
  static std::string key(const RunContext& run, std::string_view tool, const nlohmann::json& args);
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> passes_;
};

// Wakes the consent waits as soon as an answer is written: a counter that every written answer
// moves on, and the waits that sleep until it moves.
class ConsentWakeups {
 public:
  uint64_t seen() const;
  // Sleeps until the counter has moved past `seen` or `limit` has passed.
  void wait_past(uint64_t seen, std::chrono::milliseconds limit);
  // An answer was written: every wait wakes and reads its row again.
  void notify();

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  uint64_t counter_ = 0;
};

struct ConsentServices {
  db::Database& db;
  const Env& env;
  Clock& clock;
  ToolApprovals& approvals;
  // Where written answers wake the wait; none: the wait reads its row every 2 s on the clock.
  ConsentWakeups* wakeups = nullptr;
};

// The wait for an answer: SIVO_OPERATOR_APPROVAL_TIMEOUT seconds (10 or more), else 150.
std::chrono::seconds approval_wait(const Env& env);

// Asks for consent and waits (blocking; woken by each written answer, and reading its row at
// least every 2 s so a cancelled run is seen) for the answer written to
// the account's "op_approval:<id>" row. The request is announced in the account's
// "op_approval_pending" row and, when the run has an event sender, as an "op_approval_request"
// event. An answered or timed-out request row is removed. `ask_the_person`: the person answers
// this call themselves, even when a standing answer or the request's own words cover its kind (a
// question that kind of answer was never given for).
ConsentOutcome request_phase_consent(ConsentServices& services, RunContext& run, std::string_view tool,
                                     const nlohmann::json& args, std::string_view description,
                                     bool ask_the_person = false);

}  // namespace sivo::operator_
