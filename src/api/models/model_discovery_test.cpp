// Model discovery: the memory budget, file picks within it, the readers of ids and file names, and
// whole runs against scripted hub answers (merge order, skips, failures).
#include "api/models/model_discovery.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace sivo::api::models {
namespace {

using nlohmann::json;

TEST(ModelDiscovery, BudgetAndMinimumRam) {
  const std::pair<uint64_t, uint64_t> budgets[] = {
      {8192, 4096}, {16384, 10038}, {32768, 22326}, {1048576, 784182}, {1, 0}};
  for (auto [total, budget] : budgets) EXPECT_EQ(discovery_budget_mb(total), budget) << total;
  const std::pair<uint64_t, uint64_t> rams[] = {{1, 1}, {4000, 8}, {5000, 10}, {784182, 1024}, {784183, 1024}};
  for (auto [size, gb] : rams) EXPECT_EQ(discovery_min_ram_gb(size), gb) << size;
}

TEST(ModelDiscovery, ReadersOfIdsAndFileNames) {
  const std::pair<const char*, std::optional<float>> params[] = {
      {"qwen2.5-7b-instruct", 7.0f}, {"qwen2.5-0.5b", 0.5f}, {"mixtral-8x7b", 7.0f}, {"bf16", std::nullopt},
      {"model-3000b", std::nullopt}, {"Llama-3.2-1B", 1.0f}};
  for (auto [text, want] : params) EXPECT_EQ(parse_param_billions(text), want) << text;

  using Family = std::optional<std::pair<std::string, float>>;
  const std::pair<const char*, Family> families[] = {
      {"Qwen/Qwen2.5-7B-Instruct-GGUF", Family{{"qwen", 2.5f}}},
      {"meta/Llama-3.2-1B-Instruct", Family{{"llama", 3.2f}}},
      {"google/gemma-3-4b-it", Family{{"gemma", 3.0f}}},
      {"mistralai/Mistral-7B-Instruct-v0.3", std::nullopt}};
  for (const auto& [id, want] : families) EXPECT_EQ(model_family_key(id), want) << id;

  EXPECT_EQ(discovery_quant_label("model-Q4_K_M.gguf"), "Q4_K_M");
  EXPECT_EQ(discovery_quant_label("model.iq3_xs.gguf"), "IQ3_XS");
  EXPECT_EQ(discovery_quant_label("model-bf16.gguf"), "BF16");
  EXPECT_EQ(discovery_quant_label("qwen2.5-model.gguf"), std::nullopt);
  EXPECT_EQ(quant_preference_score("Q4_K_S"), 90);
  EXPECT_EQ(quant_preference_score("IQ3_XS"), 35);
}

TEST(ModelDiscovery, QuantisationPreferenceAndVeryLowBitLabels) {
  const struct {
    const char* label;
    int score;
    bool low_bit;
  } cases[] = {
      {"Q4_K_M", 100, false}, {"Q4_K_S", 90, false}, {"Q5_K_M", 85, false}, {"Q4_0", 80, false},
      {"Q5_K_S", 75, false},  {"Q6_K", 60, false},   {"Q3_K_M", 40, false}, {"Q8_0", 30, false},
      {"F16", 0, false},      {"BF16", 0, false},    {"F32", 0, false},
      // Low-bit labels in any case, with each of the three prefixes.
      {"IQ2_XS", -1073741824, true}, {"iq1_s", -1073741824, true}, {"TQ1_0", -1073741824, true},
      {"Q2_K", -1073741824, true},
      // The table compares exactly: a lower-case known label is just another label.
      {"q4_k_m", 35, false}, {"Q3_K_S", 35, false}, {"IQ4_XS", 35, false}, {"K2", 35, false}, {"Q", 35, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quant_preference_score(c.label), c.score) << c.label;
    EXPECT_EQ(is_low_bit_quant(c.label), c.low_bit) << c.label;
  }
}

json siblings_of(std::initializer_list<std::pair<const char*, uint64_t>> files) {
  json out = json::array();
  for (auto [name, mb] : files) out.push_back({{"rfilename", name}, {"size", mb * 1048576}});
  return out;
}

TEST(ModelDiscovery, FilePickWithinTheBudget) {
  struct Case {
    json siblings;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {siblings_of({{"model-Q8_0.gguf", 3000}, {"model-Q4_K_M.gguf", 2000}}), "model-Q4_K_M.gguf"},
      {siblings_of({{"model-Q5_K_M.gguf", 2000}, {"model-Q4_K_S.gguf", 2000}}), "model-Q4_K_S.gguf"},
      {siblings_of({{"model-IQ2_XS.gguf", 900}, {"model-Q2_K.gguf", 900}, {"model-00001-of-00003.gguf", 900},
                    {"mmproj-model-f16.gguf", 900}, {"model.imatrix.gguf", 900}, {"README.md", 900}}),
       std::nullopt},
      {siblings_of({{"qwen2.5-7b-instruct-q3_k_s.gguf", 1300}}), std::nullopt},  // under 200 MiB per billion
      {siblings_of({{"model-Q4_K_M.gguf", 10039}, {"model-Q3_K_M.gguf", 10038}}), "model-Q3_K_M.gguf"},
      {json::array({{{"rfilename", "no-size-Q4_K_M.gguf"}}, {{"rfilename", "tiny-Q4_K_M.gguf"}, {"size", 1000}}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto picked = pick_discovery_file(c.siblings, 10038);
    EXPECT_EQ(picked ? std::optional<std::string>(picked->name) : std::nullopt, c.chosen) << c.siblings.dump();
  }
}

// A scripted hub: each address's body, or a connection failure when it has none.
struct ScriptedHubForDiscovery {
  std::map<std::string, std::string> bodies;
  std::vector<std::string> asked;
  DiscoveryFetch fetch() {
    return [this](const std::string& url) -> std::expected<std::string, std::string> {
      asked.push_back(url);
      auto it = bodies.find(url);
      if (it == bodies.end()) return std::unexpected("connection refused");
      return it->second;
    };
  }
};

std::string listing_url(const char* sort, const char* tag) {
  return std::string("https://hub.test/api/models?filter=gguf&pipeline_tag=") + tag + "&sort=" + sort +
         "&direction=-1&limit=45";
}

TEST(ModelDiscovery, RunMergesListingsPicksAndRanks) {
  HubOrigins hub;
  hub.origin = "https://hub.test";
  ScriptedHubForDiscovery scripted;
  scripted.bodies[listing_url("downloads", "text-generation")] =
      json::array({{{"id", "Qwen/Qwen2.5-7B-Instruct-GGUF"}, {"downloads", 100}, {"likes", 1}},
                   {{"id", "big/Model-70B-GGUF"}, {"downloads", 10}}})
          .dump();
  scripted.bodies[listing_url("downloads", "image-text-to-text")] =
      json::array({{{"id", "Qwen/Qwen3-8B-GGUF"}, {"downloads", 100}, {"likes", 1}, {"lastModified", nullptr}},
                   {{"id", "Qwen/Qwen2.5-7B-Instruct-GGUF"}, {"downloads", 5}}})
          .dump();
  scripted.bodies[listing_url("trendingScore", "text-generation")] = R"({"not":"a list"})";
  scripted.bodies["https://hub.test/api/models/Qwen/Qwen2.5-7B-Instruct-GGUF?blobs=true"] =
      json{{"siblings", siblings_of({{"qwen2.5-7b-instruct-Q4_K_M.gguf", 4500}})}}.dump();
  scripted.bodies["https://hub.test/api/models/Qwen/Qwen3-8B-GGUF?blobs=true"] =
      json{{"siblings", siblings_of({{"Qwen3-8B-Q4_K_M.gguf", 5000}})}}.dump();

  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  const DiscoveryRun run = run_model_discovery(hub, 16384, scripted.fetch(), 20000, later);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_TRUE(run.file_list_read);
  ASSERT_EQ(run.models.size(), 2u);
  // The newer Qwen generation wins; the older loses 100 points.
  EXPECT_EQ(run.models[0]["repo"], "Qwen/Qwen3-8B-GGUF");
  EXPECT_EQ(run.models[1]["repo"], "Qwen/Qwen2.5-7B-Instruct-GGUF");
  const json& first = run.models[0];
  EXPECT_EQ(first["rank"], 0);
  EXPECT_EQ(first["id"], "hf:Qwen/Qwen3-8B-GGUF");
  EXPECT_EQ(first["name"], "Qwen3-8B");
  EXPECT_EQ(first["params"], "8B");
  EXPECT_EQ(first["quant"], "Q4_K_M");
  EXPECT_EQ(first["min_vram_mb"], 5512);
  EXPECT_EQ(first["min_ram_gb"], 10);
  EXPECT_EQ(first["quality"], 8);
  EXPECT_EQ(first["speed_cpu"], "~4 tok/s");
  EXPECT_EQ(first["speed_gpu"], "~12 tok/s");
  EXPECT_EQ(first["description"], "fits 10038MB budget; Q4_K_M quant; 100 downloads");
  EXPECT_EQ(first["url"], "https://hub.test/Qwen/Qwen3-8B-GGUF/resolve/main/Qwen3-8B-Q4_K_M.gguf");
  // The 70B repository is skipped without asking for its files; the repeated id is asked once.
  for (const auto& url : scripted.asked) EXPECT_EQ(url.find("Model-70B"), std::string::npos) << url;
  EXPECT_EQ(std::count(scripted.asked.begin(), scripted.asked.end(),
                       "https://hub.test/api/models/Qwen/Qwen2.5-7B-Instruct-GGUF?blobs=true"),
            1);
}

TEST(ModelDiscovery, FailuresTellWhatHappened) {
  HubOrigins hub;
  hub.origin = "https://hub.test";
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  ScriptedHubForDiscovery unreachable;
  DiscoveryRun run = run_model_discovery(hub, 16384, unreachable.fetch(), 20000, later);
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.error, "could not reach Hugging Face: connection refused");

  // Listings read, but every file list failed: an answer with no models that says no list was read,
  // so the route does not keep it for a day.
  ScriptedHubForDiscovery no_files;
  no_files.bodies[listing_url("downloads", "text-generation")] =
      json::array({{{"id", "a/model-1b"}}, {{"id", "b/other-1b"}}}).dump();
  run = run_model_discovery(hub, 16384, no_files.fetch(), 20000, later);
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.models.empty());
  EXPECT_FALSE(run.file_list_read);

  // Past the deadline no file list is asked for.
  no_files.asked.clear();
  run = run_model_discovery(hub, 16384, no_files.fetch(), 20000, std::chrono::steady_clock::now());
  EXPECT_EQ(no_files.asked.size(), 4u);
}

}  // namespace
}  // namespace sivo::api::models
