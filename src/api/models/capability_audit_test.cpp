// The capability audit over fixture folders (PATH entries, runtime folders, media model folders)
// and the support profile's sorting of task texts.
#include "api/models/capability_audit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;
using sivo::testing::TempDir;

// A fixture tree: `bin` for PATH, `runtime` as the one runtime folder, `media` as the one media
// model folder, no fallback interpreters.
struct AuditTree {
  TempDir dir;
  CapabilityProbePlaces places;
  MapEnv env;
  AuditTree() {
    places.runtime_folders = {dir.path() / "runtime"};
    places.media_model_folders = {dir.path() / "media"};
    places.python_fallbacks = {dir.path() / "fallback" / "python3"};
    env.set("PATH", "/nonexistent-dir::" + (dir.path() / "bin").string());
  }
  void add(const std::string& relative) { dir.write(relative, "x"); }
  json audit() const { return build_capability_audit(probe_capabilities(env, places)); }
};

TEST(CapabilityAudit, FindingsFromTheFileSystem) {
  AuditTree tree;
  const json empty = tree.audit();
  EXPECT_EQ(empty["gaps"].size(), 4u) << empty.dump();
  EXPECT_EQ(empty["overall"]["full_creative_stack_ready"], false);
  EXPECT_EQ(empty["phone"]["recommended_media_mode"], "pair_to_desktop_or_remote_gpu");
  EXPECT_EQ(empty["capabilities"]["documents"]["docx_preview_ready"], false);
  EXPECT_EQ(empty["version"], 1);

  // A folder named python3 on PATH is no interpreter; pandoc as a file is.
  std::filesystem::create_directories(tree.dir.path() / "bin" / "python3");
  tree.add("bin/pandoc");
  const json pandoc_only = tree.audit();
  EXPECT_EQ(pandoc_only["capabilities"]["documents"]["docx_preview_ready"], true);
  EXPECT_EQ(pandoc_only["capabilities"]["documents"]["xlsx_preview_ready"], false);
  EXPECT_EQ(pandoc_only["capabilities"]["documents"]["rarerorid_bootstrap_ready"], false);

  // The image runtime without a model: present, but not ready, and the image gap stays.
  tree.add("runtime/sd-cli");
  const json runtime_only = tree.audit();
  EXPECT_EQ(runtime_only["capabilities"]["image"]["bundled_runtime_present"], true);
  EXPECT_EQ(runtime_only["capabilities"]["image"]["out_of_box_ready"], false);
  EXPECT_EQ(runtime_only["gaps"][0], "Local image generation is not fully bundled on this install yet.");

  // Every runtime and an image model by family name in the media folder, but no Python: the
  // phone's stack is whole while the overall flags stay false.
  tree.add("media/Juggernaut-XL-v9.SafeTensors");
  tree.add("runtime/wan-server");
  tree.add("runtime/tts-server");
  tree.add("runtime/3d-server");
  const json no_python = tree.audit();
  EXPECT_EQ(no_python["capabilities"]["image"]["bundled_model_present"], true);
  EXPECT_EQ(no_python["gaps"], json::array());
  EXPECT_EQ(no_python["phone"]["full_local_creator_stack_ready"], true);
  EXPECT_EQ(no_python["phone"]["recommended_media_mode"], "local");
  EXPECT_EQ(no_python["overall"]["can_make_everything_requested_out_of_box"], false);
  EXPECT_EQ(no_python["overall"]["full_creative_stack_ready"], false);

  // The fallback interpreter completes the stack.
  tree.add("fallback/python3");
  const json all = tree.audit();
  EXPECT_EQ(all["overall"]["can_make_everything_requested_out_of_box"], true);
  EXPECT_EQ(all["overall"]["full_creative_stack_ready"], true);
  EXPECT_EQ(all["capabilities"]["documents"]["rarerorid_bootstrap_ready"], true);
}

TEST(CapabilityAudit, ImageModelFilesByNameAndFamily) {
  struct Case {
    const char* file;
    bool image_model;
  };
  const Case cases[] = {
      {"runtime/flux-schnell.gguf", true},         // a named model in a runtime folder
      {"runtime/models/image-model.gguf", false},  // runtime subfolders count only when listed
      {"media/dreamshaper_8.CKPT", true},
      {"media/sdxl.bin", true},
      {"media/sdxl.txt", false},           // not a weight file
      {"media/wan2.1-video.gguf", false},  // a video family
      {"media/.gguf", false},
      {"media/sub/flux-dev.gguf", false},  // subfolders are not entered
  };
  for (const auto& c : cases) {
    AuditTree tree;
    tree.add(c.file);
    EXPECT_EQ(tree.audit()["capabilities"]["image"]["bundled_model_present"], c.image_model) << c.file;
  }
  // A folder with a weight file's name is no model file.
  AuditTree tree;
  std::filesystem::create_directories(tree.dir.path() / "media" / "sdxl.gguf");
  EXPECT_EQ(tree.audit()["capabilities"]["image"]["bundled_model_present"], false);
}

TEST(CapabilityAudit, RuntimeFoldersOfTheProgram) {
  lanes::FolderContext ctx;
  ctx.executable = "/opt/sivo/bin/sivora";
  ctx.current_dir = "/work/app";
  const auto folders = capability_runtime_folders(ctx);
  const std::vector<std::filesystem::path> expected = {"/opt/sivo/bin",
                                                       "/opt/sivo/bin/binaries",
                                                       "/opt/sivo/bin/assets/binaries",
                                                       "/opt/sivo/bin/models",
                                                       "/work/app",
                                                       "/work/app/binaries",
                                                       "/work/app/assets/binaries",
                                                       "/work/app/models",
                                                       "/work/app/server/ui",
                                                       "/work/app/server/ui/binaries",
                                                       "/work/app/server/ui/assets/binaries",
                                                       "/work/app/server/ui/models",
                                                       "/work/app/build/dev",
                                                       "/work/app/build/dev/binaries",
                                                       "/work/app/build/dev/assets/binaries",
                                                       "/work/app/build/dev/models"};
  EXPECT_EQ(folders, expected);
}

TEST(SupportProfile, DomainsByKeyword) {
  const json audit = build_capability_audit({});
  struct Case {
    const char* task;
    const char* domain;
    const char* surface;
    json specialists;
    json parallel;
    json kind;  // null: no rarerorid_kind
  };
  const Case cases[] = {
      {"Open the settings", "computer", "operator", {"operator"}, json::array(), nullptr},
      {"find the controls", "computer", "operator", {"operator"}, json::array(), nullptr},
      {"find a cheap flight", "research", "operator", {"researcher"}, {"researcher"}, nullptr},
      {"LOOK UP the SOURCES", "research", "operator", {"researcher"}, {"researcher"}, nullptr},
      {"draft a briefing as docx", "documents", "rarerorid", {"writer"}, {"writer"}, "document"},
      {"render a 3d model of a chair", "media", "rarerorid", {"designer"}, {"designer"}, nullptr},
      {"make an app icon",
       "build",
       "rarerorid",
       json::array({"coder", "designer"}),
       {"designer"},
       "full_stack"},
      {"Write a happy story",
       "build",
       "rarerorid",
       json::array({"coder", "designer"}),
       {"designer"},
       "full_stack"},
      {"opening hours", "general", "chat", {"assistant"}, json::array(), nullptr},  // "open" without its
                                                                                    // blank
      {"", "general", "chat", {"assistant"}, json::array(), nullptr},
  };
  for (const auto& c : cases) {
    const json p = support_profile(c.task, audit);
    EXPECT_EQ(p["domain"], c.domain) << c.task;
    EXPECT_EQ(p["primary_surface"], c.surface) << c.task;
    EXPECT_EQ(p["specialists"], c.specialists.is_array() ? c.specialists : json::array({c.specialists}))
        << c.task;
    EXPECT_EQ(p["parallel_specialists"], c.parallel.is_array() ? c.parallel : json::array({c.parallel}))
        << c.task;
    EXPECT_EQ(p.contains("rarerorid_kind"), !c.kind.is_null()) << c.task;
    if (!c.kind.is_null()) {
      EXPECT_EQ(p["rarerorid_kind"], c.kind) << c.task;
    }
    EXPECT_EQ(p["bounded_flow_boost_ready"], true);
    EXPECT_EQ(p["open_ended_parity_ready"], false);
  }
  // The small-model flags come from the audit, with their defaults when missing or not booleans.
  const json flipped = support_profile(
      "x",
      json{{"tiny_model_support", {{"bounded_flow_boost_ready", false}, {"open_ended_parity_ready", true}}}});
  EXPECT_EQ(flipped["bounded_flow_boost_ready"], false);
  EXPECT_EQ(flipped["open_ended_parity_ready"], true);
  const json odd = support_profile("x", json{{"tiny_model_support", {{"bounded_flow_boost_ready", "yes"}}}});
  EXPECT_EQ(odd["bounded_flow_boost_ready"], true);
  EXPECT_EQ(odd["open_ended_parity_ready"], false);
}

}  // namespace
}  // namespace sivo::api::models
