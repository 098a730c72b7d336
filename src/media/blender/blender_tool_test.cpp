#include "media/blender/blender_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "media/blender/blender_outputs.h"
#include "sandbox/sandbox.h"
#include "sandbox/testing/sandbox_probe.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_program(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

TEST(BlenderArguments, TimeLimitsClampAndFallBack) {
  const std::pair<json, int64_t> cases[] = {
      {json::object(), 600},
      {{{"timeout_seconds", 0}}, 10},
      {{{"timeout_seconds", 5}}, 10},
      {{{"timeout_seconds", -3}}, 10},
      {{{"timeout_seconds", 42}}, 42},
      {{{"timeout_seconds", 99999}}, 3600},
      {{{"timeout_seconds", "ninety"}}, 600},
      {{{"timeout_seconds", 12.5}}, 600},
  };
  for (const auto& [args, seconds] : cases) EXPECT_EQ(blender_time_limit(args).count(), seconds) << args;
}

TEST(BlenderArguments, JobNamesAndPruningKeepTheNewestFive) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767100000123));
  EXPECT_EQ(blender_job_id(at, 12345678, 7), "1767100000123-345678-0007");
  EXPECT_EQ(blender_job_id(at, 42, 12), "1767100000123-000042-0012");

  sivo::testing::TempDir dir;
  for (const char* name : {"1000-000001-0003", "1000-000001-0001", "1000-000001-0006", "1000-000001-0002",
                           "1000-000001-0005", "1000-000001-0004", "1000-000001-0000"})
    fs::create_directories(dir.path() / name / "stage");
  prune_blender_jobs(dir.path(), 5);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"1000-000001-0002", "1000-000001-0003", "1000-000001-0004",
                                            "1000-000001-0005", "1000-000001-0006"}));
}

TEST(BlenderArguments, TheBuildScriptCarriesItsConfigurationAsBase64AndTheModelScriptBetweenMarkers) {
  const json config = {{"save_blend", "/w/a'''b\"\\.blend"},
                       {"export", nullptr},
                       {"render", nullptr},
                       {"keep_startup_scene", false}};
  const std::string script = blender_build_script(config, "bpy.ops.mesh.primitive_cube_add()");
  EXPECT_EQ(script.find("a'''b"), std::string::npos) << "the path must not appear as Python text";
  const size_t begin =
      script.find("# ---- what Sivo asked for ----\nbpy.ops.mesh.primitive_cube_add()\n# ---- end ----");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_LT(script.find("read_factory_settings(use_empty=True)"), begin);
  EXPECT_LT(script.find("def sivo_scene_report"), begin);
  EXPECT_GT(script.find("def sivo_render"), begin);
  EXPECT_GT(script.rfind("sivo_emit_report()"), script.find("def sivo_render"));
  // The configuration decodes to what was asked for, whatever it contains.
  const auto line_at = script.find("SIVO_CONFIG = json.loads(base64.b64decode(\"");
  ASSERT_NE(line_at, std::string::npos);
  const size_t from = line_at + std::string("SIVO_CONFIG = json.loads(base64.b64decode(\"").size();
  const std::string encoded = script.substr(from, script.find('"', from) - from);
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c", "import base64,json,sys; print(json.loads(base64.b64decode(sys.argv[1]))['save_blend'])",
               encoded};
  const auto decoded = run_process(spec);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->out, "/w/a'''b\"\\.blend\n");
  const std::string measure = blender_measure_script();
  EXPECT_NE(measure.find("def sivo_scene_report"), std::string::npos);
  EXPECT_EQ(measure.find("def sivo_render"), std::string::npos);
  EXPECT_TRUE(measure.ends_with("sivo_emit_report()\n"));
}

TEST(BlenderOutcomes, EachOutcomeReadsAsTheToolReportsIt) {
  std::string many;
  for (int i = 1; i <= 14; ++i) many += "line " + std::to_string(i) + "\n";
  const std::string two_reports =
      "noise\n<<<SIVO_BLENDER_REPORT\n{\"object_count\": 1}\nSIVO_BLENDER_REPORT>>>\n"
      "<<<SIVO_BLENDER_REPORT\n{\"object_count\": 2}\nSIVO_BLENDER_REPORT>>>\n"
      "<<<SIVO_BLENDER_REPORT\n{broken\nSIVO_BLENDER_REPORT>>>\nBlender quit\n";
  struct Case {
    const char* name;
    BlenderOutcome outcome;
    bool failed;
    std::string message;
    std::optional<int> object_count;
  };
  const Case cases[] = {
      {"cancelled",
       {"out", "err", std::nullopt, false, true},
       true,
       "The run was cancelled, so Blender and everything it had started were stopped. Nothing was published. "
       "Last output:\nerr",
       std::nullopt},
      {"timed out",
       {"only out\n", "  \n", std::nullopt, true, false},
       true,
       "Blender was still running after the time allowed and was stopped. Last output:\nonly out",
       std::nullopt},
      {"raised",
       {"", many, 42, false, false},
       true,
       "Blender exited 42:\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10\nline 11\nline "
       "12\nline 13\nline 14",
       std::nullopt},
      {"killed",
       {"", "gone", std::nullopt, false, false},
       true,
       "Blender exited without a code:\ngone",
       std::nullopt},
      {"a traceback on standard output beside a warning",
       {"Traceback (most recent call last):\n  File \"b.py\", line 1\nPermissionError: [Errno 13] denied\n",
        "could not get a list of mounted file-systems\n", 42, false, false},
       true,
       "Blender exited 42:\nTraceback (most recent call last):\n  File \"b.py\", line 1\nPermissionError: "
       "[Errno 13] "
       "denied",
       std::nullopt},
      {"the last report that parses", {two_reports, "", 0, false, false}, false, "", 2},
      {"no report",
       {"Blender quit\n", "", 0, false, false},
       false,
       "Blender exited 0 but never reported the scene, so nothing about it is known. Last output:\nBlender "
       "quit",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reading = interpret_blender_run(c.outcome);
    EXPECT_EQ(reading.failed, c.failed) << c.name;
    EXPECT_EQ(reading.message, c.message) << c.name;
    EXPECT_EQ(
        reading.report ? std::optional<int>((*reading.report)["object_count"].get<int>()) : std::nullopt,
        c.object_count)
        << c.name;
  }
}

TEST(BlenderDiscovery, CandidatesComeExplicitThenPathThenNewestVersionFirst) {
  sivo::testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path root = dir.path() / "root";
  for (const fs::path& p :
       {bin / "blender", root / "Blender 3.6" / "blender", root / "Blender 4.2" / "blender",
        root / "blender-4.2.1" / "blender", root / "notes" / "readme"})
    write_program(p, "#!/bin/sh\n");
  BlenderDiscovery context;
  context.explicit_path = dir.path() / "missing" / "blender";
  context.path_dirs = {dir.path() / "empty", bin};
  context.roots = {root};
  EXPECT_EQ(blender_candidates(context),
            (std::vector<fs::path>{dir.path() / "missing" / "blender", bin / "blender",
                                   root / "blender-4.2.1" / "blender", root / "Blender 4.2" / "blender",
                                   root / "Blender 3.6" / "blender"}));
  EXPECT_EQ(blender_version_from_output("Blender 4.2.3 LTS\n\tbuild date: x\n"), "4.2.3");
  EXPECT_EQ(blender_version_from_output("Blender Foundation\nBlender v3\n"), std::nullopt);
}

// A report as the script library prints it, trimmed to what the facts read.
json mesh(const std::string& name, json dims, bool uvs, json materials) {
  return {{"name", name},
          {"type", "MESH"},
          {"dimensions_m", std::move(dims)},
          {"has_uvs", uvs},
          {"materials", std::move(materials)}};
}

TEST(BlenderFacts, FactsComeFromTheReport) {
  const json report = {{"blender_version", "3.4.1"},
                       {"object_count", 4},
                       {"mesh_count", 3},
                       {"scene_bounds", {{"size_m", {4, 2, 1}}}},
                       {"units", {{"scale_length", 1.0}}},
                       {"objects",
                        {mesh("Hull", {4, 1, 1}, true, {"Paint"}),
                         {{"name", "Lamp"}, {"type", "LIGHT"}, {"dimensions_m", {9, 0, 0}}},
                         mesh("Mast", {1, 1, 4}, false, json::array()),
                         mesh("Deck", json::array(), true, json())}}};
  const json facts = scene_facts(report);
  EXPECT_EQ(facts["largest_object_m"], json({{"name", "Lamp"}, {"dimensions_m", {9, 0, 0}}}));
  EXPECT_EQ(facts["objects_without_uvs"], json({"Mast"}));
  EXPECT_EQ(facts["objects_without_materials"], json({"Mast", "Deck"}));
  EXPECT_EQ(facts["scene_size_m"], json({4, 2, 1}));
  EXPECT_EQ(facts["unit_scale_length"], 1.0);
  EXPECT_EQ(facts["mesh_count"], 3);

  json tie = report;
  tie["objects"] = {mesh("First", {2, 1, 1}, true, {"A"}), mesh("Second", {1, 2, 1}, true, {"A"})};
  EXPECT_EQ(scene_facts(tie)["largest_object_m"]["name"], "First");

  const json bare = scene_facts(json{{"blender_version", "3.4.1"}, {"scene_bounds", nullptr}});
  for (const char* key : {"objects_without_uvs", "objects_without_materials", "largest_object_m",
                          "scene_size_m", "unit_scale_length"})
    EXPECT_TRUE(bare[key].is_null()) << key;
}

struct PublicationFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path job = dir.path() / "job";
  fs::path workspace = dir.path() / "ws";
  void SetUp() override {
    fs::create_directories(job / "previous");
    fs::create_directories(workspace);
  }
  std::vector<BlenderOutput> stage_three(const fs::path& export_to) {
    const auto outputs = requested_outputs(job / "stage", workspace / "house.blend", export_to,
                                           workspace / "shots" / "house.png");
    for (const auto& o : outputs) {
      fs::create_directories(o.staged.parent_path());
      std::ofstream(o.staged) << "new " << o.role;
    }
    return outputs;
  }
};

TEST_F(PublicationFixture, AReplacedFileIsKeptAndTheManifestSaysPublished) {
  std::ofstream(workspace / "house.blend") << "old blend";
  const auto outputs = stage_three(workspace / "house.glb");
  EXPECT_EQ(outputs[1].staged, job / "stage" / "export" / "house.glb");
  const auto published = publish_blender_outputs(job, "J1", outputs, std::chrono::system_clock::now());
  ASSERT_TRUE(published.has_value()) << published.error().message;
  EXPECT_EQ(read_all(workspace / "house.blend"), "new blend");
  EXPECT_EQ(read_all(workspace / "shots" / "house.png"), "new render");
  EXPECT_EQ(published->entries[0].previous_kept_at, job / "previous" / "blend-house.blend");
  EXPECT_EQ(read_all(job / "previous" / "blend-house.blend"), "old blend");
  EXPECT_FALSE(published->entries[1].previous_kept_at.has_value());
  // SHA-256 of "new export".
  EXPECT_EQ(published->entries[1].sha256, "c65257360874f4d6d056b41311d02260c39608618b527577df954edc3fce8dac");
  const json manifest = json::parse(read_all(job / "manifest.json"));
  EXPECT_EQ(manifest["state"], "published");
  EXPECT_EQ(manifest["job"], "J1");
  EXPECT_EQ(manifest["files"].size(), 3u);
  EXPECT_EQ(manifest["files"][0]["previous_kept_at"], (job / "previous" / "blend-house.blend").string());
}

TEST_F(PublicationFixture, AFailedMovePutsEveryDestinationBack) {
  std::ofstream(workspace / "house.blend") << "old blend";
  // The export's folder is a file, so the second move cannot happen.
  std::ofstream(workspace / "models") << "a file, not a folder";
  const auto outputs = stage_three(workspace / "models" / "house.glb");
  const auto published = publish_blender_outputs(job, "J2", outputs, std::chrono::system_clock::now());
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().message.starts_with(
      "Nothing was published: " + (workspace / "models" / "house.glb").string() +
      " could not be put in place ("))
      << published.error().message;
  EXPECT_TRUE(published.error().message.ends_with("). Everything that had already moved was put back."));
  EXPECT_EQ(read_all(workspace / "house.blend"), "old blend");
  EXPECT_FALSE(fs::exists(workspace / "shots" / "house.png"));
  EXPECT_EQ(json::parse(read_all(job / "manifest.json"))["state"], "prepared");
}

// A manifest that cannot be written stops the publication, with the file system's reason, before
// any destination changes.
TEST_F(PublicationFixture, AManifestThatCannotBeWrittenPublishesNothing) {
  std::ofstream(workspace / "house.blend") << "old blend";
  const auto outputs = stage_three(workspace / "house.glb");
  const auto published =
      publish_blender_outputs(dir.path() / "no-such-job", "J3", outputs, std::chrono::system_clock::now());
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error().message,
            "The publication manifest could not be written: No such file or directory");
  EXPECT_EQ(read_all(workspace / "house.blend"), "old blend");
  EXPECT_FALSE(fs::exists(workspace / "house.glb"));
}

TEST_F(PublicationFixture, PlacingNeverReplacesAFileThatIsThere) {
  std::ofstream(dir.path() / "from") << "mine";
  std::ofstream(workspace / "taken") << "theirs";
  const auto placed = place_file(dir.path() / "from", workspace / "taken");
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(read_all(workspace / "taken"), "theirs");
  EXPECT_EQ(read_all(dir.path() / "from"), "mine");
  ASSERT_TRUE(place_file(dir.path() / "from", workspace / "deep" / "er" / "placed").has_value());
  EXPECT_EQ(read_all(workspace / "deep" / "er" / "placed"), "mine");
}

bool sandbox_can_run_here() { return sandbox::testing::bwrap_runs_contained(); }

// The tools against a node's sandbox: a data folder and a workspace of their own.
struct BlenderToolFixture : ::testing::Test {
  sivo::testing::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path workspace = dir.path() / "workspace";
  fs::path fake_bin = dir.path() / "fake" / "bin";
  MapEnv env;
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  std::atomic<uint64_t> runs{0};

  void SetUp() override {
    if (!sandbox_can_run_here())
      GTEST_SKIP() << "NOT TESTED HERE: bubblewrap cannot make its namespaces here";
    fs::create_directories(data);
    fs::create_directories(workspace);
    fs::create_directories(fake_bin);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    env.set("PATH", "/usr/bin:/bin");
    sandbox = std::make_unique<sandbox::ShellSandbox>(env, data, dir.path() / "home");
  }
  json tool(const std::string& name, const json& args, bool as_root = true) {
    ManualClock clock;
    BlenderToolServices services{env, clock, data, sandbox.get(), 1, as_root, &runs};
    return run_blender_tool(services, name, args, workspace, nullptr);
  }
  bool have_blender() const { return find_program("blender").has_value(); }
};

// apt-get stands in for the package manager: it answers --version, and "install -y blender" puts a
// Blender that answers --version where PATH finds it; every call is recorded.
TEST_F(BlenderToolFixture, SetupInstallsOnlyThroughAptAsRootAndProvesTheInstall) {
  // Only the fake folder and the sandbox program are on PATH, so the machine's own Blender is not.
  fs::create_symlink(*find_program("bwrap"), fake_bin / "bwrap");
  write_program(
      fake_bin / "apt-get",
      "#!/bin/sh\necho \"$@\" >> '" + (dir.path() / "apt.log").string() +
          "'\n"
          "if [ \"$1\" = --version ]; then echo 'apt 2.6.1 (amd64)'; exit 0; fi\n"
          "if [ \"$*\" = 'install -y blender' ] && [ \"$DEBIAN_FRONTEND\" = noninteractive ]; then\n"
          "  printf '#!/bin/sh\\necho Blender 3.4.1\\necho \"  build hash: x\"\\n' > '" +
          (fake_bin / "blender").string() + "'\n  chmod 755 '" + (fake_bin / "blender").string() +
          "'\n  exit 0\nfi\nexit 100\n");
  env.set("PATH", fake_bin.string());

  const json looked = tool("blender_setup", json::object());
  EXPECT_EQ(looked["blender_present"], false) << looked;
  EXPECT_EQ(looked["package_manager"], "apt-get");
  EXPECT_EQ(looked["package_manager_present"], true);
  EXPECT_EQ(looked["install_ran"], false);

  const json refused = tool("blender_setup", {{"install", true}}, /*as_root=*/false);
  EXPECT_EQ(refused["blender_present"], false);
  EXPECT_EQ(refused["install_route"], nullptr);
  EXPECT_NE(
      refused["problem"].get<std::string>().find("only by apt-get, which needs the node to run as root"),
      std::string::npos)
      << refused;
  EXPECT_FALSE(fs::exists(fake_bin / "blender"));
  EXPECT_EQ(read_all(dir.path() / "apt.log"), "--version\n--version\n");

  const json installed = tool("blender_setup", {{"install", true}});
  EXPECT_EQ(installed["blender_present"], true) << installed;
  EXPECT_EQ(installed["blender_version"], "3.4.1");
  EXPECT_EQ(installed["version_source"], "blender --version");
  EXPECT_EQ(installed["install_route"], "package manager");
  EXPECT_EQ(installed["install_exit_code"], 0);
  EXPECT_EQ(installed["blender_path"], (fake_bin / "blender").string());
  EXPECT_EQ(installed["problem"], nullptr);

  // A SIVO_BLENDER that names no program is still tried first; its problem stays on record when a
  // later candidate answers.
  const std::string nowhere = (dir.path() / "nowhere" / "blender").string();
  env.set("SIVO_BLENDER", nowhere);
  const json after_missing = tool("blender_setup", json::object());
  EXPECT_EQ(after_missing["blender_present"], true) << after_missing;
  EXPECT_EQ(after_missing["paths_probed"], json({nowhere, (fake_bin / "blender").string()}));
  EXPECT_TRUE(after_missing["problem"].is_string() &&
              after_missing["problem"].get<std::string>().starts_with(nowhere + " did not answer --version: "))
      << after_missing;
  env.unset("SIVO_BLENDER");

  // A Blender others may change is never run, and a failing install says how it ended.
  fs::permissions(fake_bin / "blender", fs::perms::others_write, fs::perm_options::add);
  write_program(fake_bin / "apt-get",
                "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'E: Unable to locate package blender' "
                ">&2\nexit 100\n");
  const json broken = tool("blender_setup", {{"install", true}});
  EXPECT_EQ(broken["blender_present"], false);
  EXPECT_EQ(broken["install_exit_code"], 100);
  EXPECT_EQ(broken["problem"], "apt-get exited 100: E: Unable to locate package blender") << broken;
  EXPECT_EQ(broken["paths_probed"], json({(fake_bin / "blender").string()}));
}

TEST_F(BlenderToolFixture, RunRefusalsBeforeBlenderStarts) {
  SIVO_SKIP_UNLESS_INSTALLED(have_blender())
      << "NOT TESTED HERE: Blender is not installed (scripts/setup installs it)";
  EXPECT_EQ(tool("blender", json::object()),
            json({{"status", "failed"}, {"problem", "blender is not a Blender tool."}}));
  EXPECT_EQ(tool("blender_run", {{"script", "  \n"}})["problem"],
            "No script was given, so Blender was not started.");
  const json outside =
      tool("blender_run", {{"script", "pass"}, {"render", (dir.path() / "out.png").string()}});
  EXPECT_EQ(outside["status"], "failed");
  EXPECT_EQ(outside["problem"], (dir.path() / "out.png").string() + " is outside the workspace " +
                                    workspace.string() +
                                    ", the only place Blender may write, so Blender was not started.");
  EXPECT_EQ(tool("blender_run", {{"script", "pass"}, {"export", "../up.glb"}})["status"], "failed");
  EXPECT_FALSE(fs::exists(workspace / ".sivo-blender" / "jobs") &&
               !fs::is_empty(workspace / ".sivo-blender" / "jobs"));

  env.set("SIVO_BLENDER", (dir.path() / "nowhere" / "blender").string());
  env.set("PATH", "/nonexistent");
  const json missing = tool("blender_run", {{"script", "pass"}});
  EXPECT_EQ(missing["problem"], "Blender is not on this device, so nothing was run.");
  EXPECT_EQ(missing["setup"]["paths_probed"], json({(dir.path() / "nowhere" / "blender").string()}));
}

// Real Blender in the sandbox: a script that exits before the report is unverified; a saved file is
// measured again without the preview camera and sun; a replaced file is kept.
TEST_F(BlenderToolFixture, RealBlenderMeasuresTheSavedFileAndKeepsWhatItReplaced) {
  SIVO_SKIP_UNLESS_INSTALLED(have_blender())
      << "NOT TESTED HERE: Blender is not installed (scripts/setup installs it)";
  const json quit = tool("blender_run", {{"script", "import sys\nsys.exit(0)"}});
  EXPECT_EQ(quit["status"], "unverified") << quit;
  EXPECT_TRUE(quit["problem"].get<std::string>().starts_with(
      "Blender exited 0 but never reported the scene, so nothing about it is known."))
      << quit;

  fs::create_directories(workspace / "models");
  std::ofstream(workspace / "models" / "box.blend") << "an older file";
  const json built =
      tool("blender_run", {{"script",
                            "bpy.ops.mesh.primitive_cube_add(size=2.0)\n"
                            "bpy.ops.mesh.primitive_uv_sphere_add(radius=0.5, location=(3, 0, 0))"},
                           {"save_blend", "models/box.blend"},
                           {"render", "box.png"},
                           {"timeout_seconds", 300}});
  ASSERT_EQ(built["status"], "built") << built.dump(2);
  EXPECT_EQ(built["measured_from_saved_file"], true);
  EXPECT_EQ(built["measured"]["object_count"], 2);
  EXPECT_EQ(built["measured"]["file"],
            (workspace / ".sivo-blender" / "jobs" / built["published"]["job"].get<std::string>() / "stage" /
             "blend" / "box.blend")
                .string());
  EXPECT_EQ(built["facts"]["largest_object_m"]["name"], "Cube");
  EXPECT_EQ(built["facts"]["scene_size_m"], json({4.5, 2.0, 2.0}));
  EXPECT_EQ(built["published"]["files"][0]["previous_kept_at"],
            (workspace / ".sivo-blender" / "jobs" / built["published"]["job"].get<std::string>() /
             "previous" / "blend-box.blend")
                .string());
  const std::string blend = read_all(workspace / "models" / "box.blend");
  EXPECT_TRUE(blend.starts_with("BLENDER"));
  EXPECT_EQ(blend.find("SivoPreviewCamera"), std::string::npos);
  const std::string png = read_all(workspace / "box.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(json::parse(read_all(built["facts_saved_to"].get<std::string>())), built["facts"]);
}

}  // namespace
}  // namespace sivo::media
