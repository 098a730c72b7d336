// The read/status tools a cross-system request still owes: those the transcript never called.
#include "operator/kernel/cross_system.h"

#include <gtest/gtest.h>

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;

// The call and its answer, as the transcript keeps them.
void use(json& transcript, const std::string& name, bool failed = false) {
  const std::string id = "u" + std::to_string(transcript.size());
  transcript.push_back(
      {{"role", "assistant"},
       {"content",
        json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}})}});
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

}  // namespace
}  // namespace sivo::operator_::kernel
