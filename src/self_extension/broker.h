// The contained run of a self-built tool: one command at a time, on a throw-away copy of the
// tool's folder, inside the node's bubblewrap sandbox (no network, a cleared environment, the
// system folders read-only, no home or data folder, only the copy writable, file-size and core
// limits), under a wall-clock limit, with the sandbox's PID namespace gone when the run ends
// however it ends. Afterwards the copy is compared with its state before the run and every
// package file the run rewrote or deleted is named. Where the sandbox cannot run, nothing runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/env.h"

namespace sivo::sandbox {
class ShellSandbox;
}

namespace sivo::self_extension {

inline constexpr size_t kBrokerOutputCap = 4000;
inline constexpr size_t kBrokerOutputBudget = 8388608;

// What the broker needs from the node: its sandbox, its private temporary root (work folders go
// there, never into the shared system temporary folder) and the account the run is for.
struct BrokerHost {
  sandbox::ShellSandbox* sandbox = nullptr;
  std::filesystem::path temp_root;
  int64_t account_id = 1;
  const Env* env = nullptr;
};

struct BrokerRequest {
  std::vector<std::string> words;
  std::filesystem::path folder;
  uint64_t time_limit_secs = 60;
};

enum class BrokerFailureKind { IsolationUnavailable, Entrypoint, Setup };
struct BrokerFailure {
  BrokerFailureKind kind = BrokerFailureKind::Setup;
  std::string message;
  std::string text() const;  // "{kind}: {message}"
};

enum class StopReason { exited, Timeout, WriteBudget };

struct ContainmentFacts {
  bool process_confined = true;
  bool network_blocked = false;
  bool outside_reads_blocked = false;
};

struct BrokerRun {
  std::string output;
  std::vector<std::string> writes;
  ContainmentFacts containment;
  std::optional<int32_t> exit_code;
  StopReason stop = StopReason::exited;
};

using BrokerResult = std::variant<BrokerRun, BrokerFailure>;

struct SelftestOutcome {
  std::string output;
  std::vector<std::string> writes;
  std::string containment;
  std::string ended;
  std::optional<int32_t> exit_code;
  bool ran = false;
};

struct ToolRunResult {
  std::string output;
  int32_t exit_code = -1;
  std::string containment;
};

// SIVO_SELF_EXTENSION_SELFTEST_SECS: 60 when unset or not a number, then kept within 5 to 300.
uint64_t selftest_time_limit_secs(const Env& env);

BrokerResult run_in_broker(const BrokerHost& host, const BrokerRequest& request);
SelftestOutcome run_selftest(const BrokerHost& host, const std::vector<std::string>& words,
                             const std::filesystem::path& folder);
// The strict form: anything but a clean exit is the error sentence.
std::variant<ToolRunResult, std::string> run_tool_command(const BrokerHost& host,
                                                          const std::vector<std::string>& words,
                                                          const std::filesystem::path& folder,
                                                          uint64_t time_limit_secs);

std::string containment_label(const ContainmentFacts& facts);

// (relative path, lower-case SHA-256 hex or "unreadable") for every file, sorted by path.
using PackageSnapshot = std::vector<std::pair<std::string, std::string>>;
PackageSnapshot snapshot_package(const std::filesystem::path& folder);
// Copies the package (links refused, at most two folder levels); the error text, or empty.
std::string copy_package(const std::filesystem::path& from, const std::filesystem::path& to);

// Lower-case SHA-256 hex of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace sivo::self_extension
