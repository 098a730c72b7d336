// The operator's desktop tools through the built binary on a display of the test's own: a
// scripted model starts an application by name, presses a key in it and is told whether the
// screen changed, with window evidence.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include "core/text.h"
#include <fstream>

#include "desktop_run.h"

namespace sivo::e2e {
namespace {

using namespace code_task;

// The tool results the model was handed: "open", "look" and "key" for the results of open_app,
// computer_capture and computer_key (told apart by what each holds), the first of each.
std::map<std::string, std::string> tool_results(const Lane& lane) {
  std::map<std::string, std::string> out;
  for (const auto& turn : lane.completions())
    for (const auto& m : turn["messages"]) {
      if (m.value("role", "") == "system" || m.value("role", "") == "assistant" || !m.contains("content"))
        continue;
      const std::string c = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      const auto has = [&c](const char* part) { return c.find(part) != std::string::npos; };
      if (has("NOT RUN: open_app") || has("aunched xev")) out.try_emplace("open", c);
      if (has("NOT RUN: computer_capture") || has("\"mode\": \"screen\"")) out.try_emplace("look", c);
      if (has("NOT RUN: computer_key") || has("\"action\": \"key\"")) out.try_emplace("key", c);
    }
  return out;
}

// The tool results once the key's has come back (within 120 s); without it, those so far.
std::map<std::string, std::string> results_through_key(const Lane& lane) {
  std::map<std::string, std::string> results;
  wait_until(
      [&] {
        results = tool_results(lane);
        return results.contains("key");
      },
      120s);
  return results;
}

// The tools are looked up in the first turn and used, one after the other, in the second.
std::vector<json> desktop_turns() {
  return {Lane::turn({Lane::tool_call("find1", "tool_search", {{"query", "open_app"}}),
                      Lane::tool_call("find2", "tool_search", {{"query", "computer_capture"}}),
                      Lane::tool_call("find3", "tool_search", {{"query", "computer_key"}})}),
          Lane::turn({Lane::tool_call("open", "open_app", {{"name", "xev"}}),
                      Lane::tool_call("look", "computer_capture", json::object()),
                      Lane::tool_call("key", "computer_key", {{"keys", "ctrl+s"}})}),
          Lane::turn({}, "Pressed ctrl+s in the event tester.")};
}

TEST(ComputerOperator, AnOwnersRunOpensAnAppAndDrivesIt) {
  DesktopRun r;
  ASSERT_TRUE(r.start(desktop_turns())) << (r.node ? r.node->output() : "");
  // The person's standing answer to the desktop question.
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  ASSERT_EQ(r.run(r.tokens.owner, "desk1").first, 200);
  std::map<std::string, std::string> results = results_through_key(*r.lane);
  ASSERT_TRUE(results.contains("key"))
      << [&] {
           std::string all;
           for (const auto& [id, text] : results) all += id + ": " + text.substr(0, 400) + "\n";
           for (const auto& turn : r.lane->completions())
             for (const auto& m : turn["messages"])
               if (m.value("role", "") != "system") all += m.dump().substr(0, 600) + "\n";
           const std::string out = r.node->output();
           return all + out.substr(0, 30000);
         }();
  EXPECT_NE(results["open"].find("launched xev"), std::string::npos) << results["open"];
  EXPECT_NE(results["open"].find("brought its window \"Event Tester\" to the front"), std::string::npos)
      << results["open"];
  EXPECT_NE(results["look"].find("screen_evidence"), std::string::npos) << results["look"];
  EXPECT_NE(results["key"].find("input_changed_the_screen"), std::string::npos) << results["key"];
  EXPECT_NE(results["key"].find("screen_evidence"), std::string::npos) << results["key"];
  EXPECT_NE(results["key"].find("\"ok\": true"), std::string::npos) << results["key"];
  // Each look remembers how the event tester can be driven, as one memory of the owner's.
  const auto maps = read_node_column(r.data / "sivora.db",
                                     "SELECT type || ' ' || value FROM memory WHERE user_id = 1 AND agent_id = "
                                     "'operator' AND key = 'desktop_app_control_map:event.tester'");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_TRUE(maps[0].starts_with("solutions Desktop app control map v1. app_fingerprint=event.tester; "
                                  "identity_terms=event tester;"))
      << maps[0].substr(0, 300);
  // The look before the key stored that map, and the key's own look is handed it within the part
  // of its long result the model is shown (the middle of a long result is left out).
  EXPECT_EQ(results["look"].find("known_app_control_maps"), std::string::npos) << "nothing seen before";
  EXPECT_NE(results["key"].find("chars omitted]"), std::string::npos) << results["key"];
  EXPECT_NE(results["key"].find("Desktop app control map v1. app_fingerprint=event.tester; identity_terms=event tester;"),
            std::string::npos)
      << results["key"];
  // The key reached the application the run opened.
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  EXPECT_EQ(rows, (std::vector<std::string>{"key (2 keys)"}));

  // Later keys through the key route go back to the window the run brought up, even when another
  // window took the focus since.
  const std::string tester = r.x.wait_for_window("Event Tester");
  ASSERT_FALSE(tester.empty());
  NodeProcess& notice = r.x.run({"xmessage", "-title", "Notice", "-geometry", "300x100+700+600", "Saved."});
  const std::string notice_id = r.x.wait_for_window("Notice");
  ASSERT_FALSE(notice_id.empty()) << notice.output();
  const auto active = [&] {
    std::string id = command_output("DISPLAY=" + r.x.display + " xdotool getactivewindow");
    std::erase_if(id, [](char c) { return c == '\n' || c == ' '; });
    return id;
  };
  command_output("DISPLAY=" + r.x.display + " xdotool windowactivate --sync " + notice_id);
  ASSERT_EQ(active(), notice_id);
  const auto key =
      OperatorNode{r.port}.call("POST", "/api/computer/key", r.tokens.owner, json{{"key", "F5"}}.dump());
  EXPECT_EQ(key.second, (json{{"key", "F5"}, {"ok", true}})) << key.first;
  EXPECT_EQ(active(), tester);
  // Once that window is gone the route says so and looks for the application's window again.
  command_output("DISPLAY=" + r.x.display + " xdotool windowunmap --sync " + tester);
  const auto typed =
      OperatorNode{r.port}.call("POST", "/api/computer/type", r.tokens.owner, json{{"text", "ok"}}.dump());
  EXPECT_EQ(typed.second, (json{{"ok", true}, {"typed", 2}})) << typed.first;
  EXPECT_TRUE(r.node->wait_for_line("[Input] the window Sivo opened (" + tester +
                                        ") is no longer on screen - looking for xev's current window",
                                    10s))
      << r.node->output().substr(0, 20000);
}



// Typing and keys that xdotool cannot send to the focused window are tried once more aimed at the
// window the run brought up. xdotool is a stand-in on the node's PATH that passes every call to the
// real one, but, once the test says so, fails typing and keys that name no window (a real xdotool
// cannot be made to fail on demand); the second try reaches the real one.
TEST(ComputerOperator, KeysAndTextTheFocusedWindowRefusesAreSentToTheWindowTheRunOpened) {
  TempDir tools;
  const std::string real = command_output("command -v xdotool");
  ASSERT_FALSE(real.empty());
  const std::filesystem::path dir = tools.path();
  {
    std::ofstream script(dir / "xdotool");
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$*\" >> '" << (dir / "calls").string() << "'\n"
           << "if [ -e '" << (dir / "fail").string() << "' ]; then\n"
           << "  case \"$1\" in type|key) if [ \"$2\" != --window ]; then\n"
           << "    echo 'stand-in: the focused window takes no keys' >&2; exit 1; fi;; esac\n"
           << "fi\n"
           << "exec " << std::string(text::trim(real)) << " \"$@\"\n";
  }
  std::filesystem::permissions(dir / "xdotool", std::filesystem::perms::owner_all);
  DesktopRun r;
  r.extra_env["PATH"] = dir.string() + ":" + std::getenv("PATH");
  ASSERT_TRUE(r.start(desktop_turns())) << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  ASSERT_EQ(r.run(r.tokens.owner, "desk1").first, 200);
  ASSERT_TRUE(results_through_key(*r.lane).contains("key")) << r.node->output().substr(0, 20000);
  ASSERT_FALSE(r.x.wait_for_window("Event Tester").empty());

  std::ofstream(dir / "fail") << "";
  const auto key = OperatorNode{r.port}.call("POST", "/api/computer/key", r.tokens.owner, json{{"key", "F5"}}.dump());
  EXPECT_EQ(key.second, (json{{"key", "F5"}, {"ok", true}})) << key.first;
  const auto typed =
      OperatorNode{r.port}.call("POST", "/api/computer/type", r.tokens.owner, json{{"text", "ok"}}.dump());
  EXPECT_EQ(typed.second, (json{{"ok", true}, {"typed", 2}})) << typed.first;
  std::vector<std::string> keystrokes;
  for (const auto line : text::split_lines(read_file_bytes(dir / "calls")))
    if (line.starts_with("key ") || line.starts_with("type ")) keystrokes.emplace_back(line);
  ASSERT_GE(keystrokes.size(), 4u) << json(keystrokes).dump();
  // The last four: each route's refused first run, then its run aimed at the window.
  const std::vector<std::string> last(keystrokes.end() - 4, keystrokes.end());
  EXPECT_EQ(last[0], "key --clearmodifiers F5") << json(last).dump();
  EXPECT_TRUE(last[1].starts_with("key --window ") && last[1].ends_with(" --clearmodifiers F5")) << last[1];
  EXPECT_EQ(last[2], "type --clearmodifiers --delay 8 --file -") << json(last).dump();
  EXPECT_TRUE(last[3].starts_with("type --window ")) << last[3];
  EXPECT_NE(r.node->output().find("[Input] key failed on the focused window; sent to xev's window"),
            std::string::npos)
      << r.node->output().substr(0, 20000);
}

// The machine's desktop answers only runs the owner started: a run an outside message started (on
// the owner's account, through the channel webhook) starts nothing, presses nothing and is told why.
TEST(ComputerOperator, ARunAMessageStartedGetsNoDesktop) {
  DesktopRun r;
  ASSERT_TRUE(r.start(desktop_turns())) << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  const auto started = OperatorNode{r.port}.call(
      "POST", "/api/channels/webhook", r.tokens.owner,
      json{{"source", "chat"}, {"auto_respond", true}, {"content", "Open the event tester app and press ctrl+s in it."}}
          .dump());
  ASSERT_EQ(started.first, 200) << started.second;
  ASSERT_EQ(started.second.value("auto_respond", false), true) << started.second;
  std::map<std::string, std::string> results = results_through_key(*r.lane);
  ASSERT_TRUE(results.contains("key"))
      << r.node->output().substr(0, 20000);
  for (const char* id : {"open", "look", "key"})
    EXPECT_NE(results[id].find("which a run started from outside this device's owner may use only when its person "
                               "asks for it and agrees"),
              std::string::npos)
        << id << ": " << results[id];
  EXPECT_TRUE(r.x.wait_for_window("Event Tester", 1s).empty()) << "nothing was started";
  EXPECT_TRUE(read_node_column(r.data / "sivora.db", "SELECT id FROM audit_log WHERE tool_name = 'system_input'")
                  .empty());
}

TEST(ComputerOperator, ADesktopRunLooksFirstAndClearsADialogInTheWay) {
  DesktopRun r;
  // The model is asked once, after the desktop was looked at; it only answers.
  ASSERT_TRUE(r.start({Lane::turn({}, "The desktop is clear.")}, drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  // A first-run dialog over the desktop: Return takes its default button, which closes it.
  NodeProcess& dialog = r.x.run({"xmessage", "-title", "Welcome", "-geometry", "400x200+300+200", "-default",
                                 "okay", "Welcome to the event tester"});
  ASSERT_FALSE(r.x.wait_for_window("Welcome").empty()) << dialog.output();
  ASSERT_EQ(r.run(r.tokens.owner, "desk2").first, 200);
  std::string looked;
  ASSERT_TRUE(wait_until(
      [&] {
        looked = first_user_message(*r.lane, "Execution starting desktop/local observation results:");
        return !looked.empty();
      },
      60s))
      << r.node->output();
  // The baseline as the model is handed it before its first turn: the active window and a capture
  // with its window evidence, clipped, and the sentence for a request that names no tool.
  for (const char* part : {"[computer_window]", "\"active_window\"", "[computer_capture]", "screen_evidence",
                           "If the named tool is not available from current evidence"})
    EXPECT_NE(looked.find(part), std::string::npos) << part << "\n" << looked.substr(0, 4000);
  EXPECT_LT(looked.find("[computer_window]"), looked.find("[computer_capture]"));
  EXPECT_LE(looked.size(), 13000u) << "the observations are clipped";
  // Every call and result went to the run's events: the shell survey and the key that cleared the
  // dialog among them.
  const auto events = read_node_column(r.data / "sivora.db", "SELECT payload FROM operator_events");
  std::string survey, key;
  for (const auto& e : events) {
    const json event = json::parse(e, nullptr, false);
    if (!event.is_object() || event.value("type", "") != "tool_result" || event.value("iteration", -1) != 0)
      continue;
    if (event.value("tool", "") == "bash") survey = event.value("result", "");
    if (event.value("tool", "") == "computer_key") key = event.value("result", "");
  }
  EXPECT_NE(survey.find("Basic desktop automation helpers:"), std::string::npos) << survey;
  EXPECT_NE(survey.find("/xdotool"), std::string::npos) << survey;
  EXPECT_NE(key.find("\"ok\": true"), std::string::npos) << key;
  EXPECT_TRUE(dialog.wait_exit(10s).has_value()) << "the dialog was answered with its default button";
  EXPECT_NE(
      r.node->output().find("[OperatorDesktop] visible modal detected; trying the focused/default dialog "
                            "action (\"Welcome\")"),
      std::string::npos)
      << r.node->output();
  // Return cleared it, so Escape was never pressed: one key, one audit row.
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  EXPECT_EQ(rows, (std::vector<std::string>{"key (1 keys)"}));
  EXPECT_EQ(r.node->output().find("dismissing a blocking first-run/help overlay"), std::string::npos);
}

TEST(ComputerOperator, AConfirmationInTheWayIsOnlyEverDismissed) {
  DesktopRun r;
  ASSERT_TRUE(r.start({Lane::turn({}, "The desktop is clear.")}, drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  // Return would take its default button (and close it); Escape leaves it up.
  NodeProcess& dialog = r.x.run({"xmessage", "-title", "Save Changes?", "-geometry", "400x200+300+200",
                                 "-default", "okay", "Save the drawing before closing?"});
  ASSERT_FALSE(r.x.wait_for_window("Save Changes").empty()) << dialog.output();
  ASSERT_EQ(r.run(r.tokens.owner, "desk3").first, 200);
  ASSERT_TRUE(wait_until(
      [&] {
        return !first_user_message(*r.lane, "Execution starting desktop/local observation results:").empty();
      },
      60s))
      << r.node->output();
  EXPECT_EQ(
      count_of(r.node->output(),
               "[OperatorDesktop] visible modal detected; dismissing a confirmation without accepting it "
               "(\"Save Changes?\")"),
      2u)
      << r.node->output();
  EXPECT_EQ(r.node->output().find("trying the focused/default dialog action"), std::string::npos);
  EXPECT_FALSE(dialog.wait_exit(1s).has_value()) << "the question was never answered with Return";
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  EXPECT_EQ(rows, (std::vector<std::string>{"key (1 keys)", "key (1 keys)"}));
}

// The results of the calls of `tool` that the run's events carry for iteration 0, joined.
std::string first_look_result(const fs::path& db, const std::string& tool) {
  std::string all;
  for (const auto& e : read_node_column(db, "SELECT payload FROM operator_events")) {
    const json event = json::parse(e, nullptr, false);
    if (event.is_object() && event.value("type", "") == "tool_result" && event.value("iteration", -1) == 0 &&
        event.value("tool", "") == tool)
      all += event.value("result", "") + "\n";
  }
  return all;
}

TEST(ComputerOperator, ARunThatNamesItsApplicationStartsItsInstalledLauncher) {
  DesktopRun r;
  ASSERT_TRUE(r.start({Lane::turn({}, "Xev is open.")}, drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  // A stronger-looking entry on the Desktop whose working folder is gone: listed, never started.
  const fs::path stale = r.work.path() / "home" / "Desktop" / "xev-old.desktop";
  write(stale, "[Desktop Entry]\nType=Application\nName=Xev Old\nExec=xev\nPath=/nonexistent/sivo-xev\n");
  ASSERT_EQ(r.run(r.tokens.owner, "desk4", "Press ctrl+s in Xev.").first, 200);
  ASSERT_TRUE(wait_until(
      [&] {
        return !first_user_message(*r.lane, "Execution starting desktop/local observation results:").empty();
      },
      90s))
      << r.node->output();
  const fs::path db = r.data / "sivora.db";
  const std::string launchers = first_look_result(db, "installed_launcher");
  const std::string entry = (r.work.path() / "apps" / "xev.desktop").string();
  for (const std::string& part :
       {"Candidate launcher: " + entry + " (score 42)\n",
        "Candidate launcher: " + stale.string() + " (score 33, stale runtime/prefix)\n",
        "Launching installed desktop entry: " + entry + "\n",
        std::string("Exec: xev -event keyboard -geometry 500x400+100+100\n")})
    EXPECT_NE(launchers.find(part), std::string::npos) << part << "\n" << launchers;
  // The entry was started through open_app, as the person allowed, and its window came up.
  const std::string opened = first_look_result(db, "open_app");
  EXPECT_NE(opened.find("launched xev"), std::string::npos) << opened;
  EXPECT_NE(opened.find("brought its window \"Event Tester\" to the front"), std::string::npos) << opened;
  EXPECT_FALSE(r.x.wait_for_window("Event Tester").empty());
  EXPECT_NE(
      first_look_result(db, "bash").find("Named-tool candidate metadata (matched requested name terms):"),
      std::string::npos);
  // The launchers that name the application are the candidates the model is pointed at first.
  const std::string told =
      first_user_message(*r.lane, "Execution starting desktop/local observation results:");
  EXPECT_NE(told.find("Named-tool candidate paths detected from current evidence:\n- " + stale.string() +
                      "\n- " + entry + "\n\nUse these requested-tool candidates before any adjacent product"),
            std::string::npos)
      << told;
  const std::string out = r.node->output();
  for (const char* line : {"[OperatorDesktop] installed launcher attempt start",
                           "[OperatorDesktop] installed launcher attempt result ready",
                           "[OperatorDesktop] candidate inspection start (1 call(s))"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  const auto rows = read_node_column(db, "SELECT tool_name FROM audit_log WHERE tool_name = 'open_app'");
  EXPECT_EQ(rows.size(), 1u);
}

// A desktop run whose turn made no progress is told which kind of desktop step comes next: an
// empty shell call's result carries the hint to act on the application with desktop input.
TEST(ComputerOperator, AnEmptyShellCallOfADesktopRunIsAnsweredWithTheHintToActOnTheApplication) {
  DesktopRun r;
  // The first turn of the run's build may only write; the next looks the shell up, and the one
  // after calls it with nothing.
  ASSERT_TRUE(r.start({Lane::turn({Lane::tool_call("note", "write_file",
                                                   {{"path", "notes.txt"}, {"content", "pressing ctrl+s\n"}})}),
                       Lane::turn({Lane::tool_call("find", "tool_search", {{"query", "bash"}})}),
                       Lane::turn({Lane::tool_call("empty", "bash", {{"command", "  "}})}),
                       Lane::turn({}, "The event tester is open.")},
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  ASSERT_EQ(r.run(r.tokens.owner, "desk-hint").first, 200);
  constexpr std::string_view kHint = "Desktop-app action needed: the last shell action was empty";
  // The result of the empty call, as the model is handed it on its next turn.
  std::string handed;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& turn : r.lane->completions())
          for (const auto& m : turn["messages"])
            if (m.value("role", "") == "tool" && m.contains("content") && m["content"].is_string() &&
                m["content"].get<std::string>().find("bash command is required") != std::string::npos)
              handed = m["content"].get<std::string>();
        return !handed.empty();
      },
      90s))
      << r.node->output();
  EXPECT_NE(handed.find(kHint), std::string::npos) << handed;
  // No turn before the empty call was told it.
  const std::vector<json> turns = r.lane->completions();
  ASSERT_GE(turns.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(turns[i]["messages"].dump().find(kHint), std::string::npos) << i;
}

TEST(ComputerOperator, AFileDialogInFrontIsFilledWithoutTheModel) {
  DesktopRun r;
  // The model is asked once the dialog is dealt with.
  ASSERT_TRUE(r.start({Lane::turn({}, "The drawing is saved."), Lane::turn({}, "The drawing is saved.")},
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  fs::create_directories(r.work.path() / "home" / "Desktop");
  // A save dialog in front: the first look leaves a file dialog alone; Return submits it.
  NodeProcess& dialog = r.x.run({"xmessage", "-title", "Save As", "-geometry", "500x400+100+50", "-default",
                                 "okay", "Where should the drawing go?"});
  ASSERT_FALSE(r.x.wait_for_window("Save As").empty()) << dialog.output();
  ASSERT_EQ(r.run(r.tokens.owner, "desk5", "Save the drawing as STL.").first, 200);
  EXPECT_TRUE(dialog.wait_exit(90s).has_value()) << r.node->output();
  // The model's turn sees the steps taken in its place.
  std::string turns;
  ASSERT_TRUE(wait_until(
      [&] {
        turns.clear();
        for (const auto& turn : r.lane->completions()) turns += turn.dump();
        return turns.find("High-confidence visible desktop action: File dialog detected: SIVO submitted") !=
               std::string::npos;
      },
      60s))
      << r.node->output();
  // One step a turn, each run through the executor as the model's calls are: the click in the
  // dialog, the field selected, cleared, the path typed, Return.
  const std::string out = r.node->output();
  const std::string path = (r.work.path() / "home" / "Desktop" / "sivo_drawing_export.stl").string();
  for (const std::string& line :
       {std::string("visible desktop action computer_click: File dialog detected: SIVO focused"),
        std::string("visible desktop action computer_key: File dialog detected: SIVO selected"),
        std::string("visible desktop action computer_key: File dialog detected: SIVO cleared"),
        std::string("visible desktop action computer_type: File dialog detected: SIVO typed the requested output"),
        std::string("visible desktop action computer_key: File dialog detected: SIVO submitted")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out.substr(0, 20000);
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_TRUE(rows[0].starts_with("click at ")) << rows[0];
  EXPECT_EQ(rows[1], "key (2 keys)");
  EXPECT_EQ(rows[2], "key (1 keys)");
  EXPECT_EQ(rows[3], "type (" + std::to_string(path.size()) + " characters)");
  EXPECT_EQ(rows[4], "key (1 keys)");
  EXPECT_NE(turns.find(path), std::string::npos);
  // The panel is told once while the steps follow one another (a repeated label is not sent again).
  const auto events = read_node_column(r.data / "sivora.db", "SELECT payload FROM operator_events");
  EXPECT_EQ(std::ranges::count_if(events,
                                  [](const std::string& e) {
                                    return e.find("Using visible desktop UI evidence before another model wait") !=
                                           std::string::npos;
                                  }),
            1);
}

TEST(ComputerOperator, AScreenshotRequestIsOneCaptureWithoutTheModel) {
  DesktopRun r;
  ASSERT_TRUE(r.start({Lane::turn({}, "I looked.")})) << (r.node ? r.node->output() : "");
  NodeProcess& sheet = r.x.run({"xmessage", "-title", "Budget Sheet", "-geometry", "400x200+300+200", "totals"});
  ASSERT_FALSE(r.x.wait_for_window("Budget Sheet").empty()) << sheet.output();
  const struct {
    const char* task;
    const char* summary_start;
  } cases[] = {
      {"Take a screenshot and tell me the title of the visible window.",
       "Visible non-SIVO window title: Budget Sheet. Screenshot captured."},
      {"Take a screenshot of my screen.", "Captured the current screen to "},
  };
  int session = 0;
  for (const auto& c : cases) {
    const json done = r.run_to_end("shot" + std::to_string(++session), c.task);
    EXPECT_NE(done.dump().find(c.summary_start), std::string::npos) << c.task << "\n" << done.dump().substr(0, 3000);
    EXPECT_EQ(done.value("job_status", ""), "done") << done.dump().substr(0, 3000);
  }
  // One capture each, through the run's tool door, and no model turn.
  EXPECT_EQ(read_node_column(r.data / "sivora.db", "SELECT tool_name FROM audit_log WHERE tool_name = "
                                                   "'computer_capture'")
                .size(),
            2u);
  for (const auto& turn : r.lane->completions()) EXPECT_FALSE(turn.contains("tools")) << turn.dump().substr(0, 500);
}

// A run whose desktop-route read says it drives the computer to be told something that one look
// shows is answered by one capture, without a model turn; a question one look does not settle is
// left to the desktop run, which asks the model.
TEST(ComputerOperator, ADriveToBeToldWhatOneLookShowsIsOneCaptureWithoutTheModel) {
  DesktopRun r;
  json read = drives_this_computer();
  read["drive_the_computer"] = true;
  read["deliverable"] = "answer";
  read["one_look_is_enough"] = true;
  ASSERT_TRUE(r.start({Lane::turn({}, "I looked.")}, read)) << (r.node ? r.node->output() : "");
  NodeProcess& sheet = r.x.run({"xmessage", "-title", "Budget Sheet", "-geometry", "400x200+300+200", "totals"});
  ASSERT_FALSE(r.x.wait_for_window("Budget Sheet").empty()) << sheet.output();

  const json done = r.run_to_end("look1", "Which window is in front of me right now?");
  EXPECT_NE(done.dump().find("Visible non-SIVO window title: Budget Sheet. Screenshot captured."), std::string::npos)
      << done.dump().substr(0, 3000) << r.node->output();
  EXPECT_EQ(done.value("job_status", ""), "done") << done.dump().substr(0, 3000);
  EXPECT_NE(r.node->output().find("[OneLook] one_look_is_enough=true"), std::string::npos) << r.node->output();
  const std::string capture_rows = "SELECT tool_name FROM audit_log WHERE tool_name = 'computer_capture'";
  EXPECT_EQ(read_node_column(r.data / "sivora.db", capture_rows).size(), 1u);
  for (const auto& turn : r.lane->completions()) EXPECT_FALSE(turn.contains("tools")) << turn.dump().substr(0, 500);

  // One look is not enough for this one: no shortcut, the model is asked.
  r.lane->set_decision_value("one_look_is_enough", false);
  const size_t asked_before = r.lane->completions().size();
  (void)r.run_to_end("look2", "Which windows have I opened since this morning, one by one?");
  const std::string log = r.node->output();
  EXPECT_EQ(count_of(log, "[Operator] shortcut route computer_capture"), 1u) << log;
  EXPECT_NE(log.find("[OneLook] one_look_is_enough=false"), std::string::npos) << log;
  EXPECT_GT(r.lane->completions().size(), asked_before) << log;
}

TEST(ComputerOperator, OneActionRequestsAreAnsweredByTheirTool) {
  DesktopRun r;
  // A stand-in for a desktop editor (none is installed where the tests run): it notes its
  // arguments, one a line.
  const fs::path bin = r.work.path() / "bin", editor_args = r.work.path() / "editor-args";
  write(bin / "code", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + editor_args.string() + "\n");
  fs::permissions(bin / "code", fs::perms::owner_all);
  r.extra_env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  ASSERT_TRUE(r.start({Lane::turn({}, "Done.")})) << (r.node ? r.node->output() : "");
  const fs::path notes = r.work.path() / "home" / "notes.md";
  write(notes, "# Notes\n");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:calendar_create_event", "always"));
  const struct {
    const char* task;
    const char* summary_part;
  } cases[] = {
      {"Add a calendar event named \"Dentist visit\" starting 2026-03-04T09:30:00+01:00, lasting 30 minutes",
       "Dentist visit"},
      {"What is the vs code status?", "done"},
  };
  const std::string open_notes = "Open " + notes.string() + " in VS Code";
  int session = 0;
  for (const auto& c : cases) {
    const json done = r.run_to_end("one" + std::to_string(++session), c.task);
    EXPECT_NE(done.dump().find(c.summary_part), std::string::npos) << c.task << "\n" << done.dump().substr(0, 3000);
    EXPECT_EQ(done.value("job_status", ""), "done") << done.dump().substr(0, 3000);
  }
  EXPECT_NE(r.node->output().find("[Operator] shortcut route calendar_create_event"), std::string::npos);
  EXPECT_NE(r.node->output().find("[Operator] shortcut route editor_status"), std::string::npos);
  // A file to open in the editor reaches the editor as a path after the end of its options.
  const json opened = r.run_to_end("one-open", open_notes);
  EXPECT_EQ(opened.value("job_status", ""), "done") << opened.dump().substr(0, 3000) << r.node->output();
  EXPECT_NE(opened.dump().find("Opened " + fs::canonical(notes).string() + " in "), std::string::npos)
      << opened.dump().substr(0, 3000);
  EXPECT_TRUE(wait_until([&] { return read_file_bytes(editor_args) == "--\n" + fs::canonical(notes).string() + "\n"; }, 10s))
      << read_file_bytes(editor_args);
  EXPECT_NE(r.node->output().find("[Operator] shortcut route open_editor"), std::string::npos);
  // The editors' answer went to the panel as the tool's result.
  bool status_shown = false;
  for (const auto& e : read_node_column(r.data / "sivora.db", "SELECT payload FROM operator_events")) {
    const json event = json::parse(e, nullptr, false);
    status_shown = status_shown || (event.is_object() && event.value("type", "") == "tool_result" &&
                                    event.value("tool", "") == "editor_status" &&
                                    event.value("result", "").find("\"available\"") != std::string::npos);
  }
  EXPECT_TRUE(status_shown);
  // The event is the node's scheduled task at the start the request gave.
  const std::string tasks = OperatorNode{r.port}.call("GET", "/api/tasks", r.tokens.owner).second.dump();
  EXPECT_NE(tasks.find("once:2026-03-04T09:30:00+01:00"), std::string::npos) << tasks.substr(0, 2000);
  for (const auto& turn : r.lane->completions()) EXPECT_FALSE(turn.contains("tools")) << turn.dump().substr(0, 500);
}

// Every model turn's messages, as one text.
std::string all_turns(const Lane& lane) {
  std::string turns;
  for (const auto& turn : lane.completions()) turns += turn.dump();
  return turns;
}

// Once the first look showed the named application running, a shell call that would start it a
// second time is answered with the already-running text and never runs.
TEST(ComputerOperator, ASecondStartOfTheRunningApplicationIsAnsweredNotRun) {
  DesktopRun r;
  // The first turn offers no shell yet: the search is asked for again in the second.
  ASSERT_TRUE(r.start({Lane::turn({Lane::tool_call("find", "tool_search", {{"query", "bash"}})}),
                       Lane::turn({Lane::tool_call("find2", "tool_search", {{"query", "bash"}})}),
                       Lane::turn({Lane::tool_call("again", "bash", {{"command", "nohup wine xev.exe &"}})}),
                       Lane::turn({}, "Xev is open.")},
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  (void)r.run_to_end("desk-twice", "Press ctrl+s in Xev.", 90s);
  ASSERT_FALSE(r.x.wait_for_window("Event Tester").empty()) << "the first look started it";
  const std::string turns = all_turns(*r.lane);
  EXPECT_NE(turns.find("The requested desktop app is already running in current evidence. Continue with the "
                       "existing window/process"),
            std::string::npos)
      << turns.substr(0, 20000) << r.node->output();
  EXPECT_NE(r.node->output().find("Desktop-app duplicate named-app launch avoided: bash"), std::string::npos)
      << r.node->output();
}

TEST(ComputerOperator, ADialogThatTakesNoInputIsClosedThroughTheWindowManager) {
  DesktopRun r;
  r.extra_env["SIVO_OPERATOR_DEBUG"] = "1";
  ASSERT_TRUE(r.start({Lane::turn({}, "The desktop is clear."), Lane::turn({}, "The desktop is clear.")},
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  // A notice window that asks the window manager never to give it the keyboard: no key reaches it.
  NodeProcess& notice = r.x.run(
      {"xmessage", "-title", "Update available", "-geometry", "400x200+300+200", "A new version is ready"});
  const std::string id = r.x.wait_for_window("Update available");
  ASSERT_FALSE(id.empty()) << notice.output();
  const std::string hints = command_output("DISPLAY=" + r.x.display + " xprop -id " + id +
                                           " -f WM_HINTS 32i -set WM_HINTS '1, 0' && DISPLAY=" + r.x.display +
                                           " xprop -id " + id + " WM_HINTS");
  ASSERT_NE(hints.find("Client accepts input or input focus: False"), std::string::npos) << hints;
  ASSERT_EQ(r.run(r.tokens.owner, "desk8", "Clear the screen so I can keep working.").first, 200);
  EXPECT_TRUE(notice.wait_exit(50s).has_value()) << r.node->output();
  std::string turns;
  ASSERT_TRUE(wait_until(
      [&] {
        turns = all_turns(*r.lane);
        return turns.find("High-confidence visible desktop action: Non-input desktop dialog detected") !=
               std::string::npos;
      },
      20s))
      << r.node->output();
  // Closed through the node's own desktop control: one audited close of that window, no key.
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#llx", std::stoull(id));
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  EXPECT_EQ(rows, (std::vector<std::string>{std::string("close_window ") + hex}));
  const std::string out = r.node->output();
  EXPECT_NE(
      out.find(std::string("redirect visible_desktop_state({}) -> computer_close_window({\"window\":\"") +
               hex + "\"}): Non-input desktop dialog detected"),
      std::string::npos)
      << out.substr(0, 20000);
  // Gone, the window leaves the next turn to the model: no second look at a dialog that closed.
  EXPECT_EQ(out.find("visible desktop action computer_capture"), std::string::npos) << out.substr(0, 20000);
}

TEST(ComputerOperator, TheSameClickAgainWithoutEffectIsReplacedFromFreshEvidence) {
  DesktopRun r;
  // On the window's canvas, right of its upper-left menu lane (a click there is a stale menu guess,
  // which re-opens the application menu instead).
  const json same_click = {{"x", 500}, {"y", 400}};
  // The first turn offers no desktop tool yet: the search is asked for again in the second.
  ASSERT_TRUE(
      r.start({Lane::turn({Lane::tool_call("find", "tool_search", {{"query", "computer_click"}})}),
               Lane::turn({Lane::tool_call("find2", "tool_search", {{"query", "computer_click"}})}),
               Lane::turn({Lane::tool_call("c1", "computer_click", same_click)}),
               Lane::turn({Lane::tool_call("c2", "computer_click", same_click)}), Lane::turn({}, "Clicked.")},
              drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  NodeProcess& app = r.x.run({"xev", "-geometry", "500x400+100+100"});
  ASSERT_FALSE(r.x.wait_for_window("Event Tester").empty()) << app.output();
  const json done = r.run_to_end("desk9", "Click at 500,400 on the screen, then once more.");
  const std::string turns = all_turns(*r.lane);
  EXPECT_NE(turns.find("[computer_click] Repeated desktop click made no progress"), std::string::npos)
      << turns.substr(0, 20000) << r.node->output();
  // The first click ran where the model said; the second became the first listed creation control
  // of the window in front, somewhere else.
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  ASSERT_EQ(rows.size(), 2u) << done.dump().substr(0, 2000);
  EXPECT_EQ(rows[0], "click at 500,400");
  EXPECT_TRUE(rows[1].starts_with("click at ")) << rows[1];
  EXPECT_NE(rows[1], rows[0]);
}

TEST(ComputerOperator, ARequestToMakeSomethingWalksTheCreationControlsUntilContentIsPlaced) {
  DesktopRun r;
  ASSERT_TRUE(r.start({Lane::turn({}, "The cube is placed."), Lane::turn({}, "The cube is placed.")},
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  NodeProcess& app = r.x.run({"xev", "-geometry", "500x400+100+100"});
  ASSERT_FALSE(r.x.wait_for_window("Event Tester").empty()) << app.output();
  const json done = r.run_to_end("desk10", "Make a cube in this window.");
  const std::string turns = all_turns(*r.lane);
  // A creation drop-down, the first palette item (a creation item selected), then the object placed
  // on the canvas: three steps without the model, which is asked once content is placed.
  EXPECT_NE(turns.find("High-confidence desktop creation probe: A visible creation/menu item was selected."),
            std::string::npos)
      << turns.substr(0, 20000) << r.node->output();
  const auto rows = read_node_column(r.data / "sivora.db",
                                     "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
  ASSERT_EQ(rows.size(), 3u) << done.dump().substr(0, 2000) << r.node->output().substr(0, 20000);
  for (const auto& row : rows) EXPECT_TRUE(row.starts_with("click at ")) << row;
  const std::string out = r.node->output();
  for (const char* step :
       {"desktop creation probe computer_click: No model content has been placed yet",
        "desktop creation probe computer_click: A visible creation/menu item was selected"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out.substr(0, 20000);
  const auto events = read_node_column(r.data / "sivora.db", "SELECT payload FROM operator_events");
  EXPECT_TRUE(std::ranges::any_of(events, [](const std::string& e) {
    return e.find("Probing an app-native creation control before export") != std::string::npos;
  }));
}


// Where a window stands on the screen and its size, as xwininfo reports them (xdotool counts a
// window manager's frame offset twice).
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
};
ScreenBox screen_box(const XDisplay& x, const std::string& id) {
  const std::string out = command_output("DISPLAY=" + x.display + " xwininfo -id " + id + " 2>/dev/null");
  const auto field = [&](const std::string& name) {
    const size_t at = out.find(name + ":");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + name.size() + 1));
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// A panel of options in front, which takes the keyboard and has no default button: where it
// stands on the screen (all zero when it never came up).
ScreenBox open_options_panel(DesktopRun& r) {
  NodeProcess& panel =
      r.x.run({"xmessage", "-title", "Mesh options", "-geometry", "300x150+700+300", "Mesh options"});
  const std::string id = r.x.wait_for_window("Mesh options");
  EXPECT_FALSE(id.empty()) << panel.output();
  return id.empty() ? ScreenBox{} : screen_box(r.x, id);
}

std::vector<std::string> input_audit(const fs::path& data) {
  return read_node_column(data / "sivora.db", "SELECT args_summary FROM audit_log WHERE tool_name = 'system_input'");
}

// The desktop tools are looked up twice (the first turn offers none yet), then `actions` are the
// model's one reply and `closing` its last words.
std::vector<json> desktop_actions(std::vector<json> actions, const std::string& closing) {
  const auto search = Lane::turn({Lane::tool_call("f1", "tool_search", {{"query", "computer_click"}}),
                                  Lane::tool_call("f2", "tool_search", {{"query", "computer_key"}}),
                                  Lane::tool_call("f3", "tool_search", {{"query", "computer_capture"}})});
  return {search, search, Lane::turn(std::move(actions)), Lane::turn({}, closing), Lane::turn({}, closing)};
}

TEST(ComputerOperator, AClickBehindAPanelOfAModelingRequestGoesToThePanelsLikelyButton) {
  DesktopRun r;
  r.extra_env["SIVO_OPERATOR_DEBUG"] = "1";
  ASSERT_TRUE(r.start(desktop_actions({Lane::tool_call("c1", "computer_click", {{"x", 40}, {"y", 960}})}, "Done."),
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  NodeProcess& app = r.x.run({"xev", "-geometry", "500x400+100+100"});
  ASSERT_FALSE(r.x.wait_for_window("Event Tester").empty()) << app.output();
  // A panel of options in front, which takes the keyboard and has no default button.
  NodeProcess& panel = r.x.run({"xmessage", "-title", "Mesh options", "-geometry", "300x150+700+300", "Mesh options"});
  const std::string id = r.x.wait_for_window("Mesh options");
  ASSERT_FALSE(id.empty()) << panel.output();
  const ScreenBox box = screen_box(r.x, id);
  ASSERT_EQ(box.width, 300) << box.x << "," << box.y;
  r.run_to_end("desk11", "Make a cube model in this window.");
  const std::string turns = all_turns(*r.lane);
  // The reply met the panel before its call was checked: the panel route answered it.
  EXPECT_NE(
      turns.find("A visible desktop dialog/panel is in front, so the next action was redirected through "
                 "the panel route: compact app dialog/panel: trying the common lower-right or lower-center "
                 "primary action"),
      std::string::npos)
      << turns.substr(0, 20000) << r.node->output().substr(0, 20000);
  // The model's click went to the panel's lower right instead of the corner of the screen.
  const std::string expected = fmt::format("click at {},{}", box.x + 216, box.y + 135);
  const auto rows = input_audit(r.data);
  EXPECT_NE(std::ranges::find(rows, expected), rows.end()) << expected << " not in " << json(rows).dump();
  EXPECT_EQ(std::ranges::find(rows, std::string("click at 40,960")), rows.end()) << json(rows).dump();
  EXPECT_NE(r.node->output().find("redirect computer_click({\"x\":40,\"y\":960}) -> computer_click("),
            std::string::npos)
      << r.node->output().substr(0, 20000);
}

TEST(ComputerOperator, EveryCallOfAReplyBehindAPanelBecomesThePanelsOneClickCountedOncePerTurn) {
  DesktopRun r;
  r.extra_env["SIVO_OPERATOR_DEBUG"] = "1";
  const auto search = Lane::turn({Lane::tool_call("f1", "tool_search", {{"query", "computer_click"}}),
                                  Lane::tool_call("f2", "tool_search", {{"query", "computer_key"}})});
  const json corner = {{"x", 40}, {"y", 960}};
  ASSERT_TRUE(r.start({search, search,
                       Lane::turn({Lane::tool_call("c1", "computer_click", corner),
                                   Lane::tool_call("k1", "computer_key", {{"keys", "ctrl+s"}})}),
                       Lane::turn({Lane::tool_call("c2", "computer_click", corner)}), Lane::turn({}, "Done."),
                       Lane::turn({}, "Done.")},
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  NodeProcess& app = r.x.run({"xev", "-geometry", "500x400+100+100"});
  ASSERT_FALSE(r.x.wait_for_window("Event Tester").empty()) << app.output();
  const ScreenBox box = open_options_panel(r);
  ASSERT_EQ(box.width, 300) << box.x << "," << box.y;
  r.run_to_end("desk12", "Make a cube model in this window.");
  // From the model's first reply on (the run's first look at the desktop pressed its own keys
  // before), one input per reply, each the panel's next likely button: its lower right, then its
  // lower centre. The key of the first reply never ran, and no reply's click was stepped on twice.
  const auto rows = input_audit(r.data);
  const auto first_click =
      std::ranges::find_if(rows, [](const std::string& row) { return row.starts_with("click at "); });
  EXPECT_EQ(std::vector<std::string>(first_click, rows.end()),
            (std::vector<std::string>{fmt::format("click at {},{}", box.x + 216, box.y + 135),
                                      fmt::format("click at {},{}", box.x + 150, box.y + 135)}))
      << json(rows).dump() << r.node->output().substr(0, 20000);
  const std::string turns = all_turns(*r.lane);
  for (const char* told :
       {"redirected through the panel route: compact app dialog/panel: trying the common "
        "lower-right",
        "redirected through the panel route: compact app dialog/panel: trying an alternate "
        "lower-center"})
    EXPECT_NE(turns.find(told), std::string::npos) << told << "\n" << turns.substr(0, 20000);
  EXPECT_EQ(turns.find("Desktop input redirected: a visible app dialog/panel is in front"), std::string::npos)
      << turns.substr(0, 20000);
  // The history's calls are the panel's clicks: the key that never ran is no call there, as if it
  // had run (the model's own words keep what it proposed).
  for (const auto& turn : r.lane->completions())
    for (const auto& m : turn["messages"])
      for (const auto& call : m.value("tool_calls", json::array()))
        EXPECT_NE(call["function"].value("name", ""), "computer_key") << m.dump();
  const std::string out = r.node->output();
  EXPECT_NE(out.find("redirect computer_click({\"x\":40,\"y\":960}) -> computer_click("), std::string::npos)
      << out.substr(0, 20000);
  EXPECT_NE(out.find("panel route: 2 call(s) replaced by computer_click"), std::string::npos)
      << out.substr(0, 20000);
}

// A reply that claims completion is left to its own checks, so its click meets the panel one call
// at a time: a click aimed into the application's open popup behind the panel is told it was a
// menu-surface click, and the panel's button takes it.
TEST(ComputerOperator, AClickIntoAnOpenMenuBehindAPanelIsToldItWasAMenuSurfaceClick) {
  DesktopRun r;
  r.extra_env["SIVO_OPERATOR_DEBUG"] = "1";
  ASSERT_TRUE(r.x.start() && r.x.start_openbox());
  NodeProcess& app = r.x.run({"xev", "-geometry", "500x400+100+100"});
  const std::string app_id = r.x.wait_for_window("Event Tester");
  ASSERT_FALSE(app_id.empty()) << app.output();
  // A second window of the same application over its main one, the size of a popup menu. xev
  // names no class of its own: both windows are given one, as an application's windows share it.
  NodeProcess& popup = r.x.run({"xev", "-name", "Shapes", "-geometry", "200x150+160+160"});
  const std::string popup_id = r.x.wait_for_window("Shapes");
  ASSERT_FALSE(popup_id.empty()) << popup.output();
  for (const std::string& id : {app_id, popup_id})
    command_output("DISPLAY=" + r.x.display + " xprop -id " + id + " -f WM_CLASS 8s -set WM_CLASS modeler");
  const ScreenBox menu = screen_box(r.x, popup_id);
  const json into_menu = {{"x", menu.x + menu.width / 2}, {"y", menu.y + menu.height / 2}};
  ASSERT_TRUE(r.start(desktop_actions({Lane::tool_call("c1", "computer_click", into_menu),
                                       Lane::tool_call("d1", "task_complete", {{"summary", "Made the cube."}})},
                                      "Done."),
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  const ScreenBox box = open_options_panel(r);
  ASSERT_EQ(box.width, 300) << box.x << "," << box.y;
  r.run_to_end("desk13", "Make a cube model in this window.");
  // The call was checked on its own and told where its click went.
  std::string told;
  for (const auto& e : read_node_column(r.data / "sivora.db", "SELECT payload FROM operator_events")) {
    const json event = json::parse(e, nullptr, false);
    if (event.is_object() && event.value("type", "") == "tool_result" && event.value("tool", "") == "computer_click")
      told += (event["result"].is_string() ? event["result"].get<std::string>() : event["result"].dump()) + "\n";
  }
  EXPECT_NE(told.find("Menu-surface click redirected: a visible app dialog/panel is in front. compact app "
                      "dialog/panel: trying the common lower-right"),
            std::string::npos)
      << told << r.node->output().substr(0, 20000);
  EXPECT_EQ(told.find("redirected through the panel route"), std::string::npos) << told;
  // The panel's lower right took the click; nothing reached the popup.
  const auto rows = input_audit(r.data);
  EXPECT_NE(std::ranges::find(rows, fmt::format("click at {},{}", box.x + 216, box.y + 135)), rows.end())
      << json(rows).dump() << r.node->output().substr(0, 20000);
  EXPECT_EQ(std::ranges::find(rows, fmt::format("click at {},{}", into_menu["x"].get<int>(), into_menu["y"].get<int>())),
            rows.end())
      << json(rows).dump();
}

TEST(ComputerOperator, AKeyWithNothingToActOnOpensTheApplicationsOwnMenuInstead) {
  DesktopRun r;
  ASSERT_TRUE(r.start(desktop_actions({Lane::tool_call("k1", "computer_key", {{"keys", "Escape"}})}, "Done."),
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  NodeProcess& app = r.x.run({"xev", "-geometry", "500x400+100+100"});
  const std::string id = r.x.wait_for_window("Event Tester");
  ASSERT_FALSE(id.empty()) << app.output();
  const ScreenBox box = screen_box(r.x, id);
  r.run_to_end("desk12", "Press Escape in the event tester window.");
  const std::string turns = all_turns(*r.lane);
  EXPECT_NE(turns.find("[computer_key] Inert or menu-closing key redirected: no actionable modal or trusted menu is "
                       "listed in current desktop evidence. SIVO opened the visible app's own application-menu probe"),
            std::string::npos)
      << turns.substr(0, 20000) << r.node->output().substr(0, 20000);
  // No Escape was sent: the application menu's probe point was clicked (16 % of the width in,
  // 31 pixels down).
  EXPECT_EQ(input_audit(r.data), (std::vector<std::string>{fmt::format("click at {},{}", box.x + 80, box.y + 31)}));
}

// A small modeling application of the test's own: its main window, and its File menu (a popup
// without window-manager frame, as menus are) opened by Alt+F, with one button per command of its
// menu bar file; a chosen command is printed and closes the menu. Its command labels are in its
// installed files only.
constexpr const char* kShapemaker = R"PY(import re, sys, tkinter as tk
folder = sys.argv[1]
ids = re.findall(r'<MenuItem Id="([^"]+)"', open(folder + "/ui/menubar.xml").read())
root = tk.Tk(className="shapemaker")
root.title("Untitled - Shapemaker")
root.geometry("800x600+100+100")
menu = None
def chosen(cid):
    global menu
    print("chosen " + cid, flush=True)
    menu.destroy()
    menu = None
def open_menu(_event=None):
    global menu
    if menu is not None:
        return
    menu = tk.Toplevel(root, class_="Shapemaker")
    menu.overrideredirect(True)
    menu.title("Shapemaker menu")
    menu.geometry("200x300+%d+%d" % (root.winfo_rootx() + 10, root.winfo_rooty() + 30))
    rows = ids + [""] * (7 - len(ids))
    for i, cid in enumerate(rows):
        top, bottom = round(i * 300 / 7), round((i + 1) * 300 / 7)
        tk.Button(menu, text=cid or "-", command=lambda c=cid: chosen(c), borderwidth=0,
                  highlightthickness=0).place(x=0, y=top, width=200, height=bottom - top)
    print("menu opened", flush=True)
root.bind_all("<Alt-f>", open_menu)
root.mainloop()
)PY";

// The modeling application installed in `folder` and started on the run's display (started
// here): its menu bar, the label of its export command and its toolbar's creation control. The
// window's id.
std::string start_shapemaker(DesktopRun& r, const fs::path& folder, NodeProcess*& app) {
  write(folder / "shapemaker.py", kShapemaker);
  write(folder / "ui" / "menubar.xml",
        "<Menu>\n <MenuItem Id=\"NewDocumentCommand\"/>\n <MenuItem Id=\"OpenDocumentCommand\"/>\n"
        " <MenuItem Id=\"SaveDocumentCommand\"/>\n <MenuItem Id=\"ImportMeshCommand\"/>\n"
        " <MenuItem Id=\"ExportMeshCommand\"/>\n <MenuItem Id=\"QuitCmd\"/>\n</Menu>\n");
  write(folder / "ui" / "commands.xml",
        "<Commands><CommandDefinition Id=\"ExportMeshCommand\" _LCLZText=\"Export as STL &amp; OBJ\"/></Commands>\n");
  write(folder / "ui" / "toolbars.xml", "<Toolbar><Button Id=\"BoxPrimitiveCommand\" Text=\"Box primitive\"/></Toolbar>\n");
  if (!r.x.start() || !r.x.start_openbox()) return {};
  app = &r.x.run({"python3", (folder / "shapemaker.py").string(), folder.string()});
  return r.x.wait_for_window("Untitled - Shapemaker");
}

TEST(ComputerOperator, AMenuRowThatDoesNotServeTheRequestGivesWayToTheRowTheApplicationsFilesNameForIt) {
  DesktopRun r;
  r.extra_env["SIVO_OPERATOR_DEBUG"] = "1";
  NodeProcess* started = nullptr;
  const std::string id = start_shapemaker(r, r.work.path() / "apps" / "shapemaker", started);
  ASSERT_FALSE(id.empty()) << (started ? started->output() : "");
  NodeProcess& app = *started;
  // The menu opens at the main window's top left; its 300 pixels hold 7 rows, the sixth (Quit)
  // centred 236 pixels down.
  const ScreenBox main = screen_box(r.x, id);
  const int menu_x = main.x + 10, menu_y = main.y + 30;
  const json quit_row = {{"x", menu_x + 44}, {"y", menu_y + 236}};
  ASSERT_TRUE(r.start(desktop_actions({Lane::tool_call("k1", "computer_key", {{"keys", "alt+f"}}),
                                       Lane::tool_call("look", "computer_capture", json::object()),
                                       Lane::tool_call("c1", "computer_click", quit_row)},
                                      "Exported."),
                      drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  r.run_to_end("desk13", "Export this drawing as an STL file.");
  const std::string turns = all_turns(*r.lane);
  // The open menu's rows as the model saw them carry the application's own labels.
  EXPECT_NE(turns.find("Export as STL & OBJ"), std::string::npos) << turns.substr(0, 20000);
  EXPECT_EQ(turns.find("visible menu row 1"), std::string::npos) << turns.substr(0, 20000);
  // Its creation walk is named after the creation control of its toolbar file.
  EXPECT_NE(turns.find("place Box primitive"), std::string::npos) << turns.substr(0, 20000);
  EXPECT_NE(turns.find("[computer_click] Menu-row click redirected: the clicked row was not relevant"),
            std::string::npos)
      << turns.substr(0, 20000) << r.node->output().substr(0, 20000);
  // The click landed on the export row (the fifth, 193 pixels down), never on Quit.
  EXPECT_TRUE(app.wait_for_line("chosen ExportMeshCommand", 10s)) << app.output();
  EXPECT_EQ(app.output().find("chosen QuitCmd"), std::string::npos) << app.output();
  const auto rows = input_audit(r.data);
  EXPECT_EQ(rows, (std::vector<std::string>{"key (2 keys)", fmt::format("click at {},{}", menu_x + 44, menu_y + 193)}))
      << json(rows).dump();
}

TEST(ComputerOperator, TheNodeRanksTheFirstCreationControlsTheApplicationsFilesListAndNoneFoundLater) {
  DesktopRun r;
  NodeProcess* started = nullptr;
  const fs::path folder = r.work.path() / "apps" / "shapemaker";
  const std::string id = start_shapemaker(r, folder, started);
  ASSERT_FALSE(id.empty()) << (started ? started->output() : "");
  // A menu file of 32 more creation controls, and after it one that would rank high were it read.
  std::string spheres = "<Menu>";
  for (int i = 0; i < 32; ++i) spheres += fmt::format("<MenuItem Id=\"Sphere{}Cmd\"/>", i);
  write(folder / "ui" / "a_menu.xml", spheres + "</Menu>\n");
  write(folder / "ui" / "b_toolbar.xml",
        "<Toolbar><Button Id=\"ConePrimitiveCommand\" Text=\"Cone primitive\"/></Toolbar>\n");
  ASSERT_TRUE(
      r.start(desktop_actions({Lane::tool_call("look", "computer_capture", json::object())}, "Looked."),
              drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  r.run_to_end("desk15", "Export this drawing as an STL file.");
  // The node's creation walk is named after the first control, that of the toolbar file.
  EXPECT_NE(all_turns(*r.lane).find("place Box primitive"), std::string::npos);
  // The resource evidence the node read and kept for the window: the box, then the menu's
  // controls; the control found after the first 32 is not among them.
  std::optional<json> kept;
  for (const auto& entry : fs::recursive_directory_iterator(r.data))
    if (entry.path().filename().string().starts_with("desktop_resource_evidence_"))
      kept = json::parse(read_file_bytes(entry.path()), nullptr, false);
  ASSERT_TRUE(kept && kept->is_object()) << r.node->output().substr(0, 20000);
  const json& controls = (*kept)["creation_controls"];
  ASSERT_EQ(controls.size(), 24u) << controls.dump();
  EXPECT_EQ(controls[0]["id"], "BoxPrimitiveCommand") << controls.dump();
  for (size_t i = 1; i < controls.size(); ++i)
    EXPECT_TRUE(controls[i]["id"].get<std::string>().starts_with("Sphere")) << controls.dump();
}

TEST(ComputerOperator, AnOpenMenuIsAnsweredFromTheApplicationsOwnLabelsWithoutTheModel) {
  DesktopRun r;
  NodeProcess* started = nullptr;
  const std::string id = start_shapemaker(r, r.work.path() / "apps" / "shapemaker", started);
  ASSERT_FALSE(id.empty()) << (started ? started->output() : "");
  NodeProcess& app = *started;
  const ScreenBox main = screen_box(r.x, id);
  // The person has opened the File menu already.
  command_output("DISPLAY=" + r.x.display + " xdotool key alt+f");
  ASSERT_TRUE(app.wait_for_line("menu opened", kDesktopStartLimit)) << app.output();
  ASSERT_TRUE(r.start({Lane::turn({}, "Exported."), Lane::turn({}, "Exported.")}, drives_this_computer()))
      << (r.node ? r.node->output() : "");
  ASSERT_TRUE(write_node_setting(r.data / "sivora.db", 1, "op_consent:desktop_control", "always"));
  r.run_to_end("desk14", "Export this drawing as an STL file.");
  // The row the application's files name for the export was clicked before the model was asked.
  EXPECT_TRUE(app.wait_for_line("chosen ExportMeshCommand", 10s)) << app.output() << r.node->output().substr(0, 20000);
  EXPECT_EQ(input_audit(r.data),
            (std::vector<std::string>{fmt::format("click at {},{}", main.x + 10 + 44, main.y + 30 + 193)}));
  EXPECT_NE(r.node->output().find("visible desktop action computer_click: Visible app menu detected: SIVO used the "
                                  "freshly-probed evidence-labeled app-menu row"),
            std::string::npos)
      << r.node->output().substr(0, 20000);
}

}  // namespace
}  // namespace sivo::e2e
