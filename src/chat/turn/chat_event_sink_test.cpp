// Chat events through a sink: compact serialisation, a client that has gone, the choice between
// token and replace for a corrected reply on both transports, and the SSE sink over a real event
// stream.
#include "chat/turn/chat_event_sink.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/turn/sse_chat_event_sink.h"
#include "chat/turn/testing/turn_fixtures.h"
#include "core/log.h"

namespace sivo::chat {
namespace {

using nlohmann::json;
using testing::RecordingSink;
using testing::run_awaitable;

TEST(ChatEventSinkTest, SendsCompactJsonAndReportsAGoneClient) {
  RecordingSink sink;
  EXPECT_TRUE(run_awaitable(send_chat_event(sink, json{{"type", "token"}, {"content", "a\nb"}})));
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], R"({"content":"a\nb","type":"token"})");
  sink.gone = true;
  EXPECT_FALSE(run_awaitable(send_chat_event(sink, json{{"type", "token"}})));
}

TEST(ChatEventSinkTest, CorrectedReplyIsAContinuationOrAReplace) {
  struct Case {
    const char* name;
    ChatSinkKind kind;
    std::string shown;
    std::string fresh;
    std::vector<json> want;
    bool logged;
  };
  const Case cases[] = {
      {"nothing shown, nothing new", ChatSinkKind::sse, "", "", {}, false},
      {"nothing shown", ChatSinkKind::sse, "", "Hi", {json{{"type", "token"}, {"content", "Hi"}}}, false},
      {"nothing shown, websocket",
       ChatSinkKind::websocket,
       "",
       "Hi",
       {json{{"type", "token"}, {"content", "Hi"}}},
       false},
      {"continuation after a trailing space",
       ChatSinkKind::sse,
       "Hello wor ",
       "Hello world.",
       {json{{"type", "token"}, {"content", "ld."}}},
       false},
      {"same text", ChatSinkKind::sse, "Hello", "Hello", {}, false},
      {"different text",
       ChatSinkKind::sse,
       "The answer is 4",
       "The result is 4",
       {json{{"type", "replace"}, {"text", "The result is 4"}}},
       true},
      {"websocket always replaces",
       ChatSinkKind::websocket,
       "abc",
       "abcdef",
       {json{{"type", "replace"}, {"text", "abcdef"}}},
       false},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    RecordingSink sink(c.kind);
    EXPECT_TRUE(run_awaitable(send_reply_text(sink, c.fresh, c.shown))) << c.name;
    EXPECT_EQ(sink.events, c.want) << c.name;
    EXPECT_EQ(capture.contains(
                  log::Stream::out,
                  "[Turn] the corrected reply could not be shown here: this client cannot take back text "
                  "it has shown - the conversation keeps the corrected one"),
              c.logged)
        << c.name;
  }
}

TEST(ChatEventSinkTest, SseSinkQueuesOneEventPerSendAndFailsOnceTheClientIsGone) {
  auto stream = std::make_shared<http::EventStream>(http::EventStreamOptions{});
  SseChatEventSink sink{http::EventSender(stream)};
  EXPECT_EQ(sink.kind(), ChatSinkKind::sse);
  EXPECT_TRUE(run_awaitable(send_chat_event(sink, json{{"type", "token"}, {"content", "x"}})));
  auto pulled = run_awaitable(stream->pull());
  auto* batch = std::get_if<http::EventBatch>(&pulled);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->events, std::vector<std::string>{R"({"content":"x","type":"token"})"});

  stream->close_receiver();
  EXPECT_FALSE(run_awaitable(send_chat_event(sink, json{{"type", "token"}, {"content", "y"}})));
}

}  // namespace
}  // namespace sivo::chat
