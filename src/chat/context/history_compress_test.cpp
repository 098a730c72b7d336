// Pressure-driven shortening and folding, the fitter check and the budget report's JSON.
#include "chat/context/history_compress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/context/context_budget_report.h"
#include "chat/context/context_fit_check.h"
#include "context/testing/context_messages.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

using context::MessageList;
using context::testing::msg;
using nlohmann::json;

// A plan whose pressure is exactly `pressure` (usable room 1000).
context::ContextBudget plan_at(float pressure) {
  return context::ContextBudget{1000, static_cast<uint32_t>(pressure * 1000.0f + 0.5f), 0, 0.0f};
}

// `n` messages alternating user and assistant, each `bytes` long, after a system message.
MessageList bulky(size_t n, size_t bytes) {
  MessageList m{msg("system", "rules")};
  for (size_t i = 0; i < n; ++i)
    m.push_back(msg(i % 2 ? "assistant" : "user", std::string(bytes, 'a' + i % 26)));
  return m;
}

TEST(ShortenBulkyText, HeadMarkerTailAndJsonIndentation) {
  const std::string plain = std::string(100, 'h') + std::string(251, 'm') + std::string(50, 't');
  EXPECT_EQ(shorten_bulky_text(plain),
            std::string(100, 'h') + std::string(kTruncatedMarker) + std::string(50, 't'));
  EXPECT_EQ(shorten_bulky_text(std::string(200, 'x')), std::string(200, 'x'));
  // Characters, not bytes, at both ends.
  const std::string wide = "é" + std::string(300, 'x') + "ü";
  const std::string cut = shorten_bulky_text(wide);
  EXPECT_TRUE(cut.starts_with("é")) << cut;
  EXPECT_TRUE(cut.ends_with("ü"));
  EXPECT_TRUE(text::is_valid_utf8(cut));
  // A JSON object is indented first (two spaces), then cut.
  const std::string obj = json{{"k", std::string(380, 'v')}}.dump();
  const std::string out = shorten_bulky_text(obj);
  EXPECT_TRUE(out.starts_with("{\n  \"k\": \"vvv")) << out;
  // Text that only looks like JSON stays as it is.
  EXPECT_EQ(shorten_bulky_text("{not json"), "{not json");
}

TEST(CascadeCompressHistory, PressureThresholds) {
  struct Case {
    const char* name;
    float pressure;
    size_t messages;
    bool shortened, folded;
  };
  const Case cases[] = {
      {"exactly 0.8 changes nothing", 0.8f, 10, false, false},
      {"0.85 shortens only", 0.85f, 10, true, false},
      {"0.95 with 8 messages also folds", 0.95f, 7, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageList m = bulky(c.messages, 401);
    const MessageList before = m;
    cascade_compress_history(m, plan_at(c.pressure));
    const bool any_short = std::any_of(m.begin(), m.end(), [](const json& x) {
      return x["content"].get<std::string>().find(kTruncatedMarker) != std::string::npos;
    });
    const bool folded =
        m.size() > 1 && m[1]["content"].get<std::string>().starts_with("[Earlier conversation compressed]");
    EXPECT_EQ(any_short || folded, c.shortened);
    EXPECT_EQ(folded, c.folded);
    // The last six messages are never touched.
    ASSERT_GE(m.size(), 6u);
    for (size_t k = 1; k <= 6; ++k) EXPECT_EQ(m[m.size() - k], before[before.size() - k]);
  }
}

TEST(CascadeCompressHistory, OnlyOldBulkyToolAndAssistantTextsAreShortened) {
  MessageList m{
      msg("system", "rules"), msg("user", std::string(401, 'u')), msg("assistant", std::string(401, 'a')),
      msg("tool", json{{"rows", std::string(395, 'r')}}.dump()), msg("assistant", std::string(400, 'b'))};
  for (int i = 0; i < 6; ++i) m.push_back(msg("assistant", std::string(500, 'z')));
  cascade_compress_history(m, plan_at(0.85f));
  EXPECT_EQ(m[1]["content"], std::string(401, 'u'));  // user messages are not shortened
  EXPECT_EQ(m[2]["content"], std::string(100, 'a') + std::string(kTruncatedMarker) + std::string(50, 'a'));
  EXPECT_TRUE(m[3]["content"].get<std::string>().starts_with("{\n  \"rows\""));
  EXPECT_EQ(m[4]["content"], std::string(400, 'b'));  // 400 bytes is not bulky
  EXPECT_EQ(m.back()["content"], std::string(500, 'z'));
}

TEST(FitContextChanged, FitsTrimsOrRefuses) {
  using context::testing::tok;
  MessageList small{msg("system", tok(10)), msg("user", tok(10))};
  ContextCheckpoint cp;
  context::ContextBudget roomy = context::testing::usable_budget(10000);
  auto r = fit_context_changed("m", small, roomy, cp);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);

  MessageList long_history{msg("system", tok(100))};
  for (int i = 0; i < 10; ++i) {
    long_history.push_back(msg("user", tok(500)));
    long_history.push_back(msg("assistant", tok(500)));
  }
  long_history.push_back(msg("user", tok(100)));
  context::ContextBudget tight = context::testing::usable_budget(3000);
  r = fit_context_changed("m", long_history, tight, cp);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(*r);

  MessageList huge{msg("system", tok(100)), msg("user", tok(5000))};
  const MessageList before = huge;
  context::ContextBudget tiny = context::testing::usable_budget(1000);
  r = fit_context_changed("m", huge, tiny, cp);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(huge, before);  // refused, never cut
}

TEST(SerializeContextBudget, FieldsInOrderWithCounts) {
  ContextBudgetReport report;
  report.total_tokens = 900;
  report.retained_tokens = 700;
  report.effective_budget_tokens = 800;
  report.over_budget = true;
  report.stable_tokens = 300;
  report.volatile_tokens = 600;
  report.cacheable_tokens = 250;
  report.warnings = {"w"};
  for (auto cls : {context::BudgetClass::include, context::BudgetClass::include,
                   context::BudgetClass::summarize, context::BudgetClass::drop}) {
    context::LedgerChunk c;
    c.budget_class = cls;
    report.chunks.push_back(c);
  }
  const auto j = serialize_context_budget(report);
  EXPECT_EQ(j.dump(),
            R"({"total_tokens":900,"retained_tokens":700,"effective_budget_tokens":800,"over_budget":true,)"
            R"("stable_tokens":300,"volatile_tokens":600,"cacheable_tokens":250,"stable_prefix_hash":null,)"
            R"("chunk_count":4,"include_count":2,"summarize_count":1,"drop_count":1,"warnings":["w"]})");
  report.stable_prefix_hash = "abc";
  EXPECT_EQ(serialize_context_budget(report)["stable_prefix_hash"], "abc");
}

}  // namespace
}  // namespace sivo::chat
