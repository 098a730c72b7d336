#include "mesh/handoff_follow.h"

#include <gtest/gtest.h>

namespace sivo::mesh {
namespace {

using nlohmann::json;

bool terminal(std::string_view status) { return status == "done" || status == "failed"; }

json event(int seq, json payload) { return json{{"seq", seq}, {"payload", std::move(payload)}}; }

TEST(FollowPage, CursorTailAndWhetherTheRunIsOverAndRead) {
  const struct {
    const char* name;
    json page;
    int64_t cursor;
    int64_t new_cursor, tail;
    bool terminal, more, progress;
  } cases[] = {
      {"a backlog page reads on at once",
       {{"events", {event(3, {{"type", "step"}}), event(4, {{"type", "step"}})}},
        {"tail", 9},
        {"has_more", true},
        {"status", "running"}},
       2,
       4,
       9,
       false,
       true,
       true},
      {"nothing new waits",
       {{"events", json::array()}, {"last_returned_seq", 4}, {"tail", 4}, {"status", "running"}},
       4,
       4,
       4,
       false,
       false,
       false},
      {"the last page of a finished run ends it",
       {{"events", {event(40, {{"type", "done"}})}},
        {"tail", 40},
        {"has_more", false},
        {"terminal_seq", 40},
        {"status", "done"}},
       39,
       40,
       40,
       true,
       false,
       true},
      {"a finished run still short of its terminal event reads on",
       {{"events", {event(30, {{"type", "x"}})}},
        {"tail", 40},
        {"has_more", false},
        {"terminal_seq", 40},
        {"status", "failed"}},
       20,
       30,
       40,
       true,
       true,
       true},
      {"without seqs the returned seq moves the cursor; last_seq stands for tail",
       {{"events", json::array()}, {"last_returned_seq", 6}, {"last_seq", 8}, {"status", "running"}},
       5,
       6,
       8,
       false,
       true,
       true},
      {"a returned seq behind the cursor keeps it",
       {{"last_returned_seq", 1}, {"status", "queued"}},
       5,
       5,
       5,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    const FollowPage page = read_follow_page(c.page, c.cursor, "100", terminal);
    EXPECT_EQ(page.new_cursor, c.new_cursor) << c.name;
    EXPECT_EQ(page.tail, c.tail) << c.name;
    EXPECT_EQ(page.terminal, c.terminal) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
    EXPECT_EQ(page.progress, c.progress) << c.name;
  }
}

TEST(FollowPage, CopiedEventsAreDefaultedRedactedAndCapped) {
  const json page{
      {"events",
       {event(1, {{"type", "step"}, {"agent", "coder"}, {"data", "wrote a.txt"}, {"timestamp", "50"}}),
        json{{"seq", 2}},  // no payload: moves the cursor, copies nothing
        event(3, {{"data", {{"files", 2}, {"api_key", "sk-live-123456"}}}}),
        event(4, {{"type", "log"}, {"data", "line one\nAuthorization: Bearer abc.def\nline three"}}),
        event(5, {{"type", "big"}, {"data", std::string(kCopiedEventDataBytes + 500, 'x')}})}},
      {"status", "running"}};
  const FollowPage read = read_follow_page(page, 0, "100", terminal);
  EXPECT_EQ(read.new_cursor, 5);
  ASSERT_EQ(read.events.size(), 4u);
  EXPECT_EQ(read.events[0].agent, "coder");
  EXPECT_EQ(read.events[0].event_type, "step");
  EXPECT_EQ(read.events[0].data, "wrote a.txt");
  EXPECT_EQ(read.events[0].timestamp, "50");
  EXPECT_EQ(read.events[1].agent, "operator");
  EXPECT_EQ(read.events[1].event_type, "op_event");
  EXPECT_EQ(read.events[1].timestamp, "100");
  EXPECT_NE(read.events[1].data.find("\"files\":2"), std::string::npos) << read.events[1].data;
  EXPECT_EQ(read.events[1].data.find("sk-live"), std::string::npos) << read.events[1].data;
  EXPECT_EQ(read.events[2].data.find("abc.def"), std::string::npos) << read.events[2].data;
  EXPECT_NE(read.events[2].data.find("line three"), std::string::npos);
  EXPECT_LT(read.events[3].data.size(), kCopiedEventDataBytes + 32);
  EXPECT_GE(read.events[3].data.size(), kCopiedEventDataBytes);
}

TEST(FollowPage, AHandoffEventCarriesItsStateAndExtras) {
  const db::SwarmEvent e = mesh_handoff_event("finished", json{{"device", "Desk"}, {"status", "done"}}, "7");
  EXPECT_EQ(e.agent, "mesh");
  EXPECT_EQ(e.event_type, "mesh_handoff");
  EXPECT_EQ(json::parse(e.data),
            (json{{"type", "mesh_handoff"}, {"state", "finished"}, {"device", "Desk"}, {"status", "done"}}));
  EXPECT_EQ(e.timestamp, "7");
}

}  // namespace
}  // namespace sivo::mesh
