// A local engine's refusal as both transports settle it: a refusal that is not for size is only
// noted; the first one for size asks again with the older half dropped; one after that says the
// shorter list did not fit either; a list with no older half to drop is only noted.
#include "chat/turn/engine_refusal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace sivo::chat {
namespace {

using nlohmann::json;

constexpr std::string_view kTooLong = R"({"error":{"message":"the request exceeds the available context size"}})";

context::MessageList conversation(int exchanges) {
  context::MessageList list{json{{"role", "system"}, {"content", "rules"}}};
  for (int i = 0; i < exchanges; ++i) {
    list.push_back(json{{"role", "user"}, {"content", "question " + std::to_string(i)}});
    list.push_back(json{{"role", "assistant"}, {"content", "answer " + std::to_string(i)}});
  }
  list.push_back(json{{"role", "user"}, {"content", "last"}});
  return list;
}

TEST(EngineRefusal, EachRefusalIsSettledByItsKindAndTheRetrySoFar) {
  struct Case {
    const char* name;
    uint16_t status;
    std::string_view body;
    bool retried;
    int exchanges;
    RefusalStep step;
    bool shorter;
  } cases[] = {
      {"not for size", 503, "loading", false, 3, RefusalStep::noted, false},
      {"first for size", 400, kTooLong, false, 3, RefusalStep::ask_again, true},
      {"for size after the retry", 400, kTooLong, true, 3, RefusalStep::still_too_long, false},
      {"for size with no older half", 400, kTooLong, false, 0, RefusalStep::noted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureNote failure;
    if (c.retried) note_failure(failure, FailureKind::context_capacity, "tiny", "first refusal.");
    bool retried = c.retried;
    context::MessageList messages = conversation(c.exchanges);
    const size_t before = messages.size();
    const EngineRefusal refusal{.status = c.status, .body = c.body, .model = "tiny", .log_tag = "[Test]"};
    EXPECT_EQ(settle_engine_refusal(refusal, failure, retried, messages), c.step);
    ASSERT_TRUE(failure.kind.has_value());
    EXPECT_EQ(messages.size() < before, c.shorter);
    EXPECT_EQ(retried, c.retried || c.step == RefusalStep::ask_again);
    if (c.step == RefusalStep::ask_again) {
      EXPECT_EQ(messages.front()["role"], "system") << "the system message stays";
      EXPECT_EQ(messages.back()["content"], "last") << "the message itself stays";
      EXPECT_NE(failure.detail.find("oldest messages dropped."), std::string::npos) << failure.detail;
    }
    if (c.step == RefusalStep::still_too_long) {
      EXPECT_EQ(failure.detail, "first refusal." + std::string(kRetryStillDidNotFitDetail));
    }
    if (c.status == 503) {
      EXPECT_EQ(*failure.kind, FailureKind::backend_unavailable);
    }
  }
}

}  // namespace
}  // namespace sivo::chat
