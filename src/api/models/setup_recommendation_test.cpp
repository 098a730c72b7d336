// The first-run recommendation: role decisions by device, the Sivolith core capped to the memory,
// appearance hints, and the Sivolith registry, device default and install status it reads.
#include "api/models/setup_recommendation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/temp_dir.h"
#include "hub_standin.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

class EmptyEnvForSetup final : public Env {
 protected:
  std::optional<std::string> read(std::string_view) const override { return std::nullopt; }
};

const FindModelFile kNothingInstalled = [](std::string_view) {
  return std::optional<std::filesystem::path>();
};

json setup_for(SetupHints hints, const FindModelFile& find = kNothingInstalled) {
  return build_setup_recommendation(hints, EmptyEnvForSetup(), find);
}

TEST(SetupRecommendation, NothingKnownIsAPhoneWithoutModels) {
  const json r = setup_for({});
  EXPECT_EQ(r["device_class"], "phone");
  EXPECT_EQ(r["version"], "2026-07-31.q40-phone.1");
  EXPECT_TRUE(r["recommended_models"].empty());
  EXPECT_TRUE(r["by_role"].empty());
  const json& chat = r["role_decisions"]["chat"];
  EXPECT_EQ(chat["status"], "no_fit_required");
  EXPECT_EQ(chat["can_skip"], false);
  EXPECT_EQ(chat["setup_action"], "needs_model_or_provider");
  EXPECT_EQ(chat["closest_candidate"]["id"], "chat-phone-tiny-qwen-0_8b");
  EXPECT_EQ(
      chat["message"],
      "No model available. Add or set one in Models & Agents. No local chat model fits the current memory "
      "budget. Add a cloud/API provider or free memory.");
  for (const char* role : {"image", "video"}) {
    EXPECT_EQ(r["role_decisions"][role]["status"], "no_fit_optional") << role;
    EXPECT_EQ(r["role_decisions"][role]["setup_action"], "skip_no_fit") << role;
  }
  EXPECT_EQ(r["main_chat_empty_state"]["action_href"], "/dashboard.html#models");
  EXPECT_FALSE(r["sivolith_device_default"].contains("capacity_capped"));
  EXPECT_EQ(r["registry_path"], nullptr);
  EXPECT_EQ(r["profile"]["network"], "auto");
}

TEST(SetupRecommendation, DesktopSelectsEveryRoleAndCardsCarryTheContract) {
  const json r = setup_for({.ram_mb = 16384, .vram_mb = 8192, .biggest_vram_mb = 8192});
  EXPECT_EQ(r["device_class"], "desktop");
  std::vector<std::string> ids;
  for (const auto& card : r["recommended_models"]) ids.push_back(card["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"chat-laptop-qwen-9b", "operator-desktop-qwen-9b",
                                           "image-phone-sdxs", "video-phone-plus-wan13b"}));
  EXPECT_EQ(r["main_chat_empty_state"], nullptr);
  const json& chat = r["by_role"]["chat"];
  EXPECT_EQ(chat["sivolith_contract"]["badge"], "Full Sivolith agentic core");
  EXPECT_EQ(chat["sivolith_contract"]["eval_dimensions"].size(), 11u);
  EXPECT_FALSE(r["by_role"]["image"].contains("sivolith_contract"));
  EXPECT_FALSE(chat.contains("device_classes"));
  EXPECT_EQ(r["role_decisions"]["chat"]["setup_action"], "download_optional");
}

TEST(SetupRecommendation, HintsAndCapping) {
  json r = setup_for({.device_class = "workstation", .ram_mb = 100000});
  EXPECT_EQ(r["device_class"], "desktop");  // a desktop here, a server for the Sivolith words

  r = setup_for({.device_class = "server", .ram_mb = 16000});
  EXPECT_EQ(r["device_class"], "server");
  const json& device_default = r["sivolith_device_default"];
  EXPECT_EQ(device_default["capacity_capped"], true);
  EXPECT_EQ(device_default["capacity_capped_from"], "sivolith-35b");
  EXPECT_EQ(device_default["recommended"]["core_class"], "sivolith-8b-class");
  EXPECT_EQ(device_default["recommended"]["fit_label"], "normal desktop/laptop");
  EXPECT_EQ(device_default["recommended"]["candidate_id"], "sivolith-8b-ornith9b");
  EXPECT_EQ(device_default["fit_label"], "workstation/server");

  r = setup_for({.device_class = "phone", .ram_mb = 1000});
  EXPECT_FALSE(r["sivolith_device_default"].contains("capacity_capped"));

  r = setup_for({.os_theme = "Dark", .network = "  "});
  EXPECT_EQ(r["appearance"]["selected_theme"], "system");
  EXPECT_EQ(r["appearance"]["theme_source"], "system");
  EXPECT_EQ(r["profile"]["network"], "auto");
  r = setup_for({.os_theme = "dark"});
  EXPECT_EQ(r["appearance"]["selected_theme"], "dark");
  EXPECT_EQ(r["appearance"]["theme_source"], "os_preference");
  EXPECT_EQ(r["appearance"]["density"], "comfortable");
}

TEST(Sivolith, RegistryValidationClassesAndStatus) {
  const json good = load_sivolith_candidate_registry();
  ASSERT_EQ(good["candidates"].size(), 3u);
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](json& d) { d["name"] = " "; }, "missing required candidate registry field /name"},
      {[](json& d) { d["candidates"] = json::object(); }, "candidates must be an array"},
      {[](json& d) { d["candidates"].erase(2); },
       "candidate registry must include exactly the 1B, 8B-class, and 35B seeds"},
      {[](json& d) { d["candidates"][1]["id"] = "sivolith-1b-minicpm5"; },
       "candidate id is missing or duplicated: sivolith-1b-minicpm5"},
      {[](json& d) { d["candidates"][0]["filename"] = "../x.gguf"; },
       "candidate sivolith-1b-minicpm5 has an invalid GGUF filename"},
      {[](json& d) { d["candidates"][0]["roles"] = {"chat"}; },
       "candidate sivolith-1b-minicpm5 must be usable for operator test sessions"},
      {[](json& d) { d["candidates"][0]["launch_profile"]["isolated_default_port"] = 18000; },
       "candidate sivolith-1b-minicpm5 isolated_default_port must be in the scratch 18100-18999 range"},
      {[](json& d) { d["candidates"][2]["core_class"] = "sivolith-8b-class"; },
       "candidate registry missing sivolith-35b"},
  };
  for (const auto& c : cases) {
    json doc = good;
    c.change(doc);
    auto parsed = parse_sivolith_candidate_registry(doc.dump());
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.message;
    EXPECT_EQ(std::get<std::string>(parsed), c.message);
  }

  const std::pair<const char*, const char*> words[] = {{"Phone", "phone"},
                                                       {"workstation", "server"},
                                                       {"low-power", "phone"},
                                                       {" tablet ", "tablet"},
                                                       {"notebook", "laptop"}};
  for (auto [word, want] : words) EXPECT_EQ(normalize_sivolith_device_class(word), want) << word;

  sivo::testing::TempDir dir;
  const auto seed = dir.path() / "MiniCPM5-1B-Q4_K_M.gguf";
  std::ofstream(seed) << std::string(5 << 20, 's');
  const FindModelFile find = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    return name == "MiniCPM5-1B-Q4_K_M.gguf" ? std::optional(seed) : std::nullopt;
  };
  const json phone = build_sivolith_device_default("", find);
  EXPECT_EQ(phone["recommended"]["model_ref"], "llama-server/MiniCPM5-1B-Q4_K_M.gguf");
  EXPECT_EQ(phone["recommended"]["installed"], true);
  EXPECT_EQ(phone["override_controls"]["can_switch_to_any_installed_model"], true);
  EXPECT_EQ(build_sivolith_device_default("notebook", kNothingInstalled)["recommended"]["core_class"],
            "sivolith-8b-class");

  const json status = sivolith_candidate_status(true, find);
  EXPECT_EQ(status["installed_count"], 1);
  const json& tiny = status["candidates"][0];
  EXPECT_EQ(tiny["size_bytes"], 5u << 20);
  EXPECT_EQ(tiny["size_gb"], "0.00");
  EXPECT_EQ(tiny["checksum_status"], "computed");
  EXPECT_EQ(tiny["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(status["candidates"][1]["checksum_status"], "missing");
  EXPECT_EQ(status["candidates"][1]["path"], nullptr);
  EXPECT_FALSE(status["candidates"][1].contains("size_gb"));
  EXPECT_EQ(sivolith_candidate_status(false, find)["candidates"][0]["checksum_status"],
            "available_on_request");
}

// Descriptors of this process open on `path`.
int descriptors_open_on(const std::filesystem::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    n += std::filesystem::read_symlink(fd.path(), link_ec) == path;
  }
  return n;
}

// Checksums asked for by two requests at once read a seed file once: the second waits for the
// hash already running and takes its digest. The seed is a pipe here, so a second reader would
// take part of the bytes and come out with another digest.
TEST(Sivolith, SeedChecksumsAskedTogetherReadTheFileOnce) {
  sivo::testing::TempDir dir;
  const auto seed = dir.path() / "seed.gguf";
  ASSERT_EQ(::mkfifo(seed.c_str(), 0600), 0);
  // Open for writing from the start, so that opening the seed to hash it does not wait.
  const int writer = ::open(seed.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const std::string first = load_sivolith_candidate_registry()["candidates"][0]["filename"];
  std::atomic<int> looked_up{0};
  const FindModelFile find = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    if (name != first) return std::nullopt;
    ++looked_up;
    return seed;
  };
  json answers[2];
  std::thread a([&] { answers[0] = sivolith_candidate_status(true, find); });
  std::thread b([&] { answers[1] = sivolith_candidate_status(true, find); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (looked_up < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both are at the hash by now
  EXPECT_EQ(looked_up, 2);
  EXPECT_EQ(descriptors_open_on(seed), 2) << "the writer and one reader";

  const std::string bytes = sivo::testing::generated_bytes(0, 3u << 20);
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(writer, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(writer);
  a.join();
  b.join();
  for (const json& answer : answers) {
    const json& seed_entry = answer["candidates"][0];
    EXPECT_EQ(seed_entry["checksum_status"], "computed") << seed_entry.dump();
    EXPECT_EQ(seed_entry.value("sha256", ""), sivo::testing::hub_sha256_hex(bytes));
  }
}

}  // namespace
}  // namespace sivo::api::models
