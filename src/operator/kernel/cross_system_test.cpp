// The read/status tools a cross-system request still owes: those the transcript never called.
#include "operator/kernel/cross_system.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

// The call and its answer, as the transcript keeps them.
void use(json& transcript, const std::string& name, bool failed = false, json input = json::object()) {
  const std::string id = "u" + std::to_string(transcript.size());
  transcript.push_back(
      {{"role", "assistant"},
       {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}});
  transcript.push_back(
      {{"role", "user"},
       {"content",
        json::array(
            {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "r"}, {"is_error", failed}}})}});
}

TEST(CrossSystem, OnlyTheAskedToolsNeverCalledAreOwed) {
  const std::string goal = "Check my inbox and my calendar, then save a note";
  const json none = json::array({{{"role", "user"}, {"content", goal}}});
  EXPECT_EQ(uncalled_cross_system_tools(goal, none),
            (std::vector<std::string>{"calendar_get", "read_email_inbox"}));
  json some = none;
  use(some, "read_email_inbox");
  use(some, "calendar_get", true);  // refused: it observed nothing
  EXPECT_EQ(uncalled_cross_system_tools(goal, some), std::vector<std::string>{"calendar_get"});
  use(some, "calendar_get");
  EXPECT_TRUE(uncalled_cross_system_tools(goal, some).empty());
  // A request about one system owes nothing.
  EXPECT_TRUE(uncalled_cross_system_tools("Check my inbox", none).empty());
  EXPECT_TRUE(
      cross_system_owed_reason({"calendar_get", "read_email_inbox"})
          .starts_with("cross-system request is not verified yet. Before claiming done, call the real "
                       "read/status tools for the requested systems: calendar_get, read_email_inbox. "));
}

// The receipt a cross-system request asks for is backed only by a write of exactly its file after
// the last status call; a request without receipt words, without a receipt file, or with status
// calls still owed is not this gate's to refuse.
TEST(CrossSystem, AReceiptIsBackedOnlyWhenWrittenAfterTheLastStatusCall) {
  const std::string goal = "Check my inbox and my calendar, then save a note to /tmp/n/status.md";
  json t = json::array({{{"role", "user"}, {"content", goal}}});
  use(t, "read_email_inbox");
  use(t, "write_file", false, {{"path", "/tmp/n/status.md"}, {"content", "x"}});
  use(t, "calendar_get");
  const std::optional<std::string> refused = receipt_not_backed(goal, t, "/home/p", {});
  ASSERT_TRUE(refused.has_value()) << "the note was written before the last status call";
  EXPECT_EQ(*refused,
            "the requested receipt/note must be written or updated after observing the real cross-system "
            "tools (calendar_get, read_email_inbox) so it is evidence-backed, not inferred from memory");
  json respelled = t;
  use(respelled, "write_file", false, {{"path", "/tmp/n/./status.md"}, {"content", "x"}});
  EXPECT_TRUE(receipt_not_backed(goal, respelled, "/home/p", {}).has_value())
      << "another spelling is no receipt";
  json edited = t;
  use(edited, "str_replace", false, {{"file", "/tmp/n/status.md"}});
  EXPECT_FALSE(receipt_not_backed(goal, edited, "/home/p", {}).has_value());

  // "~/" is read against the home folder when the goal names no requested file.
  const std::string home_goal = "Look at my inbox and my calendar and leave a summary in ~/notes";
  json h = json::array();
  use(h, "read_email_inbox");
  use(h, "calendar_get");
  EXPECT_TRUE(receipt_not_backed(home_goal, h, "/home/p", {}).has_value());
  use(h, "write_file", false, {{"path", "/home/p/notes"}});
  EXPECT_FALSE(receipt_not_backed(home_goal, h, "/home/p", {}).has_value());

  json owed = json::array();
  use(owed, "read_email_inbox");
  EXPECT_FALSE(receipt_not_backed(goal, owed, "/home/p", {}).has_value())
      << "the owed calls are refused first";
  EXPECT_FALSE(receipt_not_backed("Check my inbox and my calendar", t, "/home/p", {}).has_value());
  EXPECT_FALSE(receipt_not_backed("Check my inbox then save a note to /tmp/n/status.md", t, "/home/p", {}));
}

}  // namespace
}  // namespace sivo::operator_::kernel
