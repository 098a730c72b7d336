#include "providers/provider_model_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::providers {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

TEST(ModelIdSortKey, NumbersThenLoweredText) {
  EXPECT_EQ(model_id_sort_key("GPT-4o").first, (std::vector<uint32_t>{4}));
  EXPECT_EQ(model_id_sort_key("GPT-4o").second, "gpt-4o");
  EXPECT_EQ(model_id_sort_key("m-4294967296-2").first, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(model_id_sort_key("m-4294967295").first, (std::vector<uint32_t>{4294967295u}));
}

TEST(MergeModelIds, OrderAndDuplicates) {
  EXPECT_EQ(merge_model_ids({"gpt-3.5-turbo", "gpt-4-turbo", "GPT-4o"}, {"gpt-4o", " "}),
            (Ids{"GPT-4o", "gpt-4-turbo", "gpt-3.5-turbo"}));
  EXPECT_EQ(merge_model_ids({}, {" Claude-X ", "claude-x"}), (Ids{"Claude-X"}));
  EXPECT_EQ(merge_model_ids({"a-1", "a-1.5", "a"}, {}), (Ids{"a-1.5", "a-1", "a"}));
}

TEST(ListingReaders, PerKind) {
  EXPECT_EQ(
      read_ollama_tag_names(json::parse(R"({"models":[{"name":"b"},{"name":"a"},{"name":"b"},{"x":1}]})")),
      (Ids{"b", "a", "b"}));
  EXPECT_TRUE(read_ollama_tag_names(json::parse(R"({"error":"x"})")).empty());
  EXPECT_EQ(read_openai_model_ids(json::parse(R"({"data":[{"id":"m1"},{"id":2}]})")), (Ids{"m1"}));
  EXPECT_EQ(read_google_model_ids(
                json::parse(R"({"models":[{"name":"models/gemini-2.5-pro"},{"name":"models/x"}]})")),
            (Ids{"gemini-2.5-pro"}));
  EXPECT_EQ(read_listed_model_ids(json::parse(R"({"data":["a",{"id":"models/b"},{"name":"c"},{"id":" "}]})")),
            (Ids{"a", "b", "c"}));
  EXPECT_EQ(read_listed_model_ids(json::parse(R"([{"name":"z"}])")), (Ids{"z"}));
  EXPECT_EQ(read_listed_model_ids(json::parse(R"({"data":5,"models":["m"]})")), (Ids{}));
  // The bare "models/" is no id; an object's id wins over its name; a name loses its "models/".
  EXPECT_EQ(read_listed_model_ids(
                json::parse(R"(["models/",{"id":"i","name":"n"},{"name":"models/g1"},{"id":5}])")),
            (Ids{"i", "g1"}));
}

}  // namespace
}  // namespace sivo::providers
