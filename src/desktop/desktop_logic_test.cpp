#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "core/time.h"
#include "desktop/desktop_control.h"
#include "desktop/desktop_input.h"
#include "desktop/key_names.h"
#include "desktop/open_app.h"
#include "desktop/window_evidence.h"
#include "desktop/window_inspection.h"
#include "desktop/window_tree.h"

namespace sivo::desktop {
namespace {

using nlohmann::json;

TEST(KeyNames, CallersNamesBecomeKeysyms) {
  struct Case {
    const char* keys;
    const char* chord;  // nullptr: refused
  } cases[] = {
      {"ctrl+s", "Control_L+s"},
      {"enter", "Return"},
      {"F5", "F5"},
      {"ctrl+shift+t", "Control_L+Shift_L+t"},
      {" Return ", "Return"},
      {"ctrl++", "Control_L"},
      {"win+e", "Super_L+e"},
      {"page_down", "Next"},
      {"f12", "F12"},
      {"plus", "equal"},
      {"bracketleft_backspace", "BackSpace"},
      {"alt+F4", "Alt_L+F4"},
      {"entre", nullptr},
      {"+", nullptr},
      {" + ", nullptr},
      {"ctrl+enterr", nullptr},
      {"f13", nullptr},
      {"ab", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_key_combination(c.keys);
    if (c.chord == nullptr) {
      ASSERT_FALSE(parsed) << c.keys;
      EXPECT_NE(parsed.error().message.find(std::string("\"") + c.keys + "\""), std::string::npos) << c.keys;
    } else {
      ASSERT_TRUE(parsed) << c.keys;
      EXPECT_EQ(xdotool_key_chord(*parsed), c.chord) << c.keys;
    }
  }
}

TEST(InputAction, RefusalsName) {
  struct Case {
    json body;
    const char* error;
  } cases[] = {
      {json{{"action", "type"}, {"text", "   "}}, "text is required for desktop type input"},
      {json{{"action", "key"}}, "keys is required for desktop key input"},
      {json{{"action", "click"}, {"x", 10}}, "x and y must be provided together for desktop click input"},
      {json{{"action", "click"}, {"x", 10}, {"y", 5.5}},
       "x and y must be integer coordinates for desktop click input"},
      {json{{"action", "click"}, {"x", 10}, {"y", nullptr}},
       "x and y must be integer coordinates for desktop click input"},
      {json{{"action", "click"}, {"button", 8}}, "button must be an integer between 0 and 7"},
      {json{{"action", "click"}, {"button", -1}}, "button must be an integer between 0 and 7"},
      {json{{"action", "move"}, {"x", 1}}, "x and y are required for desktop move input"},
      {json{{"action", "drag"}, {"from_x", 1}, {"from_y", 1}, {"to_x", 1}},
       "to_y is required for desktop drag input"},
      {json{{"action", "scroll"}, {"amount", 0}}, "amount must be between 1 and 30 for desktop scroll input"},
      {json{{"action", "scroll"}, {"amount", 31}},
       "amount must be between 1 and 30 for desktop scroll input"},
      {json{{"action", "scroll"}, {"direction", "Up"}},
       "direction must be up, down, left, or right for desktop scroll input"},
      {json{{"action", "clik"}}, "The machine could not be driven: Unknown input action: clik"},
      {json{{"action", "close_window"}},
       "window must be an X window id such as 0x2c00007 for desktop close_window input"},
      {json{{"action", "close_window"}, {"window", "0x2c0000g"}},
       "window must be an X window id such as 0x2c00007 for desktop close_window input"},
      {json{{"action", "close_window"}, {"window", "-c 1"}},
       "window must be an X window id such as 0x2c00007 for desktop close_window input"},
      {json{{"action", "close_window"}, {"window", "0"}},
       "window must be an X window id such as 0x2c00007 for desktop close_window input"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_input_action(c.body);
    ASSERT_FALSE(parsed) << c.body.dump();
    EXPECT_EQ(parsed.error().message, c.error) << c.body.dump();
  }
}

TEST(InputAction, XdotoolArguments) {
  using V = std::vector<std::string>;
  struct Case {
    json body;
    V args;
    std::optional<std::string> window = std::nullopt;  // the second try's target
  } cases[] = {
      // Text is fed on stdin, so "--help" or a long text is typed as text.
      {json{{"text", "--help"}}, V{"type", "--clearmodifiers", "--delay", "8", "--file", "-"}},
      {json{{"action", "key"}, {"text", "F5"}}, V{"key", "--clearmodifiers", "F5"}},
      {json{{"text", "--help"}}, V{"type", "--window", "0x2c00007", "--clearmodifiers", "--delay", "8", "--file", "-"}, "0x2c00007"},
      {json{{"action", "key"}, {"text", "F5"}}, V{"key", "--window", "4194311", "--clearmodifiers", "F5"}, "4194311"},
      // A pointer action has no window to aim at.
      {json{{"action", "click"}, {"button", 3}}, V{"click", "3"}, "4194311"},
      {json{{"action", "click"}, {"x", 3}, {"y", 4}, {"button", 0}}, V{"mousemove", "3", "4", "click", "1"}},
      {json{{"action", "click"}, {"button", 3}}, V{"click", "3"}},
      {json{{"action", "double_click"}, {"x", 1}, {"y", 2}},
       V{"mousemove", "1", "2", "click", "--repeat", "2", "--delay", "120", "1"}},
      {json{{"action", "right_click"}}, V{"click", "3"}},
      {json{{"action", "scroll"}, {"x", 5}, {"y", 6}, {"amount", 30}, {"direction", "left"}},
       V{"mousemove", "5", "6", "click", "--repeat", "30", "6"}},
      // A direction that is not a string counts as absent: the wheel turns down.
      {json{{"action", "scroll"}, {"direction", 4}}, V{"click", "--repeat", "3", "5"}},
      {json{{"action", "drag"}, {"from_x", 1}, {"from_y", 2}, {"to_x", 3}, {"to_y", 4}},
       V{"mousemove", "1", "2", "mousedown", "1", "mousemove", "--sync", "3", "4", "mouseup", "1"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_input_action(c.body);
    ASSERT_TRUE(parsed) << c.body.dump() << parsed.error().message;
    EXPECT_EQ(xdotool_input_args(*parsed, c.window), c.args) << c.body.dump();
  }
}

TEST(InputAction, AuditSummaryNeverHoldsTheText) {
  const auto typed = parse_input_action(json{{"text", "secret words"}});
  ASSERT_TRUE(typed);
  const std::string summary = input_audit_summary(*typed);
  EXPECT_EQ(summary.find("secret"), std::string::npos);
  EXPECT_NE(summary.find("12 characters"), std::string::npos);
  const auto click = parse_input_action(json{{"action", "click"}, {"x", 7}, {"y", 9}});
  EXPECT_EQ(input_audit_summary(*click), "click at 7,9");
}

TEST(InputAction, AWindowToCloseIsNamedByItsIdInEitherSpelling) {
  // The tree prints hexadecimal ids, xdotool decimal ones: both name the same window.
  for (const char* id : {"0x2c00007", "0X2C00007", " 46137351 "}) {
    const auto parsed = parse_input_action(json{{"action", "close_window"}, {"window", id}});
    ASSERT_TRUE(parsed) << id << parsed.error().message;
    EXPECT_EQ(parsed->window, "0x2c00007") << id;
    EXPECT_EQ(input_audit_summary(*parsed), "close_window 0x2c00007");
    EXPECT_TRUE(input_target_points(*parsed).empty());
  }
  EXPECT_EQ(parse_window_id("0x2c00007"), parse_window_id("46137351"));
  EXPECT_FALSE(parse_window_id("0x"));
  EXPECT_FALSE(parse_window_id("0x11112222333344445"));
}

TEST(WindowTree, ParsesLines) {
  const auto windows = parse_window_tree(
      "xwininfo: Window id: 0x1 (the root window)\n"
      "   0x3a7 \"Export Options\": (\"exporter\" \"Exporter\")  640x420+300-12  +300+188\n"
      "   0x147 (has no name): ()  1x1+0+0  +0+0\n"
      "   0x148 \"no geometry\": ()\n");
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].id, "0x3a7");
  EXPECT_EQ(windows[0].title, "Export Options");
  EXPECT_EQ(windows[0].klass, "exporter Exporter");
  EXPECT_EQ(windows[0].depth, 1u);
  EXPECT_EQ(windows[0].width, 640u);
  EXPECT_EQ(windows[0].y, -12);
  EXPECT_EQ(windows[0].screen_x, 300);
  EXPECT_EQ(windows[0].screen_y, 188);
  EXPECT_EQ(windows[1].title, "");
  EXPECT_TRUE(is_ignorable_window(windows[1]));
}

TEST(WindowEntryToJson, WritesGeometryAndOnlyKnownFlags) {
  DesktopWindow w{.id = "0x3a00007", .title = "Editor", .klass = "code", .depth = 2, .width = 1280,
                  .height = 720, .x = -1920, .y = 15};
  EXPECT_EQ(dump_json(window_entry_to_json(w)),
            R"({"class":"code","depth":2,"geometry":{"height":720,"width":1280,"x":-1920,"y":15},)"
            R"("id":"0x3a00007","title":"Editor"})");

  w.viewable = false;
  w.accepts_input = true;
  auto j = window_entry_to_json(w);
  EXPECT_EQ(j["viewable"], false);
  EXPECT_EQ(j["accepts_input"], true);

  w.accepts_input.reset();
  j = window_entry_to_json(w);
  EXPECT_TRUE(j.contains("viewable"));
  EXPECT_FALSE(j.contains("accepts_input"));
  EXPECT_FALSE(j.contains("screen"));

  // A framed window also tells where it stands on the screen.
  w.screen_x = 100;
  w.screen_y = 50;
  j = window_entry_to_json(w);
  EXPECT_EQ(j["screen"], (json{{"x", 100}, {"y", 50}}));
  EXPECT_EQ(j["geometry"]["x"], -1920);
}

TEST(WindowEntryToJson, KeepsExtremeNumbers) {
  DesktopWindow w;
  w.width = 4294967295u;
  w.x = -2147483647 - 1;
  w.depth = 18446744073709551615ull;
  auto j = window_entry_to_json(w);
  EXPECT_EQ(j["geometry"]["width"].get<uint64_t>(), 4294967295u);
  EXPECT_EQ(j["geometry"]["x"].get<int64_t>(), -2147483648LL);
  EXPECT_EQ(j["depth"].get<uint64_t>(), 18446744073709551615ull);
}

TEST(WindowTree, TitleKinds) {
  EXPECT_TRUE(title_looks_like_dialog("Save Changes?"));
  EXPECT_FALSE(is_file_dialog_title("Save Changes?"));
  EXPECT_EQ(file_dialog_kind("Export Mesh"), FileDialogKind::save);
  EXPECT_EQ(file_dialog_kind("Open File"), FileDialogKind::open);
  EXPECT_FALSE(file_dialog_kind("Replace existing file?"));
  EXPECT_TRUE(is_own_app_window(DesktopWindow{.title = "Sivora"}));
  EXPECT_EQ(normalize_app_name("Notes.EXE v2"), "notesv2");
}

TEST(WindowEvidence, DialogBesideALargeWindowGetsClickSuggestions) {
  const auto windows = parse_window_tree(
      "     0x200 \"Untitled - Editor\": (\"editor\" \"Editor\")  1400x1000+0+0  +0+0\n"
      "     0x300 \"Save As\": (\"saver\" \"Saver\")  400x300+100+50  +100+50\n");
  const json evidence = window_evidence_from_windows(windows, false);
  ASSERT_EQ(evidence["suggested_next_actions"].size(), 1u);
  const json& actions = evidence["suggested_next_actions"][0]["suggested_actions"];
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_EQ(actions[0]["args"]["keys"], "Return");
  EXPECT_EQ(actions[2]["args"], (json{{"button", 1}, {"x", 428}, {"y", 200}}));
  EXPECT_EQ(actions[3]["args"], (json{{"button", 1}, {"x", 300}, {"y", 311}}));
  EXPECT_EQ(actions[4]["args"], (json{{"button", 1}, {"x", 476}, {"y", 74}}));
  EXPECT_EQ(evidence["visible_windows"][0]["id"], "0x200");
  // The editor is the application in front, so the evidence says how it may be controlled.
  EXPECT_EQ(evidence["app_control_evidence"]["primary_app_window"]["id"], "0x200");
  EXPECT_EQ(evidence["evidence_quality"]["level"], "high");
  EXPECT_TRUE(evidence["evidence_quality"]["has_modal_action"]);
}

TEST(WindowEvidence, ALoneDialogIsStillADialog) {
  // Measured against itself, a dialog alone on the desktop would cover all of "the largest window".
  const json evidence = window_evidence_from_windows(
      parse_window_tree("  0x300 \"Save As\": (\"saver\" \"Saver\")  400x300+100+50  +100+50\n"), false);
  EXPECT_EQ(evidence["suggested_next_actions"].size(), 1u);
}

TEST(WindowEvidence, ADialogInItsWindowManagerFrameIsStillADialog) {
  // As a reparenting window manager lays it out: an untitled frame a little larger than the
  // dialog, the dialog, and an untitled inner widget of the dialog's own size.
  const json evidence = window_evidence_from_windows(
      parse_window_tree("     0x200261 (has no name): ()  402x225+300+200  +300+200\n"
                        "        0x40002c \"Welcome\": (\"xmessage\" \"Xmessage\")  400x200+1+20  +301+220\n"
                        "           0x40002d (has no name): ()  400x200+0+0  +301+220\n"),
      false);
  ASSERT_EQ(evidence["suggested_next_actions"].size(), 1u) << evidence.dump();
  EXPECT_EQ(evidence["suggested_next_actions"][0]["window"]["title"], "Welcome");
  // The clicks aim at the dialog where it stands on the screen (+301+220), not at its offset
  // inside the manager's frame (+1+20).
  const json& actions = evidence["suggested_next_actions"][0]["suggested_actions"];
  ASSERT_EQ(actions.size(), 5u);
  EXPECT_EQ(actions[2]["args"], (json{{"button", 1}, {"x", 629}, {"y", 320}}));
  EXPECT_EQ(actions[4]["args"], (json{{"button", 1}, {"x", 677}, {"y", 244}}));
  // The window entry keeps the tree's first geometry.
  EXPECT_EQ(evidence["suggested_next_actions"][0]["window"]["geometry"]["x"], 1);
}

TEST(WindowEvidence, FiltersAndConfirmations) {
  const auto windows = parse_window_tree(
      "  0x200 \"Big\": ()  1000x800+0+0  +0+0\n"
      "  0x301 \"Options\": ()  950x700+0+0  +0+0\n"  // three quarters of the largest
      "  0x302 \"Open File\": ()  400x300+10+10  +10+10\n"
      "  0x303 \"open file\": ()  400x300+10+10  +10+10\n"  // the same window again
      "  0x304 \"\": ()  400x300+10+10  +10+10\n"           // untitled
      "  0x305 \"Untitled - Notes\": (\"notes\" \"Notes\")  400x300+0+0  +0+0\n"
      "  0x306 \"Confirm overwrite\": ()  300x120+50+60  +50+60\n");
  const json narrow = window_evidence_from_windows(windows, false);
  std::vector<std::string> ids;
  for (const auto& s : narrow["suggested_next_actions"]) ids.push_back(s["window"]["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"0x302", "0x306"}));
  // A confirmation is only dismissed: its answer is not taken blind.
  const json& confirm = narrow["suggested_next_actions"][1]["suggested_actions"];
  EXPECT_EQ(confirm[0]["args"]["keys"], "Escape");
  for (const auto& a : confirm) EXPECT_NE(a["args"].value("keys", ""), "Return");
  const json broad = window_evidence_from_windows(windows, true);
  EXPECT_EQ(broad["suggested_next_actions"].size(), 3u);
  EXPECT_EQ(window_evidence_from_windows({}, false)["evidence_quality"]["level"], "low");
}

TEST(WindowInspection, WmctrlAndXprop) {
  const json listed = parse_wmctrl_listing(
      "0x00a00003  0 10   20   800  600  term.Term  host  My Terminal\n"
      "0x00a00004  0 10   20   800  600  term.Term  host\n"
      "0x00a00005  0 10   20   800  600  term.Term\n");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["title"], "My Terminal");
  EXPECT_EQ(listed[0]["class"], "term.Term");
  EXPECT_EQ(listed[0]["width"], 800);
  EXPECT_EQ(listed[1]["title"], "");
  const json meta = parse_xprop_metadata(
      "WM_CLASS(STRING) = \"xev\", \"Xev\"\n_NET_WM_ICON(CARDINAL) = 1, 2\n_NET_WM_PID(CARDINAL) = 42\n");
  EXPECT_EQ(meta, (json{{"WM_CLASS", "xev\", \"Xev"}, {"_NET_WM_PID", "42"}}));
}

TEST(OpenApp, NamesTokensAndExecLines) {
  EXPECT_TRUE(is_valid_app_name("gnome-calculator"));
  EXPECT_TRUE(is_valid_app_name("calc.exe"));
  EXPECT_FALSE(is_valid_app_name("a b"));
  EXPECT_FALSE(is_valid_app_name("C:\\Tools\\x"));
  EXPECT_EQ(app_search_token("org.gnome.Calculator", true), "calculator");
  EXPECT_EQ(app_search_token("vs-code", true), "code");
  EXPECT_EQ(app_search_token("qt", true), "qt");
  EXPECT_EQ(desktop_exec_argv("xev -name \"Event Tester\" %U"),
            (std::vector<std::string>{"xev", "-name", "Event Tester"}));
  EXPECT_EQ(desktop_exec_argv("app 100%%"), (std::vector<std::string>{"app", "100%"}));
  EXPECT_FALSE(desktop_exec_argv("app \"unclosed"));
  EXPECT_FALSE(desktop_exec_argv("   "));
}

TEST(DesktopControl, ReadsTwoNumbers) {
  EXPECT_EQ(read_two_numbers("1920 1080"), (std::pair<uint32_t, uint32_t>{1920, 1080}));
  EXPECT_EQ(read_two_numbers("w=1920,h=1080"), (std::pair<uint32_t, uint32_t>{1920, 1080}));
  EXPECT_FALSE(read_two_numbers("0 1080"));
  EXPECT_EQ(read_two_numbers("99999999999 640 480"), (std::pair<uint32_t, uint32_t>{640, 480}));
}

TEST(DesktopControl, TheClickSpaceIsMeasuredAgainAfterThirtySecondsOnTheNodesClock) {
  // A display tool that reports a wider screen each time it runs, so a fresh measurement shows.
  sivo::testing::TempDir dir;
  const auto tool = sivo::testing::write_file(dir.path() / "bin" / "xdotool",
                                              "#!/bin/sh\nn=0\n[ -f \"$0.n\" ] && read n < \"$0.n\"\n"
                                              "n=$((n + 1))\necho \"$n\" > \"$0.n\"\necho \"$((1000 + n)) 800\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const MapEnv env{{"PATH", (dir.path() / "bin").string()}};
  ManualClock clock;
  DesktopControl desktop{DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path()},
                         env, clock};
  struct Step {
    std::chrono::seconds later;
    uint32_t width;
  } steps[] = {{std::chrono::seconds(0), 1001},   // the first measurement
               {std::chrono::seconds(29), 1001},  // kept
               {std::chrono::seconds(2), 1002},   // 31 s after it: measured again
               {std::chrono::seconds(10), 1002}};
  for (const auto& step : steps) {
    clock.advance(step.later);
    const ClickSpace space = desktop.measure_click_space();
    EXPECT_EQ(space.width, step.width) << "after " << step.later.count() << " s more";
    EXPECT_EQ(space.height, 800u);
  }
}

// Keystrokes for the typing and key routes: a tool that cannot start names itself, a failed run
// is tried once more on the remembered window, and a failure answers the first run's own words.
TEST(DesktopControl, KeystrokesRetryOnTheRememberedWindowAndAnswerTheFirstRunsWords) {
  sivo::testing::TempDir dir;
  // Fails on the focused window (with padded words on its standard error) and types into a named one.
  const auto tool = sivo::testing::write_file(
      dir.path() / "bin" / "xdotool",
      "#!/bin/sh\ncat > /dev/null\nfor a in \"$@\"; do [ \"$a\" = --window ] && exit 0; done\n"
      "printf '  no window has the focus \\n' >&2\nexit 1\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  const MapEnv env{{"PATH", (dir.path() / "bin").string()}};
  ManualClock clock;
  DesktopControl desktop{DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path()},
                         env, clock};
  InputAction typing;
  typing.action = "type";
  typing.text = "hello";
  EXPECT_EQ(send_keystrokes(desktop, typing), (json{{"error", "  no window has the focus \n"}, {"ok", false}}));
  desktop.set_last_activated_window({.app = "editor", .window_id = "0x2a"});
  EXPECT_EQ(send_keystrokes(desktop, typing), (json{{"ok", true}}));

  const MapEnv no_tools{{"PATH", (dir.path() / "empty").string()}};
  DesktopControl bare{DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path()},
                      no_tools, clock};
  InputAction key;
  key.action = "key";
  key.keysyms = {"Return"};
  const json refused = send_keystrokes(bare, key);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused.value("error", "").starts_with("xdotool key failed: ")) << refused.dump();
}

}  // namespace
}  // namespace sivo::desktop
