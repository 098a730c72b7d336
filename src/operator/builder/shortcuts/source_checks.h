// The compile and syntax checks the shortcut routes prove source changes with, on the blocking
// pool: the written files' own checks (Python, JavaScript, shell, JSON ...) and cargo check of the
// crate that holds a Rust file, run in the shell sandbox of the run's account. A Rust file counts
// as compiled only when cargo check ran there and exited 0.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "operator/builder/shortcuts/shortcut_kit.h"

namespace sivo::operator_::shortcuts {

struct CargoVerdict {
  bool compiled = false;  // cargo check ran in the sandbox and exited 0
  std::string report;     // what it printed, or why it could not run
};

boost::asio::awaitable<CargoVerdict> cargo_check_in_sandbox(const ShortcutScope& scope,
                                                            std::filesystem::path rs_file);

// The failure lines of the files' own checks, then "{path}:\n{report}" for each Rust file that
// did not compile; empty when everything passed.
boost::asio::awaitable<std::vector<std::string>> source_check_failures(const ShortcutScope& scope,
                                                                       std::vector<std::string> paths);

}  // namespace sivo::operator_::shortcuts
