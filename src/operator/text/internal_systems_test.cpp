// The internal systems catalogue and the readings of a request over it: the systems it names, whether
// it spans several, the tools it asks for, and the first path it mentions.
#include "operator/text/internal_systems.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// The manifest names every system and those the request touches; a request about the shell is
// sent to the bash tool, whether it says so in the request or in the call's intent.
TEST(InternalSystems, TheToolAnswersTheManifestOrSendsShellWorkToBash) {
  const nlohmann::json four =
      nlohmann::json::parse(internal_systems_answer("", "check my calendar, my inbox, the browser and the gpu", ""));
  EXPECT_EQ(four["kind"], "sivo_internal_systems_manifest");
  EXPECT_EQ(four["system_count"], 12);
  ASSERT_EQ(four["systems"].size(), 12u);
  EXPECT_EQ(four["systems"][0]["id"], "workspace_files");
  EXPECT_EQ(four["systems"][0]["hard_gate_tools"], nlohmann::json::array({"delete_file"}));
  EXPECT_EQ(four["systems"][7]["private_by_default"], false) << "the web is not private";
  EXPECT_EQ(four["matched_systems"], nlohmann::json::array({"calendar_tasks", "email", "models_runtime", "web_research"}));
  EXPECT_EQ(four["matched_system_count"], 4);
  EXPECT_EQ(four["p10_smoke_ready"], true);

  // Without a request argument the run's request is read; fewer than four systems is no smoke.
  const nlohmann::json run = nlohmann::json::parse(internal_systems_answer("", std::nullopt, "check my inbox"));
  EXPECT_EQ(run["request"], "check my inbox");
  EXPECT_EQ(run["matched_systems"], nlohmann::json::array({"email"}));
  EXPECT_EQ(run["p10_smoke_ready"], false);
  EXPECT_EQ(nlohmann::json::parse(internal_systems_answer("", "", "check my inbox"))["request"], "")
      << "an empty request argument is the request";

  struct Case {
    const char* intent;
    const char* request;
  };
  for (const Case c : {Case{"", "make a Folder for the clips"}, Case{"move files", ""}, Case{"", "open a Terminal"},
                       Case{"Run BASH", "tidy up"}}) {
    const std::string answer = internal_systems_answer(c.intent, c.request, "");
    EXPECT_TRUE(answer.starts_with("You already have the shell: call the bash tool directly, for example "
                                   "bash({\"command\": \"mkdir -p \\\"C:/path/video\\\""))
        << c.intent << " / " << c.request << ": " << answer;
    EXPECT_TRUE(answer.ends_with("Do not call internal_systems again for this.")) << answer;
  }
  EXPECT_FALSE(internal_systems_answer("moved", "", "").starts_with("You already")) << "\"move \" is a whole word";
}

}  // namespace
}  // namespace sivo::operator_
