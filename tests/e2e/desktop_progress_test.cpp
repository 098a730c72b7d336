// Desktop runs through the built binary, watched turn by turn: the node opens the application the
// request names (open_app, on a display of the test's own), then a scripted model keeps looking at
// the unchanged window and waiting. Every such call counts as a step taken, so only the progress
// monitor sees that nothing changes: it names the stall, tells the model with the turn's results,
// announces the last chance and then ends the run honestly. A request for an output file of the
// named application is told that the file comes through it until the application was seen running.
#include <gtest/gtest.h>

#include "desktop_run.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// The kernel's turns of a desktop run: the tools looked up (the first turn offers only the
// writing tools, so the search is asked for twice), then a look at the screen and a short wait,
// again and again (the waits differ, so no call repeats another word for word).
std::vector<json> looking_and_waiting(size_t turns) {
  const json search = Lane::turn({Lane::tool_call("find1", "tool_search", {{"query", "computer_capture"}}),
                                  Lane::tool_call("find2", "tool_search", {{"query", "computer_wait"}})});
  std::vector<json> out = {search, search};
  for (size_t i = 1; i <= turns; ++i)
    out.push_back(Lane::turn({Lane::tool_call(fmt::format("look{}", i), "computer_capture", json::object()),
                              Lane::tool_call(fmt::format("wait{}", i), "computer_wait", {{"ms", 40 + i}})}));
  return out;
}

// What the model was handed in one request: every user and tool message, joined.
std::string handed(const json& request) {
  std::string out;
  for (const auto& m : request["messages"])
    if ((m.value("role", "") == "user" || m.value("role", "") == "tool") && m.contains("content") &&
        m["content"].is_string())
      out += m["content"].get<std::string>() + "\n";
  return out;
}

TEST(DesktopProgress, ARunWhoseInputChangesNothingIsToldSoThenWarnedThenEnded) {
  DesktopRun r;
  ASSERT_TRUE(r.start({Lane::turn({}, "Xev is open.")}, drives_this_computer()))
      << (r.node ? r.node->output() : "");
  r.lane->answer_turns_containing(kDesktopKernelMarker, looking_and_waiting(30));
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  const json done = r.run_to_end("watch1", "Press ctrl+s in Xev.", 240s);
  const std::string out = r.node->output();

  // The run started the application the request names, and its window came up.
  std::string opened;
  for (const json& e : stored_operator_events(r.data, "tool_result"))
    if (e.value("tool", "") == "open_app") opened += e.value("result", "");
  EXPECT_NE(opened.find("aunched xev (pid "), std::string::npos) << opened << out;
  EXPECT_FALSE(r.x.wait_for_window("Event Tester").empty());
  // The looks ran: the run's first look at the desktop (before and after the launch) and one in
  // each of the turns that led to the first receipt, at least.
  EXPECT_GE(read_node_column(r.data / "sivora.db",
                             "SELECT tool_name FROM audit_log WHERE tool_name = 'system_screenshot'")
                .size(),
            6u)
      << out;

  // The first receipt: after the first look at the screen (turn 3), three more turns showed it
  // unchanged (each capture's fresh file name, a .png, is no new state); no file is required, so
  // the result itself is to be verified.
  const std::vector<json> receipts = stored_operator_events(r.data, "op_cortex");
  ASSERT_GE(receipts.size(), 4u) << out;
  const json& first = receipts[0]["receipt"];
  EXPECT_EQ(receipts[0]["iteration"], 6) << receipts[0];
  EXPECT_EQ(receipts[0]["phase"], "execute");
  EXPECT_EQ(first["schema"], "sivo.operator_cortex.v1");
  EXPECT_EQ(first["classes"], json::array({"Observation", "DesktopInput", "Artifact"})) << first;
  EXPECT_EQ(first["repeated_state_streak"], 3) << first;
  EXPECT_EQ(first["material_progress"], false);
  const std::string guidance = first["guidance"].get<std::string>();
  for (const char* part :
       {"SIVO Cortex progress guard: screen observations are repeating without new app state. "
        "no_material_iterations=6, no_state_iterations=3, desktop_inputs_since_state_change=3.",
        "You are not making progress.", "No final artifact extension is required for this task"})
    EXPECT_NE(guidance.find(part), std::string::npos) << part << "\n" << guidance;
  // The guidance went to the model with that turn's results, in the next request.
  const std::vector<json> asked = r.lane->completions_containing(kDesktopKernelMarker);
  ASSERT_GE(asked.size(), 7u) << out;
  EXPECT_EQ(handed(asked[5]).find("SIVO Cortex progress guard"), std::string::npos);
  EXPECT_NE(handed(asked[6]).find("SIVO Cortex progress guard: screen observations are repeating"),
            std::string::npos)
      << handed(asked[6]).substr(0, 6000);
  // Later the inputs since the screen last changed name the stall, more sharply; guidance comes
  // three turns apart at the closest.
  bool input_stall = false;
  for (size_t i = 1; i < receipts.size(); ++i) {
    const json& g = receipts[i]["receipt"]["guidance"];
    if (g.is_null()) continue;
    EXPECT_GE(receipts[i]["iteration"].get<int>(), receipts[i - 1]["iteration"].get<int>() + 3)
        << receipts[i];
    input_stall =
        input_stall || (g.get<std::string>().find("desktop input is not producing verified state "
                                                  "changes") != std::string::npos &&
                        g.get<std::string>().find("STOP. You have repeated actions") != std::string::npos);
  }
  EXPECT_TRUE(input_stall) << out;

  // The same screen turn after turn: the first hard stop is announced as the last chance, in the
  // request that follows it; the next ends the run, and the model is asked no more.
  const std::string stop =
      "SIVO Cortex stopped the desktop run because the same visible state kept repeating without material "
      "progress.";
  std::optional<int> announced, ended;
  for (const json& e : stored_operator_events(r.data, "op_thinking")) {
    const std::string label = e.value("label", "");
    if (label.starts_with(stop + "\n\nESCALATION REQUIRED: switch strategy now"))
      announced = e["iteration"].get<int>();
    if (label == stop + " Ending the run honestly.") ended = e["iteration"].get<int>();
  }
  ASSERT_TRUE(announced && ended) << out;
  EXPECT_GT(*ended, *announced);
  ASSERT_EQ(asked.size(), static_cast<size_t>(*ended)) << out;
  EXPECT_NE(handed(asked[*announced]).find(stop + "\n\nESCALATION REQUIRED"), std::string::npos)
      << handed(asked[*announced]).substr(0, 6000);
  EXPECT_EQ(receipts.back()["iteration"], *ended);
  EXPECT_EQ(receipts.back()["receipt"]["hard_stop"], stop);
  EXPECT_EQ(receipts.back()["receipt"]["guidance"], nullptr);
  ASSERT_TRUE(done.contains("result")) << done.dump().substr(0, 3000);
  EXPECT_EQ(done["result"].value("status", ""), "incomplete") << done.dump().substr(0, 3000);
  EXPECT_NE(done["result"]
                .value("summary", "")
                .find("INCOMPLETE - " + stop + " The run was ended rather than allowed to keep grinding"),
            std::string::npos)
      << done.dump().substr(0, 3000);

  // Each receipt is logged and kept as a lesson of the operator's.
  EXPECT_NE(out.find("[OperatorCortex] iteration 6: {"), std::string::npos);
  const auto lessons =
      read_node_column(r.data / "sivora.db",
                       "SELECT value FROM memory WHERE agent_id = 'operator' AND type = 'lessons' "
                       "AND value LIKE 'SIVO Cortex repair receipt for %'");
  ASSERT_EQ(lessons.size(), receipts.size()) << out;
  EXPECT_TRUE(lessons[0].starts_with("SIVO Cortex repair receipt for 'Press ctrl+s in Xev.': "))
      << lessons[0];
  EXPECT_NE(lessons[0].find("no_material_iterations=6"), std::string::npos) << lessons[0];
  // Every fifteenth call of the run leaves the recent pattern of outcomes as a checkpoint memory.
  const auto checkpoints = read_node_column(r.data / "sivora.db",
                                            "SELECT value FROM memory WHERE agent_id = 'operator' AND type = "
                                            "'solutions' AND value LIKE 'Checkpoint after %'");
  ASSERT_FALSE(checkpoints.empty()) << out;
  EXPECT_TRUE(checkpoints[0].starts_with(
      "Checkpoint after 15 tool calls for 'Press ctrl+s in Xev.': recent tool pattern was "))
      << checkpoints[0];
  EXPECT_NE(checkpoints[0].find("computer_capture [ok] -> computer_wait [ok]"), std::string::npos)
      << checkpoints[0];
}

// The content of the last tool message of one model request: the newest turn's last result,
// which carries the turn's notes.
std::string last_result(const json& request) {
  std::string out;
  for (const auto& m : request["messages"])
    if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string())
      out = m["content"];
  return out;
}

TEST(DesktopProgress, AnOutputOfTheNamedApplicationIsToComeThroughItUntilItWasSeenRunning) {
  DesktopRun r;
  // No installed entry names the application, so the run's first look starts nothing; the model
  // starts it by its program's name.
  fs::create_directories(r.work.path() / "no-apps");
  r.extra_env["SIVO_DESKTOP_APPLICATION_DIRS"] = (r.work.path() / "no-apps").string();
  ASSERT_TRUE(r.start({Lane::turn({}, "Done.")}, drives_this_computer())) << (r.node ? r.node->output() : "");
  const json search = Lane::turn({Lane::tool_call("find1", "tool_search", {{"query", "computer_capture"}}),
                                  Lane::tool_call("find2", "tool_search", {{"query", "open_app"}})});
  r.lane->answer_turns_containing(
      kDesktopKernelMarker,
      {search, search, Lane::turn({Lane::tool_call("look", "computer_capture", json::object())}),
       Lane::turn({Lane::tool_call("open", "open_app", {{"name", "xev"}})}),
       Lane::turn({Lane::tool_call("look2", "computer_capture", json::object())}), Lane::turn({}, "Done.")});
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  ASSERT_EQ(r.run(r.tokens.owner, "named1", "Press ctrl+s in Xev and keep the result as events.png.").first,
            200);
  std::vector<json> asked;
  ASSERT_TRUE(wait_until(
      [&] {
        asked = r.lane->completions_containing(kDesktopKernelMarker);
        return asked.size() >= 6;
      },
      90s))
      << r.node->output();
  const std::string note = "No runtime evidence for the named application/tool has been observed yet.";
  // Before the application ran, a look at the screen is told that the output comes through it.
  const std::string looked = last_result(asked[3]);
  EXPECT_NE(looked.find("screen_evidence"), std::string::npos) << looked.substr(0, 3000);
  EXPECT_NE(looked.find(note), std::string::npos) << looked.substr(0, 6000);
  // The launch shows it running: from then on the note is gone.
  const std::string opened = last_result(asked[4]);
  EXPECT_NE(opened.find("aunched xev (pid "), std::string::npos) << opened.substr(0, 3000);
  EXPECT_EQ(opened.find(note), std::string::npos) << opened.substr(0, 6000);
  EXPECT_EQ(last_result(asked[5]).find(note), std::string::npos);
  EXPECT_FALSE(r.x.wait_for_window("Event Tester").empty());
  EXPECT_EQ(OperatorNode{r.port}.call("POST", "/api/operator/sessions/named1/cancel", r.tokens.owner).first,
            200);
}

TEST(DesktopProgress, AnApplicationTheFirstLookStartedHasBeenSeenRunning) {
  DesktopRun r;
  ASSERT_TRUE(r.start({Lane::turn({}, "Done.")}, drives_this_computer())) << (r.node ? r.node->output() : "");
  const json search = Lane::turn({Lane::tool_call("find1", "tool_search", {{"query", "computer_capture"}})});
  r.lane->answer_turns_containing(
      kDesktopKernelMarker,
      {search, search, Lane::turn({Lane::tool_call("look", "computer_capture", json::object())}),
       Lane::turn({}, "Done.")});
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  ASSERT_EQ(r.run(r.tokens.owner, "named2", "Press ctrl+s in Xev and keep the result as events.png.").first,
            200);
  std::vector<json> asked;
  ASSERT_TRUE(wait_until(
      [&] {
        asked = r.lane->completions_containing(kDesktopKernelMarker);
        return asked.size() >= 4;
      },
      90s))
      << r.node->output();
  // The installed entry was started before the model's first turn, so no turn is told otherwise.
  std::string opened;
  for (const json& e : stored_operator_events(r.data, "tool_result"))
    if (e.value("tool", "") == "open_app") opened += e.value("result", "");
  EXPECT_NE(opened.find("launched xev"), std::string::npos) << opened;
  const std::string looked = last_result(asked[3]);
  EXPECT_NE(looked.find("screen_evidence"), std::string::npos) << looked.substr(0, 3000);
  for (const auto& request : asked)
    EXPECT_EQ(handed(request).find("No runtime evidence for the named application"), std::string::npos);
  EXPECT_EQ(OperatorNode{r.port}.call("POST", "/api/operator/sessions/named2/cancel", r.tokens.owner).first,
            200);
}

}  // namespace
}  // namespace sivo::e2e
