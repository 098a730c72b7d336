// What the direct tool loop's e2e tests share: a node whose operator lane is a scripted model that
// reads every request as a small change of files, with the owner signed in and the run's project
// folder made, and the system-prompt marker of the loop's first two attempts.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "code_task_node.h"

namespace sivo::e2e::direct_loop {

using namespace code_task;

inline constexpr const char* kLoopMarker =
    "You are an operator. Use the provided tools to complete the task.";

inline json small_read() {
  return {{"makes", "file"},     {"interactive", false}, {"changes_files", true},
          {"needs_tools", true}, {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I'll do it."}};
}

// The request is read on the scripted operator lane, which answers it with `small_read`: the chat
// lane is elsewhere, so the read does not wait on that lane's one slot. The requests name several
// new files, which the one-file-at-a-time route would build before any fast path: it is switched
// off, so the runs reach the fast path's loop.
inline std::map<std::string, std::string> read_on_lane() {
  return {{"SIVO_LLAMA_PORT", std::to_string(free_port())}, {"SIVO_OPERATOR_SEQUENTIAL_MULTIFILE", "off"}};
}

// A node whose operator lane is the scripted one (its request read `small_read`), with the owner
// signed in, and the run's project folder `folder` made in the test's folder.
struct LoopNode {
  explicit LoopNode(const std::string& folder,
                    std::unique_ptr<Lane> lane = std::make_unique<Lane>(
                        "scripted", std::vector<json>{Lane::turn({}, "done")}, small_read()))
      : model(*lane), n(std::move(lane), read_on_lane()), project(n.work.path() / folder) {
    fs::create_directories(project);
  }
  Lane& model;
  CodeNode n;
  fs::path project;
};

}  // namespace sivo::e2e::direct_loop
