// A model call paused while a chat reply holds the model: the notice it sends, a failed resend
// that goes on to the next attempt without being classified, and the longest wait, timed on a
// manual clock.
#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/time.h"
#include "operator/kernel/loop_kit.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

// Each call answers what `answer` gives for its number; while `pending` the chat reply holds the
// model, and every poll of it moves the clock on by `per_poll`.
struct PausedModel : RetryServices {
  Result<json> (*answer)(int call) = nullptr;
  int calls = 0;
  bool pending = false;
  ManualClock manual;
  std::chrono::seconds per_poll{0};
  std::vector<std::string> labels;
  PausedModel() {
    clock = &manual;
    pause_poll = std::chrono::milliseconds(1);
    backoff = std::chrono::milliseconds(1);
  }
  boost::asio::awaitable<Result<json>> call(const json&) override { co_return answer(++calls); }
  bool interactive_reply_pending() override {
    manual.advance(per_poll);
    return pending;
  }
  void emit(json e) override { labels.push_back(e.value("label", "")); }
};

TEST(ModelRetryPause, AFailedResendAfterAPauseGoesOnWithoutANoticeOrItsClassification) {
  PausedModel s;
  // The resend fails with an error no retry would take; the pause path does not classify it.
  s.answer = [](int call) -> Result<json> {
    if (call == 1) return fail(std::string(kPausedForReply));
    if (call == 2) return fail("model not found");
    return json{{"ok", true}};
  };
  const Result<json> out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(s.calls, 3);
  EXPECT_EQ(s.labels, std::vector<std::string>{"step paused while a chat message is answered; resuming"});

  // On the last attempt the resend's failure is the call's.
  PausedModel last;
  last.answer = [](int call) -> Result<json> {
    if (call % 2 == 1) return fail(std::string(kPausedForReply));
    return fail("resend " + std::to_string(call) + " failed");
  };
  const Result<json> ended = sivo::testing::run_awaitable(call_model_with_retry(last, json::object()));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "resend 6 failed");
  EXPECT_EQ(last.calls, 6);
}

TEST(ModelRetryPause, APauseEndsAfterItsLongestWaitAndACancelDuringItEndsTheCall) {
  struct Row {
    std::chrono::seconds per_poll;
    bool cancel_while_paused;
    const char* error;
    int polls;
  } rows[] = {
      // The polls at 300 and at exactly 600 s still wait; the one at 900 s ends the pause.
      {std::chrono::seconds(300), false, "paused for a reply for over ten minutes", 3},
      {std::chrono::seconds(0), true, "build cancelled by the user", 1},
  };
  for (const Row& row : rows) {
    struct Cancelling : PausedModel {
      bool cancel_on_pause = false;
      int polls = 0;
      bool cancelled() override { return cancel_on_pause && polls > 0; }
      bool interactive_reply_pending() override {
        ++polls;
        return PausedModel::interactive_reply_pending();
      }
    } s;
    s.per_poll = row.per_poll;
    s.pending = true;
    s.cancel_on_pause = row.cancel_while_paused;
    s.answer = [](int) -> Result<json> { return fail(std::string(kPausedForReply)); };
    const Result<json> out = sivo::testing::run_awaitable(call_model_with_retry(s, json::object()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, row.error);
    EXPECT_EQ(s.calls, 1) << "nothing is sent again while the reply is pending";
    EXPECT_EQ(s.polls, row.polls) << row.error;
  }
}

}  // namespace
}  // namespace sivo::operator_::kernel
