// The model store search: labels of a hub id, result order, how a request becomes the hub's
// listing address, the device figures with overrides, the installed match and the whole answer.
#include "api/models/store_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/models/store_order.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

TEST(StoreLabels, ParameterCountSizeHintAndSize) {
  struct Case {
    const char* id;
    double param_b;
    const char* hint;
    double estimated;
  };
  const Case cases[] = {
      {"Qwen/Qwen2.5-Coder-7B-Instruct", 7, "~7B", 4},
      {"meta/Llama-3.2-1B", 1, "~1B", 1},
      {"x-0.5b-and-1.5b", 1.5, "~1B", 1},
      {"mistral/mixtral-8x7b", 0, "?", 0},
      {"google/gemma-3-27b-it-qat", 27, "~27B", 16},
      {"bert-base", 0, "?", 0},
      {"a/model-7bb", 7, "~7B", 4},
      {"a/model-bbb", 0, "?", 0},
      {"a/tiny-0b", 0, "< 1B", 0},
      {"a/m-0.6b", 0.6, "< 1B", 0.3},
      {"a/m-1.2b", 1.2, "~1B", 1},
      {"a/m-70B", 70, "~70B", 42},
      {"a/m-14b", 14, "~14B", 8},
      {"a/m-infb-nanb", 0, "?", 0},  // words that read as no finite number are no size
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(param_b_from_text(c.id), c.param_b) << c.id;
    EXPECT_EQ(size_hint_text(c.id), c.hint) << c.id;
    EXPECT_DOUBLE_EQ(estimate_size_gb(param_b_from_text(c.id)), c.estimated) << c.id;
  }
  EXPECT_DOUBLE_EQ(estimate_size_gb(3), 2);
  EXPECT_DOUBLE_EQ(estimate_size_gb(8), 5);
}

TEST(StoreLabels, CapabilitiesSpeedAndPlatform) {
  EXPECT_EQ(capability_tags("unsloth/Qwen2.5-Coder-7B-Instruct-GGUF", {}, ""),
            (std::vector<std::string>{"coding", "chat"}));
  EXPECT_EQ(capability_tags("a/b", {"Vision"}, ""), (std::vector<std::string>{"vision"}));
  EXPECT_EQ(capability_tags("a/b", {}, "image-text-to-text"), (std::vector<std::string>{"vision"}));
  EXPECT_EQ(capability_tags("a/nomic-embed", {}, "sentence-similarity"),
            (std::vector<std::string>{"embedding"}));
  EXPECT_EQ(capability_tags("deepseek/R1-distill-math", {}, ""),
            (std::vector<std::string>{"reasoning", "math"}));
  EXPECT_EQ(capability_tags("a/plain", {"gguf"}, ""), (std::vector<std::string>{"general"}));

  const std::pair<double, const char*> speeds[] = {{0, "instant"}, {0.6, "instant"}, {1.2, "fast"},
                                                   {4, "fast"},    {7, "balanced"},  {27, "powerful"},
                                                   {70, "maximum"}};
  for (auto [p, word] : speeds) EXPECT_EQ(speed_tier(p), word) << p;

  const std::pair<double, const char*> badges[] = {
      {0, "Unknown"}, {1.5, "Works on all"}, {6, "Phone"}, {24, "Desktop GPU"}, {24.1, "Server"}};
  for (auto [s, tag] : badges) EXPECT_EQ(platform_badge(s).tag, tag) << s;
}

TEST(StoreLabels, DeviceFitRows) {
  struct Case {
    double s;
    DeviceMemory device;
    const char* reason;
    const char* colour;
    const char* gpu_word;
  };
  const DeviceMemory ram_only{0, 0, 16};
  const DeviceMemory gpus{24, 12, 64};
  const Case cases[] = {
      {0, gpus, "unknown_size", "unknown", "unknown"},
      {9, ram_only, "ram_clean", "green", "unknown"},
      {10, ram_only, "no_fit_refuse", "red", "unknown"},
      {10, gpus, "single_gpu_vram", "green", "yes"},
      {12, gpus, "vram_tight_or_combined", "orange", "tight"},
      {21, gpus, "vram_tight_or_combined", "orange", "tight"},
      {40, gpus, "gpu_ram_spillover", "orange", "no"},
      {60, gpus, "no_fit_refuse", "red", "no"},
  };
  for (const auto& c : cases) {
    const DeviceFit fit = classify_device_fit(c.s, c.device);
    EXPECT_EQ(fit.reason, c.reason) << c.s;
    EXPECT_EQ(fit.colour, c.colour) << c.s;
    EXPECT_EQ(gpu_fit_word(c.s, c.device), c.gpu_word) << c.s;
  }
}

TEST(StoreLabels, QueryAndQualityScores) {
  EXPECT_EQ(compute_query_score("qwen coder", "Qwen2.5-Coder-7B-Instruct-GGUF", "unsloth"), 1700);
  EXPECT_EQ(compute_query_score("7b", "model-7b", "x"), 2500);
  EXPECT_EQ(compute_query_score("   ", "model-7b", "x"), 0);
  EXPECT_EQ(compute_query_score("unsloth llama", "Qwen3-8B", "unsloth"), 400);
  EXPECT_EQ(compute_quality_score("Qwen3-8B-GGUF", "unsloth"), 1720);
  EXPECT_EQ(compute_quality_score("model-abliterated-merged-GGUF", "someone"), -4880);
  EXPECT_EQ(compute_quality_score("Model-Q4_K_M", kPublisherHandleB), 980);
}

json order_item(std::string id, uint64_t downloads, double param_b, std::string fit = "green") {
  return {{"id", id},
          {"author", std::string(repo_author(id))},
          {"downloads", downloads},
          {"likes", 0u},
          {"param_b", param_b},
          {"estimated_gb", estimate_size_gb(param_b)},
          {"device_fit", fit},
          {"query_score", 0},
          {"quality_score", 0}};
}

std::vector<std::string> ordered_ids(std::vector<json> items, std::string_view q, std::string_view sort) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const json& a, const json& b) { return compare_store_models(q, sort, a, b); });
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i["id"]);
  return ids;
}

TEST(StoreOrder, RelevanceThenSortMode) {
  json big = order_item("a/big-14b", 10, 14);
  json small = order_item("a/small-1b", 1000, 1);
  big["query_score"] = 2500;
  small["query_score"] = 1700;
  for (const char* sort : {"popular", "smallest", "largest", "liked", "fit", "recent"})
    EXPECT_EQ(ordered_ids({small, big}, "q", sort), (std::vector<std::string>{"a/big-14b", "a/small-1b"}))
        << sort;
  // Without search words the scores play no part.
  EXPECT_EQ(ordered_ids({big, small}, "", "popular"), (std::vector<std::string>{"a/small-1b", "a/big-14b"}));
  EXPECT_EQ(ordered_ids({big, small, order_item("a/unknown", 5, 0)}, "", "smallest"),
            (std::vector<std::string>{"a/unknown", "a/small-1b", "a/big-14b"}));
  EXPECT_EQ(ordered_ids({small, big}, "", "newest"), ordered_ids({small, big}, "", "popular"));

  const std::vector<json> fits = {
      order_item("r/small-red", 1, 1, "red"), order_item("r/big-red", 1, 40, "red"),
      order_item("o/orange", 1, 7, "orange"), order_item("u/unknown", 1, 0, "unknown"),
      order_item("g/green-1b", 1, 1),         order_item("g/green-7b", 1, 7)};
  EXPECT_EQ(ordered_ids(fits, "", "fit"),
            (std::vector<std::string>{"g/green-7b", "g/green-1b", "o/orange", "u/unknown", "r/small-red",
                                      "r/big-red"}));

  json known = order_item("unsloth/older", 1, 1);
  known["last_modified"] = "2024-01-01T00:00:00Z";
  json other = order_item("someone/newer", 1, 1);
  other["last_modified"] = "2025-06-01T00:00:00Z";
  json undated = order_item("unsloth/undated", 1, 1);
  json newer_known = order_item("unsloth/newer", 1, 1);
  newer_known["last_modified"] = "2025-01-01T00:00:00Z";
  EXPECT_EQ(ordered_ids({other, undated, known, newer_known}, "", "recent"),
            (std::vector<std::string>{"unsloth/newer", "unsloth/older", "unsloth/undated", "someone/newer"}));
}

TEST(StoreOrder, PublisherTierAndFitRank) {
  EXPECT_EQ(publisher_tier(order_item("Qwen/x", 0, 0)), 0);
  EXPECT_EQ(publisher_tier(order_item(std::string(kPublisherHandleB) + "/x", 0, 0)), 1);
  EXPECT_EQ(publisher_tier(order_item("someone/x-heretic", 0, 0)), 5);
  EXPECT_EQ(publisher_tier(order_item("unsloth/x-merged-abliterated", 0, 0)), 3);
  EXPECT_EQ(device_fit_rank("purple"), 2);
}

StoreSearchParams params_of(std::string_view query) {
  return read_store_search_params(http::QueryParams(query));
}

TEST(StoreSearch, RequestBecomesTheHubListing) {
  HubOrigins hub;
  hub.origin = "http://127.0.0.1:9";
  struct Case {
    const char* query;
    uint32_t hits;
    const char* search;  // the search parameter, "" for none
    const char* sort_key;
  };
  const Case cases[] = {
      {"", 200, "", "downloads"},
      {"min_size=2", 500, "", "downloads"},
      {"category=coding", 320, "coder%20code", "downloads"},
      {"q=qwen&max_size=8", 260, "qwen", "downloads"},
      {"q=qwen%2FQwen3%3A8b_instruct", 200, "qwen%20Qwen3%208b%20instruct", "downloads"},
      {"sort=Recent&limit=10", 120, "", "lastModified"},
      {"limit=100", 240, "", "downloads"},
  };
  for (const auto& c : cases) {
    const std::string url = hub_listing_url(hub, params_of(c.query));
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/api/models?filter=gguf&sort=" + std::string(c.sort_key) +
                                "&direction=-1&limit=" + std::to_string(c.hits) + "&expand%5B%5D=gated"))
        << c.query << " -> " << url;
    const auto at = url.find("&search=");
    EXPECT_EQ(at == std::string::npos ? std::string() : url.substr(at + 8), c.search) << c.query;
  }
  EXPECT_EQ(params_of("limit=0").limit, 1u);
  EXPECT_EQ(params_of("limit=500").limit, 100u);
  EXPECT_EQ(params_of("limit=many").limit, 50u);
  EXPECT_TRUE(params_of("fit=ALL").fit_all);
  EXPECT_FALSE(params_of("fit=some").fit_all);
  EXPECT_EQ(hub_search_text("", "large"), "27b 30b 35b 70b");
  EXPECT_EQ(hub_search_text("x", "poetry"), "x poetry");
}

TEST(StoreSearch, DeviceFiguresAndOverrides) {
  struct Case {
    const char* query;
    double total, biggest, ram;
    bool overridden;
  };
  const std::vector<uint64_t> measured_gpus = {8192, 16384};  // 8 and 16 GiB
  const uint64_t measured_ram = 32768;
  const Case cases[] = {
      {"", 24, 16, 32, false},
      {"device_vram_gb=0", 0, 0, 32, true},
      {"device_vram_gb=24", 24, 24, 32, true},
      {"device_vram_gb=24&device_biggest_vram_gb=12", 24, 12, 32, true},
      {"device_vram_gb=24&device_biggest_vram_gb=40", 24, 24, 32, true},
      {"device_ram_gb=0", 24, 16, 32, false},
      {"device_ram_gb=-4", 24, 16, 32, false},
      {"device_ram_gb=8.5", 24, 16, 8.5, true},
  };
  for (const auto& c : cases) {
    bool overridden = false;
    const DeviceMemory d = store_device_memory(measured_gpus, measured_ram, params_of(c.query), overridden);
    EXPECT_DOUBLE_EQ(d.total_vram_gb, c.total) << c.query;
    EXPECT_DOUBLE_EQ(d.biggest_vram_gb, c.biggest) << c.query;
    EXPECT_DOUBLE_EQ(d.total_ram_gb, c.ram) << c.query;
    EXPECT_EQ(overridden, c.overridden) << c.query;
  }
}

TEST(StoreSearch, InstalledMatchNeedsEqualKeysOrALongEnoughPart) {
  EXPECT_EQ(store_model_key("llama-server/Qwen3-8B-Q4_K_M.gguf"), "qwen38bq4km");
  EXPECT_EQ(store_model_key(" ollama/.gguf.gguf "), "");
  EXPECT_EQ(store_model_key("llama-server/llama-server/ollama/ollama/Tiny-1B.gguf"), "tiny1b");
  EXPECT_EQ(store_model_key("ollama/llama-server/Tiny-1B"), "llamaservertiny1b") << "llama-server/ goes first only";
  EXPECT_EQ(store_model_key("Tiny-1B.GGUF"), "tiny1bgguf") << "only the lower-case ending is the file type";
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  const Case cases[] = {
      {"qwen38bq4km", "qwen38bq4km", true},
      {"unslothqwen38bgguf", "qwen38b", true},  // 7 characters inside the longer key
      {"qwen", "qwen38bq4km", false},           // a short key inside every Qwen name
      {"phi3", "phi3", true},                   // short but equal
      {"abcdef", "xabcdefx", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_model_keys_match(c.a, c.b), c.match) << c.a << " / " << c.b;
    EXPECT_EQ(store_model_keys_match(c.b, c.a), c.match) << c.b << " / " << c.a;
  }
}

TEST(StoreSearch, AnswerFiltersLabelsAndCuts) {
  HubOrigins hub;
  hub.origin = "https://hub.test";
  const json hits = json::array({
      {{"modelId", "unsloth/Qwen3-8B-GGUF"},
       {"downloads", 500},
       {"likes", 7},
       {"tags", {"gguf", 3, "chat"}},
       {"lastModified", "2025-01-01"},
       {"gated", false}},
      {{"id", "someone/Qwen3-8B-abliterated-GGUF"}, {"downloads", "many"}, {"gated", nullptr}},
      {{"id", "gated/Model-7B"}, {"gated", "manual"}},
      {{"id", "private/Model-7B"}, {"private", true}},
      {{"id", ""}},
      "not an object",
      {{"id", "big/Model-70B-GGUF"}, {"downloads", 9000}},
      {{"id", "bert/bert-base"}, {"downloads", 9000}},
  });
  const DeviceMemory device{0, 0, 16};
  // The first names a different file of the same model: its key neither holds nor sits in the
  // hits' keys. The second is the first hit's repository itself.
  const std::vector<std::string> installed = {"llama-server/Qwen3-8B-Q4_K_M.gguf", "unsloth/Qwen3-8B-GGUF"};

  const json fit = build_store_search(hub, params_of("q=qwen"), hits, device, false, installed);
  ASSERT_EQ(fit["count"], 2);
  EXPECT_EQ(fit["fit_mode"], "fit");
  EXPECT_EQ(fit["query"], "qwen");
  EXPECT_EQ(fit["device_profile"]["total_ram_gb"], 16.0);
  const json& first = fit["models"][0];
  EXPECT_EQ(first["id"], "unsloth/Qwen3-8B-GGUF");
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first["hf_url"], "https://hub.test/unsloth/Qwen3-8B-GGUF");
  EXPECT_EQ(first["tags"], json({"gguf", "chat"}));
  EXPECT_EQ(first["device_fit_reason"], "ram_clean");
  EXPECT_EQ(first["load_fit_label"], "load_allowed");
  EXPECT_EQ(first["installed"], true);
  EXPECT_EQ(first["quality_score"], 1720);
  EXPECT_EQ(fit["models"][1]["downloads"], 0);
  EXPECT_EQ(fit["models"][1]["installed"], false);

  const json all = build_store_search(hub, params_of("fit=all&limit=3"), hits, device, false, {});
  ASSERT_EQ(all["count"], 3);
  EXPECT_EQ(all["models"][0]["id"], "big/Model-70B-GGUF");
  EXPECT_EQ(all["models"][0]["device_fit"], "red");
  EXPECT_EQ(all["models"][1]["device_fit"], "unknown");
  EXPECT_EQ(all["models"][0]["installed"], false);

  // A 7B hit near the query size passes a size bound that would drop it; an unrelated one does not.
  const json near =
      build_store_search(hub, params_of("q=qwen%207b&max_size=3&fit=all"),
                         json::array({{{"id", "a/qwen-7b"}}, {{"id", "a/other-14b"}}}), device, false, {});
  ASSERT_EQ(near["count"], 1);
  EXPECT_EQ(near["models"][0]["id"], "a/qwen-7b");

  const json chat_only =
      build_store_search(hub, params_of("category=coding&fit=all"), hits, device, false, {});
  EXPECT_EQ(chat_only["count"], 0);
  EXPECT_EQ(build_store_search(hub, params_of(""), json("not a list"), device, false, {})["count"], 0);
}

}  // namespace
}  // namespace sivo::api::models
