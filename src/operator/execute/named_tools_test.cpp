// The readings of a request that names an application: its words, whether a phrase names one at
// all, a quality level that is not one, the candidate paths of evidence, and the files that carry
// a requested extension.
#include "operator/execute/named_tools.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_::execute {
namespace {

TEST(NamedTools, TheWordsOfTheNamedTool) {
  EXPECT_EQ(named_tool_words("Convert the logo with Inkscape and export a PDF"),
            (std::vector<std::string>{"inkscape", "pdf"}));
  EXPECT_EQ(named_tool_words("open it in Blender 4"), std::vector<std::string>{"blender"})
      << "one character is no word";
  EXPECT_EQ(named_tool_words("render it using FreeCAD 0.21"), std::vector<std::string>{"freecad"})
      << "the phrase ends at the full stop";
  EXPECT_EQ(named_tool_words("draw it in Design Studio"), (std::vector<std::string>{"design", "studio"}))
      << "generic words alone are kept";
  EXPECT_TRUE(named_tool_words("convert the logo to a pdf").empty());
  EXPECT_TRUE(named_tool_words("save it in /srv/Out Logo").empty()) << "a path is no tool";
  EXPECT_TRUE(named_tool_words("a landing page with Animated cards").empty()) << "a page feature is no tool";
}

TEST(NamedTools, WhetherARequestNamesAnApplication) {
  const testing::Row<const char*, bool> cases[] = {
      {"open Blender and add a cube", true}, {"open the file and fix it", false},
      {"use GIMP to crop the photo", true},  {"use NPM to install it", false},
      {"open ./build/index.html", false},    {"make the scene look cinematic like Unreal Engine 5", false},
      {"edit the photo in Krita 5", true},
  };
  testing::expect_rows(cases, [](const char* request) { return request_names_application(request); });
  EXPECT_TRUE(request_engine_quality("a next-gen look like UE5"));
  EXPECT_FALSE(request_engine_quality("high quality pdf"));
}

TEST(NamedTools, CandidatePathsOfTheEvidence) {
  const std::string evidence =
      "== /home/u/Downloads/Inkscape-1.3.AppImage ==\n"
      "size\t/opt/inkscape/bin/inkscape\n"
      "/usr/bin/gimp\n"
      "see '/tmp/inkscape-setup.zip', and /home/u/notes.txt\n";
  const std::string block = named_tool_candidate_paths("convert it with Inkscape", evidence);
  EXPECT_TRUE(
      block.starts_with("Named-tool candidate paths detected from current evidence:\n- "
                        "/home/u/Downloads/Inkscape-1.3.AppImage\n- /opt/inkscape/bin/inkscape\n- "
                        "/tmp/inkscape-setup.zip\n\nUse these requested-tool candidates"))
      << block;
  EXPECT_EQ(named_tool_candidate_paths("convert it to svg", evidence), "");
}

TEST(NamedTools, ACallOfAnotherProductThanTheNamedOneIsAdjacent) {
  using nlohmann::json;
  const std::string inkscape = "Convert the logo with Inkscape and export a PDF";
  const std::string krita = "Paint the banner in Krita";
  struct Case {
    const char* what;
    std::string request;
    std::string tool;
    json args;
    bool adjacent;
  };
  const std::vector<Case> cases = {
      {"an install through a system command",
       inkscape,
       "bash",
       {{"command", "sudo apt-get install -y gimp"}},
       false},
      {"a program after &&", inkscape, "bash", {{"command", "cd /tmp && gimp file.svg"}}, true},
      {"the named tool itself",
       inkscape,
       "bash",
       {{"command", "inkscape --export-type=pdf logo.svg"}},
       false},
      {"a program the request mentions",
       "Convert the logo with Inkscape, not gimp",
       "bash",
       {{"command", "cd /tmp && gimp file.svg"}},
       false},
      {"which asks for another", inkscape, "bash", {{"command", "which gimp"}}, true},
      {"an installer named by path",
       inkscape,
       "bash",
       {{"command", "ls ~/Downloads/Scribus-1.6.AppImage"}},
       true},
      {"another product in a call's arguments", krita, "open_studio_app", {{"app", "Photoshop"}}, true},
      {"that product named by the request",
       "Paint the banner in Krita or Photoshop",
       "open_studio_app",
       {{"app", "Photoshop"}},
       false},
      // A value of the arguments is a word of its own, so a request naming it anywhere lets it pass.
      {"a product the request names outside the tool phrase",
       "Paint the banner in Krita; the Photoshop look is fine",
       "open_studio_app",
       {{"app", "Photoshop"}},
       false},
      {"the desktop input tools are not read", krita, "computer_type", {{"text", "Photoshop"}}, false},
      {"no named tool", "make the banner", "bash", {{"command", "gimp banner.xcf"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(adjacent_product_calls(c.request, {{c.tool, c.args}}), c.adjacent) << c.what;
}

}  // namespace
}  // namespace sivo::operator_::execute
