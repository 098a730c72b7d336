// The artifact build: a page request's deliverable handed to the agent kernel. The build picks the
// page's path in the build folder, refuses what it cannot build, runs the kernel through the
// build wrapper (which puts back a page the kernel's last write gutted) and turns the kernel's
// outcome into the run's result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "operator/kernel/agent_kernel.h"
#include "operator/run/operator_services.h"

namespace sivo::operator_::build {

// The page check the kernel asks at completion (the browser checks fill it); empty: none.
using PageCheck = std::function<boost::asio::awaitable<kernel::PageCheckVerdict>(std::filesystem::path page,
                                                                                 std::string request)>;

// On unless SIVO_CLEAN_BUILD_LOOP is "0", "false", "off" or "no" (trimmed, any case).
bool clean_build_loop_flag(const Env& env);
// The text, lower-cased, names a fight: fighter, fighting, arena, combat, battle, attack, enemy,
// opponent, health, shooter.
bool mentions_combat(std::string_view text);
// True when the text starts with "MODEL_DIRECTED_BUILD_INCOMPLETE:".
bool is_model_directed_incomplete(std::string_view text);

// The deliverable's path: the first named output that is an .html or .htm file name (inside the
// build folder when it is relative), else index.html in the build folder.
std::filesystem::path artifact_target_path(const BuildArtifactRequest& request);

// Runs the kernel for a build, guarding the ship-gate file: read before, restored after when the
// kernel left it broken.
boost::asio::awaitable<kernel::KernelOutcome> run_kernel_build(
    kernel::KernelPorts& ports, kernel::KernelRequest request,
    std::optional<std::filesystem::path> ship_gate);

// The kernel's outcome as the run's result: status, the closing text, the turns and the files.
OperatorResult kernel_result(const kernel::KernelOutcome& outcome);

// The node's build_artifact: the kernel's ports filled from the operator's services table of the
// state (its model call and tool executor), the state's data folder for incident traces and the
// page check given here.
std::function<boost::asio::awaitable<BuildArtifactOutcome>(server::AppState&, BuildArtifactRequest)>
kernel_artifact_builder(PageCheck page_check);

}  // namespace sivo::operator_::build
