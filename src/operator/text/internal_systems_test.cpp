// The internal systems catalogue and the readings of a request over it: the systems it names, whether
// it spans several, the tools it asks for, and the first path it mentions.
#include "operator/text/internal_systems.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"

namespace sivo::operator_ {
namespace {

std::vector<std::string> ids(const std::vector<const InternalSystem*>& systems) {
  std::vector<std::string> out;
  for (const auto* s : systems) out.emplace_back(s->id);
  return out;
}

TEST(InternalSystems, TheCatalogueHasItsTwelveSystemsInOrder) {
  ASSERT_EQ(internal_systems().size(), 12u);
  EXPECT_EQ(internal_systems().front().id, "workspace_files");
  EXPECT_EQ(internal_systems().back().id, "device_computer");
  EXPECT_FALSE(internal_systems()[7].private_by_default);  // the web
}

TEST(InternalSystems, SystemsAreNamedByWholeWordsAndSortedById) {
  EXPECT_EQ(ids(systems_named_by_request("Check the filesystem")), std::vector<std::string>{});
  EXPECT_EQ(ids(systems_named_by_request("check the files and my Inbox")),
            (std::vector<std::string>{"email", "workspace_files"}));
  EXPECT_EQ(ids(systems_named_by_request("open the model panel")),
            (std::vector<std::string>{"app_control", "models_runtime"}));
}

TEST(InternalSystems, ACrossSystemRequestLooksAtTwoSystemsOrMore) {
  const std::vector<testing::Row<std::string, bool>> cases = {
      {"Check the domain status and the email", true},
      {"Check the email", false},
      {"summarize my inbox", false},
      {"What is on my calendar and in my inbox?", true},
      {"write the calendar and the email", false},  // no cue word
      {"look at this repo and my inbox", true},
  };
  testing::expect_rows(cases, [](const std::string& request) { return is_cross_system_request(request); });
}

TEST(InternalSystems, TheAskedToolsFollowTheTableOrder) {
  EXPECT_EQ(cross_system_intent_tools("check my inbox, then my calendar, and the public endpoint"),
            (std::vector<std::string>{"calendar_get", "read_email_inbox", "domain_status"}));
  EXPECT_EQ(cross_system_intent_tools("the models and the model providers"),
            (std::vector<std::string>{"model_list", "provider_list"}));
  EXPECT_TRUE(cross_system_intent_tools("tidy the kitchen").empty());
}

TEST(InternalSystems, ThePathMentionIsAFileSystemPathNotAnAddressOrRoute) {
  EXPECT_EQ(extract_path_mentions("see https://x.org/a and POST /api/notes then write ~/notes/log.md."),
            "~/notes/log.md");
  EXPECT_EQ(extract_path_mentions("post /notes/new or save to (C:\\Users\\me\\note.txt)."),
            "C:\\Users\\me\\note.txt");
  EXPECT_EQ(extract_path_mentions("call /v1/items and /graphql, then read /etc/hosts"), "/etc/hosts");
  EXPECT_FALSE(extract_path_mentions("nothing here"));
  EXPECT_TRUE(is_http_route_mention("/users", "GET:"));
  EXPECT_FALSE(is_http_route_mention("/users", "read"));
  EXPECT_FALSE(is_http_route_mention("users", "get"));
}

TEST(InternalSystems, TheToolAnswerListsTheNamedSystemsAndTheirReadTools) {
  const std::string all = describe_internal_systems("");
  EXPECT_TRUE(all.starts_with("Sivo's internal systems (12):")) << all;
  const std::string mail = describe_internal_systems("check my inbox and calendar");
  EXPECT_TRUE(mail.starts_with("Systems this request touches (2):")) << mail;
  EXPECT_NE(mail.find("  read/status: read_email_inbox\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Call these read/status tools before reporting: calendar_get, read_email_inbox"),
            std::string::npos)
      << mail;
}

}  // namespace
}  // namespace sivo::operator_
