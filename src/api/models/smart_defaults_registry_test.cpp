// The registry of recommended models: the compiled-in rows, the file that replaces them and its
// validation messages, the device class by memory and the choice of a model for a role.
#include "api/models/smart_defaults_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

class MapEnvForRegistry final : public Env {
 public:
  std::map<std::string, std::string> values;

 protected:
  std::optional<std::string> read(std::string_view name) const override {
    auto it = values.find(std::string(name));
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

json bundled_registry_json() { return json::parse(bundled_smart_defaults_text()); }

TEST(SmartDefaultsRegistry, BundledRowsValidate) {
  auto parsed = parse_smart_defaults_registry(bundled_smart_defaults_text());
  ASSERT_TRUE(std::holds_alternative<SmartDefaultsRegistry>(parsed)) << std::get<std::string>(parsed);
  const auto& r = std::get<SmartDefaultsRegistry>(parsed);
  EXPECT_EQ(r.version, "2026-07-31.q40-phone.1");
  ASSERT_EQ(r.models.size(), 9u);
  ASSERT_EQ(r.appearance_defaults.size(), 1u);
  EXPECT_EQ(r.appearance_defaults[0].theme, "system");
  const SmartDefaultModel& video = r.models[8];
  EXPECT_EQ(video.download_id, "Wan2.1-T2V-1.3B");
  EXPECT_EQ(video.filename, "diffusion_pytorch_model.safetensors");
  EXPECT_EQ(video.recommended_rank, 90);
  for (const auto& m : r.models) {
    EXPECT_TRUE(m.local_supported) << m.id;
    EXPECT_FALSE(m.cloud_supported) << m.id;
  }
}

TEST(SmartDefaultsRegistry, ValidationMessages) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;  // a prefix for the JSON reader's failures
  };
  const Case cases[] = {
      {"empty models", [](json& d) { d["models"] = json::array(); }, "registry.models must not be empty"},
      {"blank version", [](json& d) { d["version"] = "  "; }, "registry.version is required"},
      {"missing reason", [](json& d) { d["models"][1].erase("reason"); },
       "smart defaults registry JSON is invalid: missing field `reason`"},
      {"blank reason", [](json& d) { d["models"][1]["reason"] = " "; }, "models[1].reason is required"},
      {"blank id first",
       [](json& d) {
         d["models"][2]["id"] = "";
         d["models"][2]["reason"] = "";
       },
       "models[2].id is required"},
      {"role", [](json& d) { d["models"][0]["role"] = "Chat"; }, "models[0].role 'Chat' is not supported"},
      {"ram", [](json& d) { d["models"][3]["recommended_ram_mb"] = 100; },
       "models[3].recommended_ram_mb is below min_ram_mb"},
      {"vram", [](json& d) { d["models"][3]["recommended_vram_mb"] = 100; },
       "models[3].recommended_vram_mb is below min_vram_mb"},
      {"nowhere", [](json& d) { d["models"][4]["local_supported"] = false; },
       "models[4] must support local or cloud"},
      {"type", [](json& d) { d["models"][0]["min_ram_mb"] = "lots"; },
       "smart defaults registry JSON is invalid: "},
  };
  for (const auto& c : cases) {
    json doc = bundled_registry_json();
    c.change(doc);
    auto parsed = parse_smart_defaults_registry(doc.dump());
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.what;
    EXPECT_TRUE(std::get<std::string>(parsed).starts_with(c.message))
        << c.what << ": " << std::get<std::string>(parsed);
  }
  json unstated = bundled_registry_json();
  unstated["models"][0]["recommended_ram_mb"] = 0;
  unstated["models"][0]["min_ram_mb"] = 4096;
  EXPECT_TRUE(std::holds_alternative<SmartDefaultsRegistry>(parse_smart_defaults_registry(unstated.dump())));

  // Two equal keys: the reader would keep the last silently; the registry refuses the document.
  std::string twice = bundled_registry_json().dump();
  twice.replace(twice.find("\"role\":\"chat\""), 13, "\"role\":\"chat\",\"role\":\"video\"");
  auto refused = parse_smart_defaults_registry(twice);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_EQ(std::get<std::string>(refused),
            "smart defaults registry JSON is invalid: duplicate field `role`");
}

TEST(SmartDefaultsRegistry, FileReplacesTheBundledRowsUnlessItIsBad) {
  testing::TempDir dir;
  MapEnvForRegistry env;
  env.values["SIVO_SMART_DEFAULTS_REGISTRY"] = "   ";
  EXPECT_EQ(smart_defaults_registry_path(env), std::nullopt);

  json mine = bundled_registry_json();
  mine["version"] = "local-1";
  const auto good = dir.path() / "good.json";
  std::ofstream(good) << mine.dump();
  env.values["SIVO_SMART_DEFAULTS_REGISTRY"] = " " + good.string() + " ";
  EXPECT_EQ(load_smart_defaults_registry(env).version, "local-1");

  log::Capture capture;
  env.values["SIVO_SMART_DEFAULTS_REGISTRY"] = (dir.path() / "missing.json").string();
  EXPECT_EQ(load_smart_defaults_registry(env).version, "2026-07-31.q40-phone.1");
  const auto bad = dir.path() / "bad.json";
  mine["models"] = json::array();
  std::ofstream(bad) << mine.dump();
  env.values["SIVO_SMART_DEFAULTS_REGISTRY"] = bad.string();
  EXPECT_EQ(load_smart_defaults_registry(env).version, "2026-07-31.q40-phone.1");
  EXPECT_TRUE(capture.contains(log::Stream::err, "[smart_defaults] failed to read smart defaults registry " +
                                                     (dir.path() / "missing.json").string() +
                                                     ": No such file or directory; using bundled defaults"));
  EXPECT_TRUE(capture.contains(log::Stream::err,
                               "[smart_defaults] registry.models must not be empty; using bundled defaults"));
}

TEST(SmartDefaultsRegistry, DeviceClassAndChoice) {
  const std::tuple<uint64_t, uint64_t, const char*> classes[] = {
      {7999, 0, "phone"},        {8000, 0, "laptop"},  {16000, 0, "desktop"}, {0, 6000, "desktop"},
      {63999, 23999, "desktop"}, {0, 24000, "server"}, {64000, 0, "server"},  {0, 0, "phone"}};
  for (auto [ram, vram, want] : classes)
    EXPECT_EQ(classify_device_by_memory(ram, vram), want) << ram << "/" << vram;

  const auto models =
      std::get<SmartDefaultsRegistry>(parse_smart_defaults_registry(bundled_smart_defaults_text())).models;
  struct Case {
    DeviceProfile device;
    std::optional<std::string> chat;
  };
  const Case cases[] = {
      {{"phone", 3000, 0, 0, false}, "chat-phone-balanced-qwen-2b"},
      {{"phone", 1500, 0, 0, false}, "chat-phone-tiny-qwen-0_8b"},
      {{"phone", 900, 0, 0, false}, std::nullopt},
      {{"laptop", 16000, 8192, 8192, true}, "chat-laptop-qwen-9b"},
      {{"laptop", 9000, 0, 0, false}, "chat-phone-plus-qwen-4b"},
      {{"phone", 64000, 0, 0, false}, "chat-phone-balanced-qwen-2b"},  // the 4B is not offered to phones
  };
  for (const auto& c : cases) {
    auto chosen = select_smart_default(models, "chat", c.device);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chat) << c.device.ram_mb;
  }
  // Equal size and rank: the id decides, whatever the file's order.
  SmartDefaultModel a{.id = "b-row", .role = "chat", .min_ram_mb = 100};
  SmartDefaultModel b{.id = "a-row", .role = "chat", .min_ram_mb = 100};
  EXPECT_EQ(select_smart_default({a, b}, "chat", {"phone", 1000})->id, "a-row");
  EXPECT_EQ(select_smart_default({b, a}, "chat", {"phone", 1000})->id, "a-row");
  // A class list in capitals offers the model to that class; another class is not offered it.
  SmartDefaultModel capitals{.id = "caps", .role = "chat", .device_classes = {"Laptop", "PHONE"}, .min_ram_mb = 100};
  EXPECT_EQ(select_smart_default({capitals}, "chat", {"phone", 1000}).value_or(SmartDefaultModel{}).id, "caps");
  EXPECT_EQ(select_smart_default({capitals}, "chat", {"Laptop", 1000}).value_or(SmartDefaultModel{}).id, "caps");
  EXPECT_FALSE(select_smart_default({capitals}, "chat", {"server", 1000}));
}

}  // namespace
}  // namespace sivo::api::models
