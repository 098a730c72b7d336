#include "operator/execute/desktop_input_redirects.h"

#include <gtest/gtest.h>

#include "core/process.h"

namespace sivo::operator_::execute {
namespace {

using nlohmann::json;

DesktopCall click(int64_t x, int64_t y) { return {"computer_click", {{"x", x}, {"y", y}, {"button", 1}}}; }
DesktopCall key(const std::string& keys) { return {"computer_key", {{"keys", keys}}}; }

json geometry(int64_t x, int64_t y, int64_t w, int64_t h) {
  return {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

json dialog(const std::string& title, int64_t x, int64_t y, int64_t w, int64_t h,
            json extra = json::object()) {
  json window = {
      {"id", "0x41"}, {"title", title}, {"class", "modeler Modeler"}, {"geometry", geometry(x, y, w, h)}};
  window.update(extra);
  return {{"type", "possible_modal_dialog"}, {"window", window}};
}

json row(const std::string& id, const std::string& label, int64_t x, int64_t y) {
  return {{"id", id},
          {"label", label},
          {"tool", "computer_click"},
          {"args", {{"x", x}, {"y", y}, {"button", 1}}}};
}

// The main window of a modeling application at (0, 0), 1400 x 900, with its menu probes.
json modeler(json dialogs = json::array(), json rows = json::array(), bool menu_open = false) {
  json app = {
      {"primary_app_window",
       {{"id", "0x10"},
        {"title", "Untitled - Modeler"},
        {"class", "modeler Modeler"},
        {"geometry", geometry(0, 0, 1400, 900)}}},
      {"app_menu_probe_actions",
       json::array({{{"tool", "computer_click"}, {"args", {{"x", 220}, {"y", 31}, {"button", 1}}}},
                    {{"tool", "computer_key"}, {"args", {{"keys", "alt+f"}}}}})},
      {"actionable_menu_rows", rows},
      {"visible_menu_like_overlays",
       menu_open ? json::array({{{"window", {{"geometry", geometry(0, 40, 300, 400)}}}}}) : json::array()}};
  return {{"suggested_next_actions", dialogs}, {"app_control_evidence", app}};
}

const std::filesystem::path kHome = "/nonexistent-home";

TEST(DesktopInputRedirects, APanelInFrontOfAModelingRequestIsTriedAtItsLikelyButtonsInTurn) {
  const struct {
    const char* why;
    json evidence;
    std::vector<std::pair<int64_t, int64_t>> clicks;
  } cases[] = {
      {"a compact panel: lower right, then lower centre",
       modeler(json::array({dialog("save changes", 100, 100, 400, 200)})),
       {{388, 280}, {300, 280}}},
      {"a large panel inside a much larger main window: the main window's tab, then its centre",
       modeler(json::array({dialog("Mesh options", 300, 200, 600, 400)})),
       {{588, 117}, {700, 405}}},
      {"a large panel on its own: its tab, centre and lower centre",
       json{{"suggested_next_actions", json::array({dialog("Setup wizard", 0, 0, 800, 600)})}},
       {{312, 72}, {400, 330}, {400, 522}}},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    for (const auto& [x, y] : c.clicks) {
      const auto r = desktop_input_redirect("Make a castle model", click(5, 5), 1, s, kHome,
                                            [&](bool) { return c.evidence; });
      ASSERT_TRUE(r) << c.why;
      EXPECT_EQ(r->call.args, click(x, y).args) << c.why;
      EXPECT_EQ(r->kind, RedirectKind::dialog) << c.why;
      EXPECT_TRUE(
          r->message.starts_with("Desktop input redirected: a visible app dialog/panel is in front. "))
          << r->message;
    }
    // The positions used up, the proposal runs; a different panel starts over.
    EXPECT_FALSE(desktop_input_redirect("Make a castle model", click(5, 5), 1, s, kHome, [&](bool) {
      return c.evidence;
    })) << c.why;
  }
  // A new dialog (other geometry) starts again at its first position.
  DesktopSituations s;
  const json first = modeler(json::array({dialog("save changes", 100, 100, 400, 200)}));
  const json moved = modeler(json::array({dialog("save changes", 120, 100, 400, 200)}));
  ASSERT_TRUE(
      desktop_input_redirect("Make a castle model", click(5, 5), 1, s, kHome, [&](bool) { return first; }));
  const auto again =
      desktop_input_redirect("Make a castle model", click(5, 5), 1, s, kHome, [&](bool) { return moved; });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->call.args, click(408, 280).args);
}

// A click behind a panel is worded by where it was aimed: on an open menu or a listed menu row it
// is a menu-surface click, elsewhere plain desktop input. The panel's button is pressed either way.
TEST(DesktopInputRedirects, AClickOnAMenuBehindAPanelIsToldItWasAMenuSurfaceClick) {
  const json panel = json::array({dialog("save changes", 600, 300, 400, 200)});
  const json rows = json::array({row("file.export", "Export STL", 700, 20)});
  const struct {
    const char* why;
    json evidence;
    DesktopCall call;
    const char* lead;
  } cases[] = {
      {"inside the open menu", modeler(panel, json::array(), true), click(100, 200),
       "Menu-surface click redirected: a visible app dialog/panel is in front. "},
      {"within the open menu's margin", modeler(panel, json::array(), true), click(306, 200),
       "Menu-surface click redirected: a visible app dialog/panel is in front. "},
      {"on a listed menu row", modeler(panel, rows), click(712, 30),
       "Menu-surface click redirected: a visible app dialog/panel is in front. "},
      {"beside the open menu", modeler(panel, json::array(), true), click(320, 200),
       "Desktop input redirected: a visible app dialog/panel is in front. "},
      {"a key while the menu is open", modeler(panel, json::array(), true), key("ctrl+s"),
       "Desktop input redirected: a visible app dialog/panel is in front. "},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    const auto r = desktop_input_redirect("Make a castle model", c.call, 1, s, kHome, [&](bool) { return c.evidence; });
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ(r->kind, RedirectKind::dialog) << c.why;
    EXPECT_EQ(r->call.args, click(888, 480).args) << c.why;
    EXPECT_TRUE(r->message.starts_with(c.lead)) << c.why << ": " << r->message;
  }
}

TEST(DesktopInputRedirects, APanelIsLeftAloneWhereItIsNoPanelToPress) {
  const struct {
    const char* why;
    const char* request;
    json dialog;
  } cases[] = {
      {"no creation request", "Tidy up the screen", dialog("Mesh options", 100, 100, 400, 200)},
      {"a title without a dialog word", "Make a cube", dialog("Palette", 100, 100, 400, 200)},
      {"a file dialog (the file-dialog planner's)", "Make a cube", dialog("Open", 100, 100, 400, 200)},
      {"too small", "Make a cube", dialog("Mesh options", 100, 100, 219, 200)},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(
        visible_panel_action(c.request, json{{"suggested_next_actions", json::array({c.dialog})}}, 0))
        << c.why;
  // A window that takes no keyboard is the non-input detector's: closed through the window
  // manager first.
  DesktopSituations s;
  const json refusing =
      modeler(json::array({dialog("Mesh options", 100, 100, 400, 200, {{"accepts_input", false}})}));
  const auto r =
      desktop_input_redirect("Make a cube", key("Return"), 1, s, kHome, [&](bool) { return refusing; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->call.tool, "computer_close_window");
  EXPECT_TRUE(r->message.starts_with("Desktop input redirected: a non-input app dialog is in front."))
      << r->message;
}

TEST(DesktopInputRedirects, TheReplyLevelRouteAsksTheDialogThenTheFileDialogThenThePanel) {
  const std::string request = "Make a castle model and export it as STL";
  const json refusing = dialog("Mesh options", 100, 100, 400, 200, {{"accepts_input", false}});
  const json file_dialog = dialog("Export STL", 100, 50, 800, 600);
  const json panel = dialog("Mesh options", 100, 100, 400, 200);
  const struct {
    const char* why;
    json dialogs;
    const char* tool;
    const char* reason_start;
  } cases[] = {
      {"a dialog that takes no keyboard comes first", json::array({refusing, panel}), "computer_close_window",
       "Non-input desktop dialog detected"},
      {"then a file dialog", json::array({file_dialog, panel}), "computer_click", "File dialog detected"},
      {"then a panel of a creation request", json::array({panel}), "computer_click",
       "compact app dialog/panel: trying the common lower-right"},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    const auto r = reply_panel_redirect(request, modeler(c.dialogs), s, kHome);
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ(r->call.tool, c.tool) << c.why;
    EXPECT_TRUE(r->message.starts_with(c.reason_start)) << c.why << ": " << r->message;
    EXPECT_EQ(r->kind, RedirectKind::dialog) << c.why;
  }
  // Nothing in front: the reply's calls go on.
  DesktopSituations s;
  EXPECT_FALSE(reply_panel_redirect(request, modeler(), s, kHome));
  // The route and the per-call check share the panel's count: the route takes the first position,
  // a later check on the same panel the second.
  const json front = modeler(json::array({panel}));
  ASSERT_EQ(reply_panel_redirect(request, front, s, kHome)->call.args, click(388, 280).args);
  const auto next = desktop_input_redirect(request, click(5, 5), 2, s, kHome, [&](bool) { return front; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->call.args, click(300, 280).args);
  EXPECT_EQ(panel_route_message("why"),
            "A visible desktop dialog/panel is in front, so the next action was redirected through the panel "
            "route: why");
}

TEST(DesktopInputRedirects, AKeyWithNothingToActOnIsReplacedAndOneWithAMenuOrDialogRuns) {
  const json open_menu = modeler(json::array(), json::array({row("ExportStl", "Export STL", 60, 80)}), true);
  const json modal = modeler(json::array({dialog("Warning", 100, 100, 400, 200)}));
  const json bare = modeler();
  const struct {
    const char* why;
    DesktopCall call;
    const json* evidence;
    bool redirected;
  } cases[] = {
      {"Escape with a trusted menu open", key("Escape"), &open_menu, false},
      {"Return with a dialog listed", key("Return"), &modal, false},
      {"Escape with nothing on screen", key("Escape"), &bare, true},
      {"alt+F4 written with blanks", key(" Alt + F4 "), &bare, true},
      {"a key that does something", key("ctrl+s"), &bare, false},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    // "Tidy" is no creation request: the Warning panel is not pressed.
    const auto r =
        desktop_input_redirect("Tidy the modeler", c.call, 1, s, kHome, [&](bool) { return *c.evidence; });
    ASSERT_EQ(r.has_value(), c.redirected) << c.why;
    if (!r) continue;
    EXPECT_TRUE(
        r->message.starts_with("Inert or menu-closing key redirected: no actionable modal or trusted menu"))
        << r->message;
    // The application is on screen: its own menu probe opens the menu.
    EXPECT_EQ(r->call.args, click(220, 31).args) << c.why;
    EXPECT_EQ(r->kind, RedirectKind::menu_probe);
  }
}

TEST(DesktopInputRedirects, AnEmptyKeyOrAClickWithoutAPointGetsThePlannersStep) {
  const json bare = modeler();
  const struct {
    DesktopCall call;
    const char* label;  // empty: runs as proposed
  } cases[] = {
      {key("   "), "Empty desktop key action redirected: "},
      {{"computer_click", {{"x", 10.5}}}, "Untargeted desktop click redirected: "},
      {{"computer_click", json::object()}, "Untargeted desktop click redirected: "},
      {{"computer_click", {{"x", 700}}}, ""},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    const auto r =
        desktop_input_redirect("Tidy the modeler", c.call, 1, s, kHome, [&](bool) { return bare; });
    ASSERT_EQ(r.has_value(), *c.label != '\0') << c.call.args.dump();
    if (r) {
      EXPECT_TRUE(r->message.starts_with(c.label)) << r->message;
    }
  }
}

TEST(DesktopInputRedirects, AMenuRowClickIsReplacedByTheRowThatServesTheRequest) {
  const json rows =
      json::array({row("ExportStl", "Export STL", 60, 80), row("CubePrimitive", "Cube primitive", 60, 120),
                   row("About", "About", 60, 160)});
  const json menu = modeler(json::array(), rows, true);
  const struct {
    const char* why;
    const char* request;
    DesktopCall call;
    bool fresh, placed;
    std::optional<DesktopCall> instead;
  } cases[] = {
      {"an export row before anything is placed, a cube row listed", "Make a cube model and export STL",
       click(70, 85), true, false, click(60, 120)},
      {"an unrelated row while the menu is fresh", "Export this drawing as STL", click(60, 160), true, false,
       click(60, 80)},
      {"an unrelated row in an open menu that is not fresh", "Export this drawing as STL", click(60, 160),
       false, false, click(60, 80)},
      {"the row that serves the request", "Export this drawing as STL", click(62, 82), true, false,
       std::nullopt},
      {"beside the menu while it is fresh", "Export this drawing as STL", click(900, 600), true, false,
       click(60, 80)},
      {"the placement row after content is placed", "Make a cube model and export STL", click(60, 120), true,
       true, click(60, 80)},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    s.creation.placed = c.placed;
    s.menu_rows_fresh_until = c.fresh ? 3 : 0;
    const auto r = desktop_input_redirect(c.request, c.call, 2, s, kHome, [&](bool) { return menu; });
    ASSERT_EQ(r.has_value(), c.instead.has_value()) << c.why;
    if (!r) continue;
    EXPECT_EQ(r->call.args, c.instead->args) << c.why;
    EXPECT_EQ(r->kind, RedirectKind::menu_row) << c.why;
  }
}

TEST(DesktopInputRedirects, AClickOnAStaleMenuReopensTheApplicationMenuFirst) {
  DesktopSituations s;
  // No rows: a click in the upper-left lane of the main window is a stale menu-row guess.
  const json bare = modeler();
  const auto lane = desktop_input_redirect("Export this drawing as STL", click(100, 200), 1, s, kHome,
                                           [&](bool) { return bare; });
  ASSERT_TRUE(lane);
  EXPECT_TRUE(lane->message.starts_with("Upper-left app/menu-lane click redirected: ")) << lane->message;
  EXPECT_EQ(lane->call.args, click(220, 31).args);
  EXPECT_FALSE(desktop_input_redirect("Export this drawing as STL", click(900, 600), 1, s, kHome, [&](bool) {
    return bare;
  })) << "a canvas click outside the lane runs";
  // Rows that no just-opened menu refreshed are probed again before they are trusted.
  const json rows_only = modeler(json::array(), json::array({row("About", "About", 900, 700)}));
  const auto reprobe = desktop_input_redirect("Export this drawing as STL", click(500, 500), 1, s, kHome,
                                              [&](bool) { return rows_only; });
  ASSERT_TRUE(reprobe);
  EXPECT_TRUE(
      reprobe->message.starts_with("Canvas/untargeted click redirected: menu-row coordinates are present"))
      << reprobe->message;
}

TEST(DesktopInputRedirects, TheMenuCountsAsFreshForFourIterationsAfterItWasOpened) {
  const json bare = modeler();
  const struct {
    const char* why;
    DesktopCall call;
    std::optional<RedirectKind> kind;
    bool succeeded;
    bool fresh;
  } cases[] = {
      {"the model's alt+f", key("Alt+F"), std::nullopt, true, true},
      {"the model's click on the menu probe's point", click(230, 40), std::nullopt, true, true},
      {"a menu-probe redirect", click(220, 31), RedirectKind::menu_probe, true, true},
      {"a failed menu-probe redirect", click(220, 31), RedirectKind::menu_probe, false, false},
      {"a dialog answer", click(220, 31), RedirectKind::dialog, true, false},
      {"a click elsewhere", click(700, 500), std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    DesktopSituations s;
    note_desktop_call_result(s, c.call, c.kind, false, c.succeeded, bare, 5);
    EXPECT_EQ(s.menu_rows_fresh_until, c.fresh ? 9u : 0u) << c.why;
  }
}

TEST(DesktopInputRedirects, TheRequestedApplicationIsOnScreenOnlyInAWindowOfItsOwn) {
  const auto window = [](const std::string& title, int64_t w, int64_t h) {
    return json{{"title", title}, {"class", "app App"}, {"geometry", geometry(10, 10, w, h)}};
  };
  const auto evidence = [](json primary, json overlay, json visible) {
    json app = {{"visible_menu_like_overlays", json::array()}};
    if (!primary.is_null()) app["primary_app_window"] = primary;
    if (!overlay.is_null()) app["visible_menu_like_overlays"].push_back({{"window", overlay}});
    return json{{"app_control_evidence", app}, {"visible_windows", visible}};
  };
  const json none;
  const struct {
    const char* why;
    json evidence;
    bool visible;
  } cases[] = {
      {"a large main window of the application", evidence(window("O'Modeler - scene", 900, 600), none, {}), true},
      {"a main window too small to act in, whatever else shows",
       evidence(window("O'Modeler - scene", 100, 30), window("O'Modeler menu", 200, 300),
                json::array({window("O'Modeler", 900, 600)})),
       false},
      {"the application's page in a browser", evidence(window("O'Modeler - Chromium", 900, 600), none, {}), false},
      {"the node's own window", evidence(window("Sivora", 900, 600), none, {}), false},
      {"a main window of another application", evidence(window("Text editor", 900, 600), none, {}), false},
      {"a small menu overlay of the application", evidence(none, window("O'Modeler", 80, 20), {}), true},
      {"a menu overlay of the node's own window", evidence(none, window("Sivora", 300, 200), {}), false},
      {"a large listed window of the application",
       evidence(none, none, json::array({window("Text editor", 900, 600), window("O'Modeler", 900, 600)})), true},
      {"a small listed window of the application",
       evidence(none, none, json::array({window("O'Modeler", 100, 30)})), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(requested_app_surface_visible("Export it as STL with O'Modeler", c.evidence), c.visible) << c.why;
}

TEST(DesktopInputRedirects, WithoutTheRequestedApplicationOnScreenTheProbeSurveysWhereItIsInstalled) {
  // The node's own chat window is never the requested application.
  json own = modeler();
  own["app_control_evidence"]["primary_app_window"]["title"] = "Sivora";
  own["app_control_evidence"]["primary_app_window"]["class"] = "sivora Sivora";
  const auto probe = app_menu_probe("Export it as STL with O'Modeler", own, false, false);
  EXPECT_EQ(probe.kind, RedirectKind::evidence);
  ASSERT_EQ(probe.call.tool, "bash");
  const std::string command = probe.call.args["command"];
  EXPECT_NE(command.find("SIVO_DESKTOP_NO_SURFACE_RECOVERY_PROBE"), std::string::npos);
  EXPECT_EQ(probe.call.args["timeout_sec"], 40);
  // A quote in a term leaves a valid shell command that prints the term as written.
  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-c", command};
  // Without programs on PATH the survey's sections come out empty at once; the script itself runs.
  spec.env = {{"HOME", std::string("/nonexistent")}, {"PATH", std::string("/nonexistent-bin")}};
  spec.time_limit = std::chrono::seconds(40);
  const auto ran = run_process(spec);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 0) << ran->err;
  EXPECT_NE(ran->out.find("Requested identity terms: o'modeler"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("Requested output extensions: stl"), std::string::npos) << ran->out;
  EXPECT_NE(ran->out.find("Recovery contract:"), std::string::npos) << ran->out;
  // On screen, the trusted rows answer first; without a probe point the File menu does.
  const json menu = modeler(json::array(), json::array({row("ExportStl", "Export STL", 60, 80)}), true);
  EXPECT_EQ(app_menu_probe("Export it as STL", menu, true, false).call.args, click(60, 80).args);
  json no_probe = modeler();
  no_probe["app_control_evidence"]["app_menu_probe_actions"] = json::array();
  EXPECT_EQ(app_menu_probe("Export it as STL", no_probe, false, false).kind, RedirectKind::file_menu);
}

}  // namespace
}  // namespace sivo::operator_::execute
