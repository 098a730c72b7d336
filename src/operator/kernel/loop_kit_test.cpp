#include "operator/kernel/loop_kit.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

TEST(LoopKit, TransientErrors) {
  EXPECT_FALSE(is_transient_model_error("status of 400 and it timed out"));
  EXPECT_TRUE(is_transient_model_error("request TIMED OUT"));
  EXPECT_TRUE(is_transient_model_error("lane answered 503"));
  EXPECT_TRUE(is_transient_model_error("bad <|channel|> marker"));
  EXPECT_FALSE(is_transient_model_error("model not found"));
}

// The model as the retry reaches it: each call answers what `answer` gives for its number; the
// notices kept, the polls of a pending chat reply counted.
struct ScriptedRetry : RetryServices {
  Result<json> (*answer)(int call) = nullptr;
  int calls = 0, polls = 0;
  int pending_polls = 0;  // the chat reply is pending for the polls before this one
  bool cancel = false;
  std::vector<json> notices;
  boost::asio::awaitable<Result<json>> call(const json&) override { co_return answer(++calls); }
  bool cancelled() override { return cancel; }
  bool interactive_reply_pending() override { return ++polls < pending_polls; }
  void emit(json e) override { notices.push_back(std::move(e)); }
};

TEST(LoopKit, RetriesTransientErrorsWithNoticesThenGivesUp) {
  ScriptedRetry s;
  s.backoff = std::chrono::milliseconds(1);
  s.answer = [](int call) -> Result<json> { return fail("transport error " + std::to_string(call)); };
  Result<json> out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "transport error 3");
  EXPECT_EQ(s.calls, 3);
  ASSERT_EQ(s.notices.size(), 2u);
  EXPECT_TRUE(
      s.notices[0]["label"].get<std::string>().starts_with("Transient model-call error (attempt 1/3)"));

  s.calls = 0;
  s.answer = [](int) -> Result<json> { return fail("model not found"); };
  EXPECT_FALSE(sivo::testing::run_awaitable(call_model_with_retry(s, json::object())));
  EXPECT_EQ(s.calls, 1) << "not transient: no retry";
}

TEST(LoopKit, APausedCallWaitsForTheChatReplyAndACancelEndsIt) {
  ScriptedRetry s;
  s.pause_poll = std::chrono::milliseconds(1);
  s.pending_polls = 3;
  s.answer = [](int call) -> Result<json> {
    if (call == 1) return fail(std::string(kPausedForReply));
    return json{{"ok", true}};
  };
  Result<json> out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_TRUE(out);
  EXPECT_EQ(s.calls, 2);

  s.calls = 0;
  s.cancel = true;
  out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "build cancelled by the user");
  EXPECT_EQ(s.calls, 0) << "no request after a cancel";
}

TEST(LoopKit, ArgumentSummaries) {
  EXPECT_EQ(
      summarize_tool_args("write_file", {{"content", "é"}}),
      json({{"path", "index.html"}, {"content_bytes", 2}, {"content_chars", 1}, {"content_preview", "é"}}));
  EXPECT_EQ(summarize_tool_args("insert_after_line", {{"path", "a"}, {"line", 4}})["first_line"], 4);
  EXPECT_EQ(
      summarize_tool_args("replace_lines", {{"path", "a"}, {"first_line", "3"}, {"line", 4}})["first_line"],
      nullptr);
  EXPECT_EQ(summarize_tool_args("provider_add", {{"api_key", "sk-1"}, {"id", "x"}}),
            json({{"api_key", "****"}, {"id", "x"}}));
  EXPECT_TRUE(summarize_tool_args("web_fetch", {{"url", "u"}}).contains("input_preview"));
  EXPECT_EQ(
      summarize_tool_args("bash", {{"api_key", "sk-secret"}})["input_preview"].get<std::string>().find("sk-"),
      std::string::npos);
  EXPECT_EQ(split_verdict_warnings("ok; warnings: a | b ; c)."), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_verdict_warnings("no warnings here").empty());
  EXPECT_EQ(summarize_tool_args("read_file", {{"path", "a"}, {"offset", -1}, {"limit", 20}}),
            json({{"path", "a"}, {"offset", nullptr}, {"limit", 20}}));
}

// A preview folds every run of white space, Unicode spaces too, into one blank before the cut.
TEST(LoopKit, PreviewsFoldWhiteSpaceBeforeTheirCut) {
  EXPECT_EQ(collapse_whitespace_preview("  a\u00a0\u2003b \n\t c  ", 100), "a b c");
  // The fold comes first: the cut counts the folded text and its own marker keeps its line breaks.
  const std::string words = "start " + std::string(400, 'x') + "\n\n   end";
  EXPECT_EQ(collapse_whitespace_preview(words, 180),
            providers::truncate_feedback_middle("start " + std::string(400, 'x') + " end", 180));
}

}  // namespace
}  // namespace sivo::operator_::kernel
