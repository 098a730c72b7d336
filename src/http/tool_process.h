// Runs a small command-line tool and collects its standard output. Private to src/http until
// the shared process runner exists; only the Tailscale address lookup uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sivo::http {

struct ToolOutput {
  int exit_code = -1;  // -1 when it ended by a signal or was killed for the time limit
  std::string stdout_text;
};

// argv[0] is looked up on PATH. Standard input and standard error are /dev/null; standard output
// is kept up to `max_output` bytes. The tool runs in its own process group, which is killed when
// it runs past `time_limit`; it is always reaped. Nothing when it could not be started.
std::optional<ToolOutput> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                                   size_t max_output = 1 << 20);

}  // namespace sivo::http
