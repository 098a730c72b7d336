// The multi-file project routes: a build request that names a small set of files (two to thirty)
// is not sent through the general pipeline. A named Node server project goes to the direct Node
// project build, a set of Python files the direct Python project build (written file by file,
// pytest in the sandbox); a set with a file that is not Python is built one file at a time, each by
// a nested run of its own (per_file_build.h). The switch
// SIVO_OPERATOR_SEQUENTIAL_MULTIFILE turns the routes off ("0", "off" or "false"; on when unset or anything
// else).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

struct OperatorServices;
struct Run;

enum class MultiFileRoute { none, node, sequential, python };

struct MultiFileDecision {
  MultiFileRoute route = MultiFileRoute::none;
  std::vector<std::string> files;  // the project file list, in the request's order
  std::string label;               // the op_thinking label of the chosen route
};

bool sequential_multifile_enabled(const Env& env);

// Which of the project routes takes the request, with its file list: the switch on, a build verb
// ("create ", "write ", "make ", "build ", "generate ", "add "), two to thirty files (the
// request's explicit project list, else its requested output files whose name holds a "." and
// that are not there yet), no single-file marker, no desktop run, no whole-project build.
MultiFileDecision decide_multi_file_route(std::string_view core_request, const RequestRead& read,
                                          const std::filesystem::path& build_dir, std::string_view home,
                                          const Env& env, std::optional<bool> desktop_verdict = std::nullopt);

// The route in the run: the project build's result when it took the request; none when no route
// applies or the chosen route has no builder in this node, and the run goes on.
boost::asio::awaitable<std::optional<OperatorResult>> multi_file_route(server::AppState& state,
                                                                       const OperatorServices& services,
                                                                       Run& run);

}  // namespace sivo::operator_
