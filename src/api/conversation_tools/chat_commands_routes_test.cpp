// The chat page's shortcut list and the test mail's choice of destination.
#include "api/conversation_tools/chat_commands_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::conversation_tools {
namespace {

using nlohmann::json;

TEST(ChatCommands, NineShortcutsInTheirOrderEachWithTwoKeys) {
  const json list = chat_command_list();
  const std::vector<std::string> commands{"Tell Sivo the task normally",
                                          "/goal",
                                          "/note",
                                          "/notes",
                                          "/understand",
                                          "/computer",
                                          "/dashboard",
                                          "/rarerorid",
                                          "/settings"};
  ASSERT_EQ(list.size(), commands.size()) << list;
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(list[i]["command"], commands[i]) << i;
    EXPECT_EQ(list[i].size(), 2u) << list[i];
    EXPECT_TRUE(list[i]["description"].is_string()) << list[i];
  }
  EXPECT_EQ(list[3]["description"], "List saved notes, optionally filtered: /notes garden");
  EXPECT_EQ(list, chat_command_list()) << "the same list on every call";
}

TEST(TestEmailDestination, TheFirstPresentKeyDecides) {
  struct Row {
    const char* what;
    json settings;
    const char* destination;
  };
  const std::vector<Row> rows{
      {"email_to first", json{{"email_to", " to@x.org "}, {"email", "e@x.org"}, {"smtp_user", "u@x.org"}},
       "to@x.org"},
      {"blank email_to still decides", json{{"email_to", "   "}, {"email", "e@x.org"}}, ""},
      {"email_to that is no text decides too", json{{"email_to", 5}, {"email", "e@x.org"}}, ""},
      {"email without email_to", json{{"email", "\te@x.org\n"}, {"smtp_user", "u@x.org"}}, "e@x.org"},
      {"the SMTP user name last", json{{"smtp_user", "u@x.org"}, {"smtp_host", "mail.x.org"}}, "u@x.org"},
      {"none of the three", json{{"smtp_host", "mail.x.org"}}, ""},
      {"settings that are no object", json::array({"email_to", "a@x.org"}), ""},
  };
  for (const Row& row : rows) EXPECT_EQ(test_email_destination(row.settings), row.destination) << row.what;
}

}  // namespace
}  // namespace sivo::api::conversation_tools
