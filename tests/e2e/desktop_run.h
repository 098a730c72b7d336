// A desktop run of the operator on a display of the test's own: Xvfb with openbox, one installed
// application (xev, whose desktop entry starts it at a known place), a node whose operator lane is
// a scripted model, and the owner's and a guest's sign-ins.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_task_node.h"
#include "x_display.h"

namespace sivo::e2e::code_task {

// A phrase of the kernel's system prompt: the model requests of a desktop run's turns hold it.
inline constexpr const char* kDesktopKernelMarker = "ONE clean loop: perceive the current state";

struct DesktopRun {
  XDisplay x;
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<Lane> lane;
  std::unique_ptr<NodeProcess> node;
  TwoAccountTokens tokens;
  // Settings of the node beyond the desktop's own.
  std::map<std::string, std::string> extra_env;

  // `read`: the run's pre-read as the model answers it (none: no answer, as with no lane for it).
  bool start(std::vector<json> turns, std::optional<json> read = std::nullopt) {
    // A test may have started the display already, to place an application before the model's
    // turns are written.
    if (!x.window_manager && (!x.start() || !x.start_openbox())) return false;
    // One installed application: xev, whose entry starts it at a known place.
    write(work.path() / "apps" / "xev.desktop",
          "[Desktop Entry]\nType=Application\nName=Event Tester\nExec=xev -event keyboard -geometry "
          "500x400+100+100\n");
    fs::create_directories(work.path() / "no-other-displays");
    fs::create_directories(work.path() / "project");
    lane = std::make_unique<Lane>("scripted.gguf", std::move(turns), read.value_or(json::object()));
    // Room for the window evidence the desktop tools hand back, so nothing is compacted away.
    lane->set_context_size(65536);
    auto env = kernel_node_env(work.path(), data, port, lane->port());
    env["DISPLAY"] = x.display;
    env["SIVO_X11_SOCKET_DIR"] = (work.path() / "no-other-displays").string();
    env["SIVO_DESKTOP_APPLICATION_DIRS"] = (work.path() / "apps").string();
    env["SIVO_COMPUTER_SETTLE_MS"] = "300";
    for (const auto& [k, v] : extra_env) env[k] = v;
    if (read) {
      // The pre-read is asked of the operator's own lane when the chat lane is elsewhere.
      env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
      env.erase("SIVO_KERNEL_ALL_BUILDS");
    }
    node = std::make_unique<NodeProcess>(env, work.path());
    if (!node->wait_for_line("[Sivo Server] Headless node running", kDesktopStartLimit)) return false;
    tokens = sign_in_owner_and_guest(port, node->output());
    write(work.path() / "home" / ".local" / "share" / "sivora" / "models" / "scripted.gguf", "");
    return !tokens.owner.empty() &&
           write_node_setting(data / "sivora.db", 1, "operator_model", "scripted.gguf");
  }

  // The owner's run of `task` to its end: the job's last status, with the summary and job_status
  // checked by the caller; an empty object (and a failure) when it was not queued or did not end.
  json run_to_end(const std::string& session, const std::string& task, std::chrono::seconds limit = 60s) {
    const auto queued = run(tokens.owner, session, task);
    if (queued.first != 200) {
      ADD_FAILURE() << task << ": " << queued.second;
      return json::object();
    }
    const auto [ended, done] = OperatorNode{port}.wait_job_end(queued.second, tokens.owner, limit);
    if (!ended) {
      ADD_FAILURE() << task << ": " << done << node->output();
      return json::object();
    }
    return done;
  }

  std::pair<int, json> run(const std::string& token, const std::string& session,
                           const std::string& task = "Open the event tester app and press ctrl+s in it.") {
    return OperatorNode{port}.call("POST", "/api/operator", token,
                                   json{{"task", task},
                                        {"session_id", session},
                                        {"model", "scripted.gguf"},
                                        {"project_dir", (work.path() / "project").string()}}
                                       .dump());
  }
};

// The first user message the model was handed that starts with `head`, or "".
inline std::string first_user_message(const Lane& lane, std::string_view head) {
  for (const auto& turn : lane.completions())
    for (const auto& m : turn["messages"])
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string() &&
          m["content"].get<std::string>().starts_with(head))
        return m["content"];
  return "";
}

// The run's pre-read of a request that drives this computer, as the node runs by default.
inline json drives_this_computer() {
  return {{"makes", "drive_this_computer"},
          {"interactive", false},
          {"changes_files", false},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "I pressed the keys."}};
}

}  // namespace sivo::e2e::code_task
