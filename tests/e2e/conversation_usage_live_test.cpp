// The usage and transcript routes over what a real chat turn recorded: one socket turn of the tiny
// model leaves a usage row and a transcript of its conversation, which its account reads through
// /api/conversations/{id}/usage, /api/usage and /api/transcripts, and another account neither sees
// nor deletes.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The turn is read to its end and needs an answer, not a long one: the engine holds its replies
// short.
class ConversationUsageLive : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = short_replies();
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

json usage_json_of(const std::optional<HttpReply>& reply) {
  return reply && reply->status == 200 ? json::parse(reply->body, nullptr, false) : json();
}

TEST_F(ConversationUsageLive, ATurnsUsageAndTranscriptBelongToItsAccount) {
  const int64_t cid = new_conversation("counted", owner_token_);
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("Count this turn.", cid, "usage-1")));
  ASSERT_TRUE(chat->read_until_type("done", 180s).found) << node_->output();

  const std::string usage_path = "/api/conversations/" + std::to_string(cid) + "/usage";
  json usage;
  // The usage row is written just after "done".
  ASSERT_TRUE(wait_until(
      [&] {
        usage = usage_json_of(call("GET", usage_path, "", owner_token_));
        return usage.is_object() && usage.value("turns", 0) == 1;
      },
      10s))
      << usage.dump();
  EXPECT_EQ(usage["conversation_id"], cid);
  EXPECT_GT(usage["total_input_tokens"].get<int64_t>(), 0);
  EXPECT_GT(usage["total_output_tokens"].get<int64_t>(), 0);

  const json overview = usage_json_of(call("GET", "/api/usage?range=today", "", owner_token_));
  EXPECT_EQ(overview["range_days"], 1);
  EXPECT_GE(overview["request_count"].get<int64_t>(), 1);
  EXPECT_EQ(overview["local_tokens"].get<int64_t>() + overview["cloud_tokens"].get<int64_t>(),
            overview["total_tokens"].get<int64_t>());
  EXPECT_GE(overview["total_tokens"].get<int64_t>(),
            usage["total_input_tokens"].get<int64_t>() + usage["total_output_tokens"].get<int64_t>());

  const std::string session = "chat_" + std::to_string(cid);
  json listed;
  ASSERT_TRUE(wait_until(
      [&] {
        listed = usage_json_of(call("GET", "/api/transcripts", "", owner_token_));
        if (!listed.contains("transcripts")) return false;
        for (const json& t : listed["transcripts"])
          if (t["session_id"] == session) return true;
        return false;
      },
      10s))
      << listed.dump();
  const json transcript = usage_json_of(call("GET", "/api/transcripts/" + session, "", owner_token_));
  ASSERT_TRUE(transcript.is_object());
  EXPECT_EQ(transcript["session_id"], session);
  EXPECT_TRUE(transcript["messages"].is_array());
  EXPECT_FALSE(transcript["messages"].empty());

  // The other account: zeros, no transcript, and its delete leaves the transcript in place.
  const json foreign = usage_json_of(call("GET", usage_path, "", guest_token_));
  EXPECT_EQ(foreign["turns"], 0) << foreign.dump();
  EXPECT_EQ(foreign["total_input_tokens"], 0);
  const json foreign_overview = usage_json_of(call("GET", "/api/usage?range=all", "", guest_token_));
  EXPECT_EQ(foreign_overview["request_count"], 0) << foreign_overview.dump();
  const json foreign_list = usage_json_of(call("GET", "/api/transcripts", "", guest_token_));
  for (const json& t : foreign_list["transcripts"]) EXPECT_NE(t["session_id"], session);
  auto foreign_read = call("GET", "/api/transcripts/" + session, "", guest_token_);
  ASSERT_TRUE(foreign_read);
  EXPECT_EQ(foreign_read->status, 404);
  auto foreign_delete = call("DELETE", "/api/transcripts/" + session, "", guest_token_);
  ASSERT_TRUE(foreign_delete);
  EXPECT_EQ(foreign_delete->status, 200);
  auto still = call("GET", "/api/transcripts/" + session, "", owner_token_);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);

  // Its own account deletes it.
  auto deleted = call("DELETE", "/api/transcripts/" + session, "", owner_token_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  auto gone = call("GET", "/api/transcripts/" + session, "", owner_token_);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(json::parse(gone->body), (json{{"error", "transcript not found"}}));
}

}  // namespace
}  // namespace sivo::e2e
