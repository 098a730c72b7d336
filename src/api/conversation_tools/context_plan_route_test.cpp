// The context plan's pieces that need no node: the query reading, the output reserve for a range
// of windows, the request size with and without tool schemas, the slot list with its leases, the
// measured reuse cut to the youngest eight, and the snapshot listing of a real folder.
#include "api/conversation_tools/context_plan_route.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"

namespace sivo::api::conversation_tools {
namespace {

using nlohmann::json;

ContextPlanInputs plan_inputs_with_window(uint32_t effective) {
  ContextPlanInputs in;
  in.model = "qwen3-4b-q4_k_m.gguf";
  in.task = "Summarise the release notes of version 2.4.1 in three bullets.";
  in.prompt_tokens = 40;
  in.window.context_window = effective;
  in.window.desired_context_window = effective;
  in.window.theoretical_context_window = effective;
  in.window.backend_context_source = "planned-llama-server";
  in.cache = json::object();
  return in;
}

TEST(ContextPlanQuery, ReadsEachParameter) {
  struct Case {
    const char* query;
    const char* model;
    std::optional<uint32_t> prompt_tokens;
    bool tools;
    bool image;
    std::optional<std::string> mode;
  };
  const Case cases[] = {
      {"", "", std::nullopt, false, false, std::nullopt},
      {"model=%20tiny.gguf%20&prompt_tokens=abc", "tiny.gguf", std::nullopt, false, false, std::nullopt},
      {"prompt_tokens=%205000%20&tools=1", "", 5000u, true, false, std::nullopt},
      {"tools=off&has_reference_image=TRUE&mode=design", "", std::nullopt, false, true, "design"},
      {"tools=%20False%20&has_reference_image=0&prompt_tokens=4294967296", "", std::nullopt, false, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const ContextPlanQuery q = read_context_plan_query(c.query);
    EXPECT_EQ(q.model, c.model);
    EXPECT_EQ(q.prompt_tokens, c.prompt_tokens);
    EXPECT_EQ(q.tools, c.tools);
    EXPECT_EQ(q.has_reference_image, c.image);
    EXPECT_EQ(q.mode, c.mode);
  }
}

TEST(ContextPlanAnswer, OutputReserveFollowsTheEffectiveWindow) {
  struct Case {
    uint32_t window;
    uint32_t for_window;
    uint32_t tokens;
  };
  // The plan's window is raised to 2048 at least, so a 1000-token window plans with 512.
  const Case cases[] = {
      {1000, 250, 512}, {4096, 512, 512}, {8192, 512, 512}, {32768, 4096, 4096}, {200000, 8192, 8192}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const json answer = context_plan_answer(plan_inputs_with_window(c.window));
    const json& reserve = answer["context_capacity"]["output_reserve"];
    EXPECT_EQ(reserve["for_window"], c.for_window);
    EXPECT_EQ(reserve["tokens"], c.tokens);
    EXPECT_EQ(answer["runtime_context"]["effective_context_window"], c.window);
    EXPECT_EQ(answer["context_capacity"]["confirmed_slot_limit"]["effective_window_tokens"], c.window);
  }
}

TEST(ContextPlanAnswer, ToolSchemasCountOnlyWhenAsked) {
  ContextPlanInputs plain = plan_inputs_with_window(8192);
  ContextPlanInputs with_tools = plain;
  with_tools.tools = true;
  const json a = context_plan_answer(plain)["context_capacity"]["serialized_request"];
  const json b = context_plan_answer(with_tools)["context_capacity"]["serialized_request"];
  EXPECT_EQ(a["tool_schema_tokens"], 0);
  EXPECT_EQ(a["includes_tool_schemas"], false);
  EXPECT_EQ(a["request_tokens"], a["messages_tokens"]);
  EXPECT_GT(a["messages_tokens"].get<uint32_t>(), 200u) << "the standing system prompt is measured";
  EXPECT_GT(b["tool_schema_tokens"].get<uint32_t>(), 0u);
  EXPECT_EQ(b["includes_tool_schemas"], true);
  EXPECT_EQ(b["request_tokens"].get<uint32_t>(),
            b["messages_tokens"].get<uint32_t>() + b["tool_schema_tokens"].get<uint32_t>());
  EXPECT_EQ(a["messages_tokens"], b["messages_tokens"]);
}

TEST(ContextPlanAnswer, CarriesEveryPartOfThePlan) {
  ContextPlanInputs in = plan_inputs_with_window(16384);
  in.engine_slot_tokens = 16384;
  in.configured_chat_slots = 3;
  in.mode = "research";
  const json answer = context_plan_answer(in);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentic_context_plan", "context_capacity", "context_ledger",
                                            "context_memory_index", "model", "runtime_context", "workload"}));
  EXPECT_EQ(answer["workload"], "research");
  EXPECT_EQ(answer["agentic_context_plan"]["workload"], "research");
  EXPECT_EQ(answer["model"], in.model);
  EXPECT_TRUE(answer["runtime_context"]["backend_context_window"].is_null());
  EXPECT_TRUE(answer["runtime_context"]["adaptive_num_ctx"].is_null());
  const json& limit = answer["context_capacity"]["confirmed_slot_limit"];
  EXPECT_EQ(limit["engine_per_slot_tokens"], 16384);
  EXPECT_EQ(limit["confirmed"], true);
  EXPECT_EQ(limit["configured_chat_slots"], 3);
  EXPECT_EQ(limit["backend_source"], "planned-llama-server");
  const json& index = answer["context_memory_index"];
  ASSERT_GT(index["total_tokens"].get<uint32_t>(), 0u);
  EXPECT_DOUBLE_EQ(index["index_density"].get<double>(),
                   index["indexed_terms"].get<double>() / index["total_tokens"].get<double>());
  EXPECT_EQ(index["segment_count"], 2);
  EXPECT_GT(answer["context_ledger"]["total_tokens"].get<uint32_t>(), 0u);
  EXPECT_TRUE(answer["context_capacity"]["active_pack"].contains("policy"));

  // Nothing reported by the engine: not confirmed, null tokens.
  const json unconfirmed = context_plan_answer(plan_inputs_with_window(4096))["context_capacity"];
  EXPECT_EQ(unconfirmed["confirmed_slot_limit"]["confirmed"], false);
  EXPECT_TRUE(unconfirmed["confirmed_slot_limit"]["engine_per_slot_tokens"].is_null());
}

TEST(ContextPlanCache, SlotsOwnersAndLeases) {
  CacheReading empty;
  const json none = context_plan_cache(empty);
  EXPECT_EQ(none["slots"], json::parse(R"([{"conversation_id":null,"lease":null,"slot":0}])"));
  EXPECT_TRUE(none["engine_reported_slots"].is_null());
  EXPECT_EQ(none["measured_reuse"], json::array());

  CacheReading reading;
  reading.engine_reported_slots = 2;
  reading.slot_owners = {{1, 41}, {5, 77}};
  reading.lease = [](int32_t slot) -> std::optional<LeaseReading> {
    if (slot == 0) return std::nullopt;  // never leased
    if (slot == 1) return LeaseReading{.held = true};
    LeaseReading free;
    free.has_record = true;
    free.conversation_id = 77;
    free.attempt = 4;
    free.engine = "model.gguf@8192";
    free.reason = "turn_end";
    return free;
  };
  const json cache = context_plan_cache(reading);
  EXPECT_EQ(cache["engine_reported_slots"], 2);
  EXPECT_EQ(cache["slots"], json::parse(R"([
    {"conversation_id":null,"lease":null,"slot":0},
    {"conversation_id":41,"lease":{"open":true},"slot":1},
    {"conversation_id":77,"lease":{"attempt":4,"conversation_id":77,"engine":"model.gguf@8192","open":false,
     "reason":"turn_end"},"slot":5}
  ])"));

  // A free lease that never held a record reads as null.
  reading.lease = [](int32_t) -> std::optional<LeaseReading> { return LeaseReading{}; };
  EXPECT_TRUE(context_plan_cache(reading)["slots"][0]["lease"].is_null());
}

TEST(ContextPlanCache, ListsTheEightYoungestMeasurements) {
  CacheReading reading;
  for (int i = 0; i < 12; ++i) {
    const uint64_t age = static_cast<uint64_t>((i * 7) % 12) * 100;  // ages out of order
    reading.reuse.push_back(
        ReuseReading{.conversation_id = i + 1, .item = json{{"age_ms", age}}, .age_ms = age});
  }
  const json listed = context_plan_cache(reading)["measured_reuse"];
  ASSERT_EQ(listed.size(), 8u);
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i]["age_ms"], i * 100) << i;
}

TEST(ContextPlanSnapshots, ListsOnlyConversationSlotFiles) {
  testing::TempDir dir;
  for (const char* name :
       {"cid_12.slot", "notes.txt", "cid_x.slot", "cid_-3.slot", "cid_7.slot.tmp", "cid_.slot"})
    std::ofstream(dir.path() / name) << "kv-bytes";
  const json listed = list_slot_snapshots(
      dir.path(),
      [](int64_t cid) -> std::optional<std::string> {
        if (cid == 12) return std::string("m.gguf@4096");
        return std::nullopt;
      },
      [](int64_t cid) { return cid == -3; });
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  std::map<int64_t, json> by_id;
  for (const auto& s : listed) by_id[s["conversation_id"].get<int64_t>()] = s;
  EXPECT_EQ(by_id.at(12), json::parse(R"({"bytes":8,"conversation_id":12,"refused":false,
                                          "written_by_engine":"m.gguf@4096"})"));
  EXPECT_EQ(by_id.at(-3), json::parse(R"({"bytes":8,"conversation_id":-3,"refused":true,
                                          "written_by_engine":null})"));
  EXPECT_EQ(list_slot_snapshots(dir.path() / "missing", {}, {}), json::array());
}

}  // namespace
}  // namespace sivo::api::conversation_tools
