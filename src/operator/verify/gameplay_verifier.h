// The gameplay verifier: a produced canvas or board game is played in headless Chromium (start,
// keys, clicks, every visible control; a fresh page watched for two seconds after start) and
// judged playable or not. The probe script is staged read-only like every browser probe; its
// screenshots and reports go to a fresh 0700 folder of the private temporary folder.
//
// Three verdicts: passed, failed (with the failure lines the repairs read), or not judged when the
// verifier itself could not run (no Chromium, a time-out, a cancel, unreadable output), which is
// a warning and never a pass or a fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/request_context.h"
#include "operator/verify/browser_probe.h"
#include "operator/verify/verdict.h"

namespace sivo::http {
class BlockingPool;
}

namespace sivo::operator_::verify {

// The play-test's verdict (its detail at most 4000 characters; not judged when the verifier could
// not run) with the probe's report.
struct GameplayVerdict : Verdict {
  nlohmann::json report;         // the probe's report (an object)
  std::optional<int> exit_code;  // the probe's exit status, for a report the probe printed
};

inline constexpr std::chrono::seconds kGameplayProbeTimeLimit{240};

// The one-line grading of a report's measures: "profile(idle=none, move=clear, ...)".
std::string gameplay_profile_line(const nlohmann::json& report);
// The verdict of a report the probe printed (its last line), or of a probe that did not answer.
GameplayVerdict gameplay_verdict_from_output(const ProcessOutcome& ran);
// The record of one run as the operator's panel and later readers see it; none for an empty path.
std::optional<nlohmann::json> record_gameplay_result(const std::filesystem::path& artifact,
                                                     const nlohmann::json& report);
// The run's panel event of one record: a "tool_result" of the "gameplay_verifier" in the
// "gameplay_verification" phase carrying the record's result, and the probe's "exit_code" when the
// record holds one (a run whose probe printed its report).
nlohmann::json gameplay_record_event(const nlohmann::json& record);

class GameplayVerifier {
 public:
  explicit GameplayVerifier(BrowserProbes& probes) : probes_(probes) {}

  // Blocking (a browser run of up to 240 s): call it from blocking work.
  GameplayVerdict run_blocking(const std::filesystem::path& artifact,
                               const std::shared_ptr<CancelToken>& cancel);
  boost::asio::awaitable<GameplayVerdict> run(http::BlockingPool& pool, std::filesystem::path artifact,
                                              std::shared_ptr<CancelToken> cancel);

  // The latest record of an artifact (normalized absolute path).
  std::optional<nlohmann::json> latest(const std::filesystem::path& artifact) const;

 private:
  BrowserProbes& probes_;
  mutable std::mutex records_lock_;
  std::map<std::string, nlohmann::json> records_;
};

// Nothing when the verdict passed or could not judge, else its text.
std::optional<std::string> gameplay_failure_text(const GameplayVerdict& verdict);

}  // namespace sivo::operator_::verify
