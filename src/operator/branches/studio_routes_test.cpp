#include "operator/branches/studio_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(StudioRoutes, ClipLengthReadsTheFirstNumberBeforeASecondsWord) {
  struct Case {
    const char* task;
    double seconds;
    long whole;
  };
  const Case cases[] = {
      {"a 3 second video of rain", 3, 3},
      {"a 30 second video of the sea", 10, 10},
      {"a half-second clip of a spark", 5, 5},
      {"two seconds of waves", 2, 2},
      // The decimal point is read as one, not as a word break giving "5 second".
      {"a 2.5 second clip of a candle", 2.5, 3},
      {"a 2.5-second clip", 2.5, 3},
      {"Make a 0.2 sec clip", 1, 1},
      {"clip ends. 4 secs later", 4, 4},
      {"a clip of a dog", 5, 5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(requested_video_seconds(c.task), c.seconds) << c.task;
    const json args = studio_tool_call(Studio::video_studio, c.task, {}, "video", {}).args;
    EXPECT_DOUBLE_EQ(args["seconds"].get<double>(), c.seconds) << c.task;
    EXPECT_EQ(args["duration_seconds"].get<long>(), c.whole) << c.task;
  }
}

TEST(StudioRoutes, PromptsLoseTheirLeadInAndEdgePunctuation) {
  EXPECT_EQ(studio_prompt("Generate an image of a red car at sunset", Studio::image_studio), "a red car at sunset");
  EXPECT_EQ(studio_prompt("please create a short video clip of \"a cat on a roof\".", Studio::video_studio),
            "a cat on a roof");
  // An image lead-in is not cut from a clip request, nor a video one from a picture request.
  EXPECT_EQ(studio_prompt("make a video of waves", Studio::image_studio), "make a video of waves");
  EXPECT_EQ(studio_prompt("make an image of  ...", Studio::image_studio), "make an image of  ...");
}

TEST(StudioRoutes, ImageSizeAndOutputsFollowTheRequest) {
  struct Case {
    const char* task;
    int width, height;
  };
  const Case cases[] = {{"make me a logo for a coffee shop", 1024, 1024},
                        {"an avatar for my profile", 1024, 1024},
                        {"a portrait of an old sailor", 768, 1024},
                        {"generate an image of a red car at sunset", 1024, 768}};
  for (const Case& c : cases) {
    const StudioCall call = studio_tool_call(Studio::image_studio, c.task, {}, "image", {});
    EXPECT_EQ(call.tool, "generate_image");
    EXPECT_EQ(call.args["width"], c.width) << c.task;
    EXPECT_EQ(call.args["height"], c.height) << c.task;
    EXPECT_EQ(call.args["quality_tier"], "standard");
    EXPECT_FALSE(call.args.contains("output_path"));
  }
  const std::vector<std::string> named = {"notes.txt", "out.mov", "Shot.PNG"};
  EXPECT_EQ(studio_tool_call(Studio::image_studio, "x", named, "image", {}).args["output_path"], "Shot.PNG");
  EXPECT_EQ(studio_tool_call(Studio::video_studio, "x", named, "video", {}).args["output_path"], "out.mov");
  EXPECT_FALSE(studio_tool_call(Studio::video_studio, "x", {"out.png"}, "video", {}).args.contains("output_path"));
}

TEST(StudioRoutes, ThreeDStudiosGetTheirCommandPlans) {
  const StudioCall room = studio_tool_call(Studio::world_lab, "build a room with a table and two chairs in the world lab",
                                           {}, "three_d_model", {});
  EXPECT_EQ(room.tool, "drive_studio_app");
  EXPECT_EQ(room.args["app"], "world-lab");
  int tables = 0, chairs = 0;
  for (const json& c : room.args["commands"]) {
    if (c.value("action", "") != "addFurniture") continue;
    tables += c.value("kind", "") == "table";
    chairs += c.value("kind", "") == "chair";
  }
  EXPECT_EQ(tables, 1);
  EXPECT_EQ(chairs, 2);
  const StudioCall holder = studio_tool_call(Studio::three_d_studio, "a 3d printable pen holder", {}, "three_d_model", {});
  EXPECT_EQ(holder.args["app"], "3d-studio");
  EXPECT_EQ(holder.args["export"], "stl");
}

TEST(StudioRoutes, TheReadsAnswerNamesOneStudioOrNone) {
  EXPECT_EQ(parse_studio_answer("{\"deliverable\": \"world_scene\"}"), Studio::world_lab);
  EXPECT_EQ(parse_studio_answer("sure: {\"deliverable\":\" 3d_object \"} done"), Studio::three_d_studio);
  EXPECT_EQ(parse_studio_answer("{\"deliverable\":\"image\"}"), Studio::image_studio);
  EXPECT_EQ(parse_studio_answer("{\"deliverable\":\"video\"}"), Studio::video_studio);
  for (const char* other : {"{\"deliverable\":\"none\"}", "{\"deliverable\":\"page\"}", "{\"kind\":\"image\"}",
                            "{\"deliverable\":3}", "image", "{not json}", ""})
    EXPECT_FALSE(parse_studio_answer(other)) << other;
  const json messages = studio_read_messages("draw a fox");
  EXPECT_EQ(messages[1]["content"], "The task is:\ndraw a fox");
}

TEST(StudioRoutes, A3DStudioCountsOnlyAScreenshotAndAModelOfTheWantedKind) {
  sivo::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir.path() / name, std::ios::binary) << body;
    return (dir.path() / name).string();
  };
  const std::string small_shot = write("small.png", std::string(1024, 'p'));
  const std::string shot = write("shot.png", std::string(1025, 'p'));
  const std::string gltf = write("room.gltf", "  {\"asset\": {\"version\": \"2.0\"}}");
  const std::string not_gltf = write("fake.gltf", "asset");
  const std::string bad_stl = write("holder.stl", "solid nothing");

  EXPECT_TRUE(studio_3d_files_verified({shot, gltf}, "a room"));
  EXPECT_FALSE(studio_3d_files_verified({small_shot, gltf}, "a room")) << "1,024 bytes is too small";
  EXPECT_FALSE(studio_3d_files_verified({shot, not_gltf}, "a room"));
  EXPECT_FALSE(studio_3d_files_verified({gltf}, "a room"));
  // A printable model must be a valid STL; a glTF alone does not count.
  EXPECT_FALSE(studio_3d_files_verified({shot, gltf}, "a 3d printable pen holder"));
  EXPECT_FALSE(studio_3d_files_verified({shot, bad_stl}, "a 3d printable pen holder"));
}

}  // namespace
}  // namespace sivo::operator_
