#include "desktop/resource_evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/child_process.h"
#include "core/env.h"
#include "core/testing/temp_dir.h"
#include "desktop/app_control_evidence.h"

namespace sivo::desktop {
namespace {

using nlohmann::json;
using sivo::testing::TempDir;

// An installed application's folder: a menu bar, command labels, a toolbar and a translator.
void write_modeler(const TempDir& dir, const std::string& last_menu_item) {
  dir.write("shapemaker/ui/menubar.xml",
            "<Menu>\n <MenuItem Id=\"NewDocumentCommand\"/>\n <MenuItem Id=\"OpenDocumentCommand\"/>\n"
            " <MenuItem Id=\"SaveDocumentCommand\"/>\n <MenuItem Id=\"ImportMeshCommand\"/>\n"
            " <MenuItem Id=\"ExportMeshCommand\"/>\n <MenuItem Id=\"" +
                last_menu_item + "\"/>\n</Menu>\n");
  dir.write("shapemaker/ui/commands.xml",
            "<Commands><CommandDefinition Id=\"ExportMeshCommand\" _LCLZText=\"Export as STL &amp; OBJ\"/>"
            "<CommandDefinition Id=\"BoxPrimitiveCommand\" _LCLZText=\"Box primitive\"/></Commands>\n");
  dir.write("shapemaker/ui/toolbars.xml",
            "<Toolbar><Button Id=\"BoxPrimitiveCommand\"/><Button Id=\"SphereCmd\" Text=\"Sphere\"/>"
            "<Button Id=\"ZoomCmd\"/><Button Id=\"CloseCmd\"/></Toolbar>\n");
  dir.write("shapemaker/translators.xml",
            "<Translator FileFilterExt=\"*.stl;*.OBJ\" SupportExport=\"1\"/>\n");
  // Its command library: a documented text command, two compiled ones (one in UTF-16) and a
  // subject area of its own.
  std::string library(64, '\0');
  library += std::string(
      "Document\0Text commands that work on documents\0Create\0<name> creates a new document\0", 83);
  library += std::string("TextCmdAssetExport\0TextCommandSubjectAreaSketch\0TextCmdSketchAddLine\0", 69);
  for (const char c : std::string("TextCmdBodyCreateBox")) library += std::string{c, '\0'};
  library += std::string(5000, '\0');
  dir.write("shapemaker/bin/nucommands.dll", library);
}

std::vector<std::string> ids(const json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("id", item.value("ext", std::string())));
  return out;
}

TEST(ResourceEvidence, TheApplicationsFilesNameItsCommandsAndTheAnswerIsKeptFifteenMinutes) {
  TempDir dir;
  write_modeler(dir, "QuitCmd");
  std::filesystem::create_directories(dir.path() / "tmp");
  // The application runs from its own folder, with a password on its command line.
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 60; :", "shapemaker", "--password=hunter2"};
  spec.working_dir = dir.path() / "shapemaker";
  auto app = ChildProcess::spawn(spec);
  ASSERT_TRUE(app) << app.error().message;
  const MapEnv env{{"PATH", "/usr/bin:/bin"}};
  ManualClock clock;
  DesktopControl desktop{
      DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path() / "tmp"}, env,
      clock};
  DesktopWindow window{.id = "0x10", .title = "Untitled - Shapemaker", .klass = "shapemaker Shapemaker"};

  const auto first = resource_evidence_for_window(desktop, window, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["identity_tokens"], json::array({"shapemaker"})) << first->dump();
  // Its folder (where it runs) is an application root; so is the folder of the shell's own path.
  const json roots = (*first)["app_roots"];
  EXPECT_NE(std::ranges::find(roots, json(std::filesystem::canonical(dir.path() / "shapemaker").string())),
            roots.end())
      << roots.dump();
  // The common roles (new, open, save, import, export, quit) stand for the menu; a label of its
  // command definition, else the id as words.
  EXPECT_EQ(ids((*first)["menu_command_sequence"]),
            (std::vector<std::string>{"NewDocumentCommand", "OpenDocumentCommand", "SaveDocumentCommand",
                                      "ImportMeshCommand", "ExportMeshCommand", "QuitCmd"}));
  EXPECT_EQ((*first)["menu_command_sequence"][4]["label"], "Export as STL & OBJ");
  EXPECT_EQ((*first)["menu_command_sequence"][0]["label"], "New Document");
  // Creation controls: the box before the sphere; zooming and closing are none.
  EXPECT_EQ(ids((*first)["creation_controls"]),
            (std::vector<std::string>{"BoxPrimitiveCommand", "SphereCmd"}));
  EXPECT_EQ(ids((*first)["translator_formats"]), (std::vector<std::string>{"stl", "obj"}));
  EXPECT_EQ((*first)["translator_formats"][0]["supports_export"], true);
  std::vector<std::string> routes;
  for (const auto& route : (*first)["text_command_routes"]) routes.push_back(route["route"]);
  EXPECT_EQ(routes,
            (std::vector<std::string>{"Asset.Export", "Document.Create", "Body.CreateBox", "Sketch.AddLine"}))
      << (*first)["text_command_routes"].dump();
  EXPECT_EQ((*first)["text_command_routes"][1]["syntax"], "<name> creates a new document");
  EXPECT_EQ((*first)["text_command_routes"][2]["label"], "Create Box");
  // The command line's password is not kept.
  EXPECT_EQ(first->dump().find("hunter2"), std::string::npos) << first->dump();
  EXPECT_EQ(menu_command_labels(*first)[4].label, "Export as STL & OBJ");

  const auto cache = resource_evidence_cache_path(dir.path() / "tmp", window.title, window.klass);
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto written = std::chrono::file_clock::to_sys(std::filesystem::last_write_time(cache));

  // Changed files are read again only once the kept answer is older than 900 s.
  write_modeler(dir, "ExitCmd");
  clock.set_system_now(std::chrono::time_point_cast<std::chrono::system_clock::duration>(written) +
                       std::chrono::seconds(899));
  EXPECT_EQ((*resource_evidence_for_window(desktop, window, clock))["menu_command_sequence"][5]["id"],
            "QuitCmd");
  clock.set_system_now(std::chrono::time_point_cast<std::chrono::system_clock::duration>(written) +
                       std::chrono::seconds(901));
  EXPECT_EQ((*resource_evidence_for_window(desktop, window, clock))["menu_command_sequence"][5]["id"],
            "ExitCmd");

  // An application whose process is not found has no roots and nothing listed.
  const DesktopWindow other{.id = "0x11", .title = "Qqzzyy", .klass = "zzqqxx Zzqqxx"};
  const auto none = resource_evidence_for_window(desktop, other, clock);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["app_roots"].empty()) << none->dump();
  EXPECT_TRUE((*none)["menu_command_sequence"].empty());
  app.value()->kill_and_wait();
}

// A Windows application under Wine: its program folder found through the process's WINEPREFIX,
// a plug-in folder through a Z: path on its command line; its parts bin, automation panel and
// script notes read from there; and a menu of more creation controls than are ranked.
TEST(ResourceEvidence, AWineApplicationsFoldersPartsAndPanelsAreFoundThroughItsProcess) {
  TempDir dir;
  const std::string program = "wine/drive_c/Program Files/Gearworks Studio/";
  dir.write(
      program + "PartsBin/partsbindata.xml",
      "<PartsBin><ItemCategory name=\"Gears\"/><Item name=\"Spur gear\" path=\"PartsBin/gears/spur.step\"/>"
      "<Item name=\"spur GEAR\" path=\"partsbin/gears/SPUR.step\"/></PartsBin>\n");
  dir.write(program + "PartsBin/gears/spur.step", "solid\n");
  dir.write(program + "ui/layout.xml",
            "<Layout><Area Contents=\"TextCommands\" Visible=\"false\" Placement=\"bottom\"/>"
            "<Area Contents=\"Canvas\" Visible=\"true\"/></Layout>\n");
  dir.write(program + "scripts/automation_notes.txt",
            "About these files\nRun a Python script from the Scripts panel\n");
  std::string spheres = "<Menu>";
  for (int i = 0; i < 32; ++i) spheres += "<MenuItem Id=\"Sphere" + std::to_string(i) + "Cmd\"/>";
  dir.write(program + "ui/a_menu.xml", spheres + "</Menu>\n");
  // The 33rd control found, which would rank first were it counted.
  dir.write(program + "ui/b_toolbar.xml", "<Toolbar><Button Id=\"BoxPrimitiveCommand\"/></Toolbar>\n");
  dir.write("gearworks-plugins/loader.txt", "load gears\n");
  std::filesystem::create_directories(dir.path() / "tmp");
  std::string z_path = "Z:" + (dir.path() / "gearworks-plugins" / "loader.txt").string();
  std::ranges::replace(z_path, '/', '\\');
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 60; :", "gearworks", z_path};
  spec.working_dir = dir.path();
  spec.env["WINEPREFIX"] = (dir.path() / "wine").string();
  auto app = ChildProcess::spawn(spec);
  ASSERT_TRUE(app) << app.error().message;
  const MapEnv env{{"PATH", "/usr/bin:/bin"}};
  ManualClock clock;
  DesktopControl desktop{
      DesktopSettings{.x11_socket_dir = dir.path() / "no-displays", .temp_root = dir.path() / "tmp"}, env,
      clock};
  const auto evidence = resource_evidence_for_window(
      desktop, DesktopWindow{.id = "0x10", .title = "Gearworks", .klass = "gearworks.exe"}, clock);
  app.value()->kill_and_wait();
  ASSERT_TRUE(evidence);
  const json& e = *evidence;
  // The folders as the application names them (a prefix and a command line are not resolved).
  const std::string root = (dir.path() / "wine/drive_c/Program Files/Gearworks Studio").string();
  const auto has = [](const json& list, const json& item) {
    return std::ranges::find(list, item) != list.end();
  };
  EXPECT_TRUE(has(e["app_roots"], root)) << e["app_roots"].dump();
  EXPECT_TRUE(has(e["app_roots"], (dir.path() / "gearworks-plugins").string())) << e["app_roots"].dump();
  EXPECT_TRUE(std::ranges::any_of(e["processes"], [&](const json& p) {
    return p["wineprefix"] == (dir.path() / "wine").string();
  })) << e["processes"].dump();
  const struct {
    const char* key;
    json item;
  } found[] = {
      {"native_asset_items",
       {{"name", "Spur gear"},
        {"category", "Gears"},
        {"path", root + "/PartsBin/gears/spur.step"},
        {"source", root + "/PartsBin/partsbindata.xml"}}},
      {"automation_surfaces",
       {{"contents", "TextCommands"},
        {"visible", "false"},
        {"placement", "bottom"},
        {"source", root + "/ui/layout.xml"}}},
      {"automation_clues",
       {{"resource", root + "/scripts/automation_notes.txt"},
        {"line", "Run a Python script from the Scripts panel"}}},
  };
  for (const auto& f : found) EXPECT_TRUE(has(e[f.key], f.item)) << f.key << ": " << e[f.key].dump();
  // The same item named again in other letters is one item; a panel that is no automation surface
  // is none.
  EXPECT_EQ(e["native_asset_items"].size(), 1u) << e["native_asset_items"].dump();
  EXPECT_EQ(e["automation_surfaces"].size(), 1u) << e["automation_surfaces"].dump();
  // The first 32 creation controls found are ranked and listed; the 33rd is not among them.
  ASSERT_EQ(e["creation_controls"].size(), 24u);
  for (const auto& control : e["creation_controls"])
    EXPECT_TRUE(control["id"].get<std::string>().starts_with("Sphere")) << control.dump();
}

TEST(ResourceEvidence, NoPrivateRootOrNoPythonMeansNoResourceEvidence) {
  TempDir dir;
  ManualClock clock;
  const DesktopWindow window{.id = "0x10", .title = "Modeler", .klass = "modeler Modeler"};
  const MapEnv no_python{{"PATH", (dir.path() / "empty-bin").string()}};
  DesktopControl without_python{DesktopSettings{.x11_socket_dir = dir.path(), .temp_root = dir.path()},
                                no_python, clock};
  EXPECT_FALSE(resource_evidence_for_window(without_python, window, clock));
  const MapEnv env{{"PATH", "/usr/bin:/bin"}};
  DesktopControl without_root{DesktopSettings{.x11_socket_dir = dir.path()}, env, clock};
  EXPECT_FALSE(resource_evidence_for_window(without_root, window, clock));
}

}  // namespace
}  // namespace sivo::desktop
