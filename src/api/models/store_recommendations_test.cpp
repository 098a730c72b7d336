// The store's one suggestion: what is dismissed, installed or in use drops out, an installed model
// of a higher rank blocks its role, and required models and first-time roles lead.
#include "api/models/store_recommendations.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::models {
namespace {

using nlohmann::json;

json rec_card(std::string id, std::string role, int rank, bool required, std::string filename) {
  return json{{"id", id},       {"role", role},         {"recommended_rank", rank}, {"required", required},
              {"model_id", id}, {"filename", filename}, {"download_id", filename}};
}

SmartDefaultModel registry_row(std::string id, std::string role, int rank, std::string filename) {
  SmartDefaultModel m;
  m.id = id;
  m.role = role;
  m.model_id = id;
  m.download_id = filename;
  m.filename = filename;
  m.recommended_rank = rank;
  return m;
}

std::vector<std::string> suggested_ids(const json& setup, const std::vector<std::string>& installed,
                                       const std::vector<std::string>& current = {},
                                       const std::vector<std::string>& hidden = {},
                                       const std::vector<SmartDefaultModel>& registry = {}) {
  std::vector<std::string> out;
  for (const auto& r : build_store_recommendations(setup, installed, current, hidden, registry))
    out.push_back(r["id"]);
  return out;
}

TEST(StoreRecommendations, WhatIsLeftOutAndWhatLeads) {
  const json chat = rec_card("chat-a", "chat", 50, true, "Chat-A-Q4_K_M.gguf");
  const json chat_up = rec_card("chat-b", "chat", 90, true, "Chat-B-Q4_K_M.gguf");
  const json op = rec_card("op-a", "operator", 30, false, "Operator-A-Q4_K_M.gguf");
  const json image = rec_card("image-a", "image", 10, false, "Image-A.safetensors");
  const std::vector<SmartDefaultModel> registry = {
      registry_row("chat-old", "chat", 70, "Chat-Old-Q4_K_M.gguf")};

  EXPECT_TRUE(suggested_ids(json::object(), {}).empty());
  EXPECT_TRUE(suggested_ids(json{{"recommended_models", json::array()}}, {}).empty());
  EXPECT_TRUE(
      suggested_ids(json{{"recommended_models", {chat}}}, {"llama-server/Chat-A-Q4_K_M.gguf"}).empty());
  EXPECT_TRUE(suggested_ids(json{{"recommended_models", {chat}}}, {}, {"Chat-A-Q4_K_M.gguf"}).empty());
  EXPECT_TRUE(suggested_ids(json{{"recommended_models", {chat}}}, {}, {}, {"  CHAT-A "}).empty());

  // A missing required chat model leads a missing optional operator model.
  EXPECT_EQ(suggested_ids(json{{"recommended_models", {op, chat}}}, {}), std::vector<std::string>{"chat-a"});
  // An installed chat model of rank 70 drops the rank-50 one and makes the rank-90 one an upgrade,
  // which a missing optional image model goes before.
  const std::vector<std::string> installed = {"Chat-Old-Q4_K_M.gguf"};
  EXPECT_TRUE(suggested_ids(json{{"recommended_models", {chat}}}, installed, {}, {}, registry).empty());
  EXPECT_EQ(suggested_ids(json{{"recommended_models", {chat_up}}}, installed, {}, {}, registry),
            std::vector<std::string>{"chat-b"});
  EXPECT_EQ(suggested_ids(json{{"recommended_models", {chat_up, image}}}, installed, {}, {}, registry),
            std::vector<std::string>{"image-a"});
  // The same id twice: only the first can be returned.
  json twin = chat;
  twin["filename"] = "Other.gguf";
  const json one = build_store_recommendations(json{{"recommended_models", {twin, chat}}}, {}, {}, {}, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["filename"], "Other.gguf");
  EXPECT_EQ(one[0]["recommendation_badge"], "Recommended for you");
  EXPECT_EQ(one[0]["recommendation_status"], "recommended_missing");
}

}  // namespace
}  // namespace sivo::api::models
