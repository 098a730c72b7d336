// The direct answer's request and reply: the system text with and without learned preferences,
// the tool-free body, and the answer read from the reply.
#include "operator/branches/direct_answer.h"

#include <gtest/gtest.h>

#include "operator/branches/read_routes.h"
#include "operator/model/security_contract.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr std::string_view kPersonaEnd =
    "never recommend external media services as a substitute for a local generation request.";

TEST(DirectAnswer, TheSystemTextEndsWithThePersonaOrThePreferenceLines) {
  const std::string bare = direct_answer_system_text_with({});
  EXPECT_TRUE(bare.starts_with(std::string(security_contract_text()) + "\n\nYou are Sivo Operator.")) << bare;
  EXPECT_TRUE(bare.ends_with(kPersonaEnd)) << "no heading without preferences: " << bare;
  EXPECT_EQ(bare.find("learned preferences"), std::string::npos);

  const std::string with = direct_answer_system_text_with({"- short answers", "- metric units"});
  EXPECT_EQ(with, bare + "\n\nThe user's learned preferences - apply them:\n- short answers\n- metric units");
}

TEST(DirectAnswer, TheBodyOffersNoToolsAndTheAnswerIsTheTrimmedContent) {
  const json body = direct_answer_body("lane-model", "SYSTEM", "PROMPT");
  EXPECT_EQ(body, json::parse(R"({"model":"lane-model",
      "messages":[{"role":"system","content":"SYSTEM"},{"role":"user","content":"PROMPT"}],
      "stream":false,"options":{"temperature":0.2,"num_predict":512},"think":false,
      "tools":[],"tool_choice":"none"})"));

  const std::vector<std::pair<json, std::string>> replies = {
      {json::parse(R"({"message":{"role":"assistant","content":"  The answer.\n"}})"), "The answer."},
      {json::parse(R"({"message":{"role":"assistant"}})"), ""},
      {json::parse(R"({"message":{"content":42}})"), ""},
      {json::parse(R"({"done":true})"), ""},
      {json::parse(R"([1,2])"), ""},
  };
  for (const auto& [reply, answer] : replies) EXPECT_EQ(direct_answer_text(reply), answer) << reply;
}

}  // namespace
}  // namespace sivo::operator_
