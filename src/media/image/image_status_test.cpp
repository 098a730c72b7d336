// The installed native image models scored best first, and the quality plan and blank-install
// policy drawn from them.
#include "media/image/image_status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/env.h"
#include "core/testing/temp_dir.h"

namespace sivo::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;

void model_file(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  std::ofstream(folder / name) << "w";
}
std::vector<std::string> names(const json& inventory) {
  std::vector<std::string> out;
  for (const json& e : inventory) out.push_back(e["name"]);
  return out;
}

TEST(NativeImageInventory, ScoredAndSortedBestFirst) {
  TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  for (const char* f : {"sdxl-turbo-q4.gguf", "sdxs-512-dreamshaper-Q8_0.gguf", "z_image_turbo-Q8_0.gguf",
                        "RealVisXL_V5.0_fp16.safetensors", "z_image_vae.safetensors",
                        "z_image_qwen3_4b_instruct_2507-Q5_K_M.gguf", "sdxl-model.onnx", "notes.txt",
                        "realvis-q4.gguf", "generic-sdxl-q4.gguf", "juggernaut-lightning.safetensors",
                        "wan2.2_ti2v_5B_fp16.safetensors", "flux-model.bin"})
    model_file(a, f);
  fs::create_directories(a / "sdxl-folder.gguf");
  model_file(b, "sdxl-turbo-q4.gguf");
  const json inv = native_image_model_inventory({a, dir.path() / "missing", b});
  EXPECT_EQ(names(inv),
            (std::vector<std::string>{"RealVisXL_V5.0_fp16.safetensors", "z_image_turbo-Q8_0.gguf",
                                      "sdxs-512-dreamshaper-Q8_0.gguf", "sdxl-turbo-q4.gguf", "sdxl-turbo-q4.gguf",
                                      "generic-sdxl-q4.gguf", "realvis-q4.gguf", "juggernaut-lightning.safetensors",
                                      "flux-model.bin", "wan2.2_ti2v_5B_fp16.safetensors"}));
  struct Want {
    size_t at;
    int priority, preference;
  };
  for (const Want& w : std::vector<Want>{{0, 0, 31}, {1, 1, 29}, {2, 5, 0}, {3, 10, 4}, {6, 70, 31}, {7, 80, 3}, {8, 80, 25}, {9, 90, 41}}) {
    EXPECT_EQ(inv[w.at]["priority"], w.priority) << w.at;
    EXPECT_EQ(inv[w.at]["runtime_preference_rank"], w.preference) << w.at;
  }
  EXPECT_EQ(inv[0]["family"], "native_sdxl");
  EXPECT_EQ(inv[3]["path"], (a / "sdxl-turbo-q4.gguf").string());  // folder order kept for equal files
  EXPECT_EQ(inv[4]["path"], (b / "sdxl-turbo-q4.gguf").string());
  EXPECT_TRUE(native_image_model_inventory({dir.path() / "missing"}).empty());

  TempDir many;
  for (int i = 0; i < 25; ++i) model_file(many.path(), "sdxl-" + std::to_string(100 + i) + ".gguf");
  const json capped = native_image_model_inventory({many.path()});
  ASSERT_EQ(capped.size(), 20u);
  EXPECT_EQ(capped[0]["name"], "sdxl-100.gguf");
  EXPECT_EQ(capped[19]["name"], "sdxl-119.gguf");
}

json entry(const std::string& name, const std::string& family) { return json{{"name", name}, {"family", family}}; }

TEST(NativeImageQualityPlan, LanesAndGapsFollowTheInventory) {
  struct Case {
    const char* name;
    json inventory;
    const char* lane;
    bool server, desktop, phone;
    const char* grade;
    const char* gap_start;
  };
  const std::vector<Case> cases = {
      {"empty", json::array(), "not_ready", false, false, false, "unknown", "No pitch-grade"},
      {"sdxl first", json::array({entry("x.safetensors", "native_sdxl")}), "native_sd_server_max", true, true, false,
       "pitch_quality", "A pitch/server-grade"},
      {"bundled turbo only", json::array({entry("t.gguf", "native_sd21_turbo_bundled")}), "native_sd_desktop_default",
       false, true, false, "phone_quality", "The installed model is optimized for speed."},
      {"z-image then lightning", json::array({entry("z.gguf", "native_z_image_family"), entry("l.gguf", "native_lightning_distilled")}),
       "native_sd_server_max", true, true, true, "server_quality", "A pitch/server-grade"},
      {"sdxl after a faster one", json::array({entry("s.gguf", "native_sdxs"), entry("x.safetensors", "native_sdxl")}),
       "native_sd_desktop_default", false, true, false, "phone_quality", "A pitch/server-grade"},
  };
  for (const Case& c : cases) {
    const json plan = native_image_quality_plan(c.inventory);
    EXPECT_EQ(plan["current_lane"], c.lane) << c.name;
    EXPECT_EQ(plan["lanes"][0]["ready"], c.server) << c.name;
    EXPECT_EQ(plan["lanes"][1]["ready"], c.desktop) << c.name;
    EXPECT_EQ(plan["lanes"][2]["ready"], c.phone) << c.name;
    const json& packs = plan["recommended_native_image_packs"];
    EXPECT_EQ(packs["current_best_grade"], c.grade) << c.name;
    EXPECT_TRUE(packs["current_quality_gap"].get<std::string>().starts_with(c.gap_start)) << c.name;
    EXPECT_EQ(plan["native_model_inventory"], c.inventory) << c.name;
    EXPECT_EQ(plan["phone_strategy"]["status"].get<std::string>().starts_with("A distilled/mobile"), c.phone) << c.name;
  }
  const json empty = recommended_native_image_packs(json::array());
  EXPECT_TRUE(empty["current_best_model"].is_null());
  EXPECT_EQ(empty["current_best_family"], "not_ready");
  EXPECT_DOUBLE_EQ(empty["phone_6gb_target"]["settings"]["cfg"].get<double>(), 1.0);
}

TEST(MediaModelPolicy, ConstantsAndTheInventory) {
  const json policy = media_model_policy(json::array());
  EXPECT_EQ(policy["status"]["native_model_present"], false);
  EXPECT_TRUE(policy["status"]["native_inventory"].empty());
  EXPECT_EQ(policy["recommended_native_image_packs"]["current_best_family"], "not_ready");
  EXPECT_FALSE(policy["status"]["media_packs"].empty());
  EXPECT_EQ(policy["devices"][0]["image_profile"]["upscale"], false);
  EXPECT_EQ(policy["devices"][1]["image_profile"]["upscale"], "optional");
  EXPECT_EQ(policy["devices"][2]["image_profile"]["upscale"], true);
  EXPECT_EQ(policy["sources"].size(), 6u);
  EXPECT_EQ(policy["pixel_detail_decoder_strategy"]["phone_6gb"]["selected_tier"], "sivo-mobile-pixel-detail-q4");
  EXPECT_EQ(policy["pixel_detail_decoder_strategy"]["phone_6gb"]["mobile_default"], true);
  EXPECT_EQ(policy["pixel_detail_decoder_strategy"]["desktop_16gb"]["mobile_default"], false);
  EXPECT_EQ(media_model_policy(json::array({entry("x", "native_sdxl")}))["status"]["native_model_present"], true);
  struct Band {
    double gb;
    const char* tier;
  };
  for (const Band& b : std::vector<Band>{{5.9, "off"}, {6, "sivo-mobile-pixel-detail-q4"}, {12, "sivo-mobile-pixel-detail-plus-q4"},
                                         {16, "sivo-local-pixel-detail-quality-q5"}, {32, "sivo-server-pixel-detail-max"}})
    EXPECT_EQ(pixel_detail_decoder_plan(b.gb, "phone")["selected_tier"], b.tier) << b.gb;
  EXPECT_EQ(pixel_detail_decoder_plan(4, "phone")["enabled"], false);
  // The report of a device class assumes its memory: a phone 6 GB, a desktop 16, a server 32, else 10.
  for (const auto& [device, gb] : std::vector<std::pair<std::string, double>>{
           {"phone", 6}, {"desktop", 16}, {"server", 32}, {"auto", 10}})
    EXPECT_EQ(pixel_detail_decoder_report(device), pixel_detail_decoder_plan(gb, device)) << device;
  EXPECT_NE(pixel_detail_decoder_report("phone")["selected_tier"], pixel_detail_decoder_report("server")["selected_tier"]);
  EXPECT_EQ(pixel_detail_decoder_plan(4, "phone")["mobile_default"], false);
  // The policy sentence of each memory band, and the research decoder never a default.
  for (const auto& [gb, policy] : std::vector<std::pair<double, std::string>>{
           {4, "Skip local images on this device state."},
           {6, "6GB phone target: 384-512 native SD output plus a tiny quantized detail decoder/upscaler when "
               "available."},
           {10, "10GB phone/laptop target: 512-768 native SD output plus a stronger distilled detail decoder."},
           {16, "16GB desktop/high-RAM phone target: SDXL-class output plus a quality detail decoder."},
           {32, "Server target: highest compatible detail decoder, with NVIDIA PiD allowed only as an optional "
                "installed research enhancer."}})
    EXPECT_EQ(pixel_detail_decoder_plan(gb, "desktop")["device_policy"], policy) << gb;
  const json plan = pixel_detail_decoder_plan(16, "desktop");
  EXPECT_EQ(plan["training_plan"]["losses"].size(), 5u);
  EXPECT_EQ(plan["nvidia_pid_reference"]["role"], "optional_server_research_decoder_enhancer");
  EXPECT_EQ(plan["nvidia_pid_reference"]["default_on_phone"], false);
  EXPECT_EQ(plan["nvidia_pid_reference"]["detected_path"], nullptr);
}

// The research decoder's files are known by their names, at most three folder levels down.
TEST(ResearchDecoder, ItsFilesAreKnownByTheirNamesWithinThreeLevels) {
  struct Case {
    const char* file;  // made under the searched folder; nothing: the folder is missing
    bool found;
  };
  const Case cases[] = {
      {"pid_res_v1/readme.txt", true},
      {"a/b/pixel_diffusion_decoder.safetensors", true},
      {"a/b/c/pid_res.bin", false},
      {"weights/PID-large.pt", true},
      {"weights/pid_x.bin", true},
      {"weights/rapid_model.bin", false},
      {"weights/pidgin.txt", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path root = dir.path() / "search";
    if (c.file) dir.write(std::string("search/") + c.file, "w");
    EXPECT_EQ(contains_pid_files(root), c.found) << (c.file ? c.file : "(missing)");
  }
}

// It is looked for first where SIVO_PID_HOME says, then under the user data folder, the model
// folders and the working folder; the first candidate holding its files is the detected path.
TEST(ResearchDecoder, TheFirstCandidateHoldingItsFilesIsTheDetectedPath) {
  TempDir dir;
  const fs::path home = dir.path() / "decoder-home", data = dir.path() / "xdg", cwd = dir.path() / "cwd";
  lanes::FolderContext folders;
  folders.data_dir = dir.path() / "appdata";
  folders.current_dir = cwd;
  MapEnv env{{"SIVO_PID_HOME", home.string()}, {"XDG_DATA_HOME", data.string()}};
  const auto candidates = pid_candidate_folders(env, folders);
  ASSERT_GE(candidates.size(), 8u);
  EXPECT_EQ(std::vector<fs::path>(candidates.begin(), candidates.begin() + 4),
            (std::vector<fs::path>{home, data / "sivora" / "models" / "pid", data / "sivora" / "pid",
                                   data / "app.sivora.desktop" / "models" / "pid"}));
  EXPECT_EQ(candidates.back(), cwd / "research" / "pid");
  EXPECT_NE(std::ranges::find(candidates, folders.data_dir / "models" / "PiD"), candidates.end());
  // A folder named twice is a candidate once, where it first comes: the working folder's models
  // folder is a model folder too.
  EXPECT_EQ(std::ranges::count(candidates, cwd / "models" / "pid"), 1);
  MapEnv twice{{"SIVO_PID_HOME", (data / "sivora" / "pid").string()}, {"XDG_DATA_HOME", data.string()}};
  const auto once = pid_candidate_folders(twice, folders);
  EXPECT_EQ(std::ranges::count(once, data / "sivora" / "pid"), 1);

  // Nothing on disk: not installed. (The home folder's own name is no file of the decoder.)
  fs::create_directories(home);
  EXPECT_EQ(nvidia_pid_status(env, folders)["installed"], false);
  EXPECT_EQ(nvidia_pid_status(env, folders)["detected_path"], nullptr);
  // The working folder's copy is found; one under the data folder comes before it; the home before both.
  dir.write("cwd/research/pid/pid_res.bin", "w");
  EXPECT_EQ(nvidia_pid_status(env, folders)["detected_path"], (cwd / "research" / "pid").string());
  dir.write("xdg/sivora/pid/weights/pixel_diffusion_decoder.bin", "w");
  EXPECT_EQ(nvidia_pid_status(env, folders)["detected_path"], (data / "sivora" / "pid").string());
  dir.write("decoder-home/models/pid_res_v1/model.bin", "w");
  const json status = nvidia_pid_status(env, folders);
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["detected_path"], home.string());
}

TEST(ImagePackOwner, APlainAccountNameOrTheDefault) {
  struct Case {
    std::optional<std::string> set;
    const char* owner;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "sivora-models"},
                                         {" my-packs ", "my-packs"},
                                         {"a/b", "sivora-models"},
                                         {"..", "sivora-models"},
                                         {"", "sivora-models"},
                                         {"team_1.x", "team_1.x"}}) {
    MapEnv env;
    if (c.set) env.set("SIVO_IMAGE_PACK_OWNER", *c.set);
    EXPECT_EQ(image_pack_owner(env), c.owner) << c.set.value_or("(unset)");
  }
  // The owner names the packs given by repository alone; the others keep their own owners.
  bool owned = false;
  const json policy = media_model_policy(json::array(), "my-packs");
  for (const json& pack : policy["status"]["media_packs"]) {
    const std::string id = pack.value("model_id", "");
    if (id == "my-packs/sdxs-512") owned = true;
    EXPECT_EQ(id.find("sivora-models/"), std::string::npos) << id;
  }
  EXPECT_TRUE(owned);
}


// The facts a picture that was not made is explained by: five rows in order, each value by what
// the scan found.
TEST(MissingMediaRuntime, TheFactsFollowWhatTheScanFound) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const auto rows = [](bool runtime, bool model, bool gpu, bool running) {
    return missing_media_runtime_facts(MediaModelScan{runtime, model}, gpu, running);
  };
  EXPECT_EQ(rows(false, false, false, false),
            (Rows{{"what was asked for", "image"},
                  {"the local media runtime (sd-server)", "not installed"},
                  {"a image model on this device", "none"},
                  {"is it running", "no"},
                  {"what would fix it", "install the Sivo media runtime and a model for it"}}));
  EXPECT_EQ(rows(true, true, true, false),
            (Rows{{"what was asked for", "image"},
                  {"the local media runtime (sd-server)", "installed, can use the graphics card"},
                  {"a image model on this device", "present"},
                  {"is it running", "no, nothing is listening on the media port"},
                  {"what would fix it", "start the local media runtime from Settings, or turn on media runtime autostart"}}));
  EXPECT_EQ(rows(true, false, false, false)[1].second, "installed, runs on the processor only");
  EXPECT_EQ(rows(true, false, false, false)[3].second, "no");
  EXPECT_EQ(rows(true, false, false, false)[4].second,
            "Sivo can download a model that suits this device once the person approves it");
  EXPECT_EQ(rows(false, true, false, false)[4].second, "reinstall the Sivo media runtime bundle");
  EXPECT_EQ(rows(true, true, false, true)[3].second, "yes");
}

}  // namespace
}  // namespace sivo::media
