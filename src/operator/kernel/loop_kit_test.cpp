#include "operator/kernel/loop_kit.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"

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

TEST(LoopKit, RetriesTransientErrorsWithNoticesThenGivesUp) {
  int calls = 0;
  std::vector<json> notices;
  RetryServices s;
  s.backoff = std::chrono::milliseconds(1);
  s.emit = [&](json e) { notices.push_back(std::move(e)); };
  s.call = [&](const json&) -> boost::asio::awaitable<Result<json>> {
    ++calls;
    co_return fail("transport error " + std::to_string(calls));
  };
  Result<json> out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "transport error 3");
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0]["label"].get<std::string>().starts_with("Transient model-call error (attempt 1/3)"));

  calls = 0;
  s.call = [&](const json&) -> boost::asio::awaitable<Result<json>> {
    ++calls;
    co_return fail("model not found");
  };
  EXPECT_FALSE(sivo::testing::run_awaitable(call_model_with_retry(s, json::object())));
  EXPECT_EQ(calls, 1) << "not transient: no retry";
}

TEST(LoopKit, APausedCallWaitsForTheChatReplyAndACancelEndsIt) {
  int calls = 0, polls = 0;
  RetryServices s;
  s.pause_poll = std::chrono::milliseconds(1);
  s.interactive_reply_pending = [&] { return ++polls < 3; };
  s.call = [&](const json&) -> boost::asio::awaitable<Result<json>> {
    if (++calls == 1) co_return fail(std::string(kPausedForReply));
    co_return json{{"ok", true}};
  };
  Result<json> out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 2);

  calls = 0;
  s.cancelled = [] { return true; };
  out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "build cancelled by the user");
  EXPECT_EQ(calls, 0) << "no request after a cancel";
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
}

}  // namespace
}  // namespace sivo::operator_::kernel
