// Stream decoders: every split of a stream into two chunks, at every byte, decodes the same as
// the whole stream; framing details of server-sent events and NDJSON.
#include "core/stream_decoder.h"

#include <gtest/gtest.h>

namespace sivo {
namespace {

std::vector<SseEvent> decode_sse(const std::vector<std::string_view>& chunks) {
  SseDecoder decoder;
  std::vector<SseEvent> events;
  for (auto c : chunks) decoder.feed(c, events);
  decoder.finish(events);
  return events;
}

std::string render(const std::vector<SseEvent>& events) {
  std::string out;
  for (const auto& e : events) out += e.event + "|" + e.data + "\n";
  return out;
}

TEST(SseDecoder, EverySplitPointDecodesTheSame) {
  const std::string_view streams[] = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"héllo wörld 日本語 🎉\"}}]}\n\ndata: [DONE]\n\n",
      "event: content_block_delta\r\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"Ünï\"}}\r\n\r\n"
      ": keep-alive\r\n\r\nevent: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n",
      "data: a\ndata: b\n\nevent: last\ndata: no blank line at the end",
  };
  for (auto stream : streams) {
    auto whole = render(decode_sse({stream}));
    ASSERT_FALSE(whole.empty());
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      EXPECT_EQ(render(decode_sse({stream.substr(0, cut), stream.substr(cut)})), whole) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
    EXPECT_EQ(render(decode_sse(bytes)), whole);
  }
}

TEST(SseDecoder, FramingRules) {
  struct Case {
    const char* label;
    std::vector<std::string_view> chunks;
    std::string rendered;  // "event|data" per event
  };
  const Case cases[] = {
      {"data lines join with a line feed; comments, id and retry alone make no event; a lone CR ends a line",
       {"data: a\ndata:  b\n\n: comment\n\nevent:  ping \n\nid: 7\nretry: 1\n\ndata:x\r\r\n\n"},
       "message|a\nb\nping|\nmessage|x\n"},
      {"an empty data line still makes an event, and each event starts with nothing left over",
       {"data:\n\nevent: e\ndata: 1\ndata: 2\n\ndata: z\n\n"},
       "message|\ne|1\n2\nmessage|z\n"},
      {"a multi-byte character split across chunks is kept whole, not replaced",
       {"data: \xE6\x97", "\xA5\n\n"},
       "message|日\n"},
      {"bytes that are not UTF-8 are replaced, never passed through",
       {"data: \xFF\n\n"},
       "message|\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(decode_sse(c.chunks)), c.rendered) << c.label;
}

TEST(NdjsonDecoder, SplitsRecordsAcrossChunksAndSkipsBlankLines) {
  const std::string_view stream = "{\"message\":{\"content\":\"Grüße\"}}\n\n  \n{\"done\":true}";
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    NdjsonDecoder decoder;
    std::vector<std::string> records;
    decoder.feed(stream.substr(0, cut), records);
    decoder.feed(stream.substr(cut), records);
    decoder.finish(records);
    ASSERT_EQ(records.size(), 2u) << cut;
    EXPECT_EQ(records[0], "{\"message\":{\"content\":\"Grüße\"}}");
    EXPECT_EQ(records[1], "{\"done\":true}");
  }
}

TEST(Utf8StreamDecoder, HoldsAnIncompleteSequenceForTheNextChunk) {
  const std::string_view text = "a€😀b";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8StreamDecoder d;
    auto out = d.feed(text.substr(0, cut));
    out += d.feed(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, text) << cut;
  }
  Utf8StreamDecoder d;
  EXPECT_EQ(d.feed("x\xE2\x82"), "x");
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  EXPECT_EQ(d.feed("\xFFy"), "\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace sivo
