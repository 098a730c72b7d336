// The kernel's side of the panel's file-change events: before a file-changing call it takes the
// files the call will write, as the executor will land them, and after the call it tells the panel
// each file whose text really changed and each file the run's written-file list gained, with its
// line diff.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "operator/kernel/write_snapshots.h"
#include "operator/run/run_context.h"

namespace sivo::operator_::kernel {

// Where the executor lands a file tool's path for `run`: in its isolated worktree when it has one,
// else in its workspace (its project folder, or the request's private workspace under `temp_root`
// when that folder is this program's own source). Empty for a path that would land anywhere else
// (a climb out with "..", a place outside the folder, a link out of it): such a file is never read.
std::filesystem::path kernel_write_target(const RunContext& run, const std::filesystem::path& temp_root,
                                          const std::string& home, std::string_view raw);

// What a call was about to write, taken before it runs.
struct CallWriteWatch {
  std::vector<PreWriteSnapshot> snapshots;
  std::set<std::string> known;  // the run's written files before the call
  size_t start = 0;             // the written-file list's length before the call
  // Where the call's paths land: the run's folder, the node's data folder whose private temporary
  // root holds request workspaces (empty: none), the home folder "~/" names.
  const RunContext* run = nullptr;
  std::filesystem::path data_dir;
  std::string home;
  // The path a raw target lands on ("" for one refused); the temporary root is made only here.
  std::filesystem::path map(const std::string& raw) const;
};

// `data_dir`: the node's data folder, whose private temporary root holds request workspaces (empty:
// none).
CallWriteWatch watch_call_writes(const RunContext& run, const std::filesystem::path& data_dir,
                                 const std::string& home, std::string_view tool, const nlohmann::json& args);

// After the call: the events for what it changed. The written-file list names a file again after
// each shell command, so only a path it never named before counts as gained.
void tell_call_writes(const CallWriteWatch& watch, RunContext& run);

// Runs `call` with the tool and its arguments, told to the panel as the kernel's calls are: the
// files it will write are read before it runs, and afterwards each file it really changed, or
// added to the run's written files, gets its line-diff event. The calls a run makes outside the
// kernel and the execute phase (the direct tool loop's, a spelled-out call's) go through here. A
// call whose answer reads as a failure is told too: a command can fail after it wrote a file.
using ToolCallRunner =
    std::function<boost::asio::awaitable<std::string>(std::string tool, nlohmann::json args)>;
boost::asio::awaitable<std::string> run_call_telling_panel(RunContext& run,
                                                           const std::filesystem::path& data_dir,
                                                           const std::string& home, std::string tool,
                                                           nlohmann::json args, ToolCallRunner call);

}  // namespace sivo::operator_::kernel
