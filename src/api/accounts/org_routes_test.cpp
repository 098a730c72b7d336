// The organisation routes over a real database and socket: the list with create, join, invite,
// leave and delete; the brain's settings, sub-account registry, machines, connectors, memory and
// locks with their refusals, with members that are accounts of their own; one lock of the node's
// list under concurrent writers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "api/accounts/organizations.h"
#include "api/accounts/testing/accounts_route_server.h"
#include "db/settings_store.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_issue.h"

namespace sivo::api::accounts {
namespace {

using nlohmann::json;

class OrgRoutesTest : public ::testing::Test, protected testing::AccountsRouteServer {
 protected:
  // A request of the account acting now (see act_as); the owner's machine (the local key) before.
  std::pair<int, json> ask(const std::string& method, const std::string& path, const json& body = nullptr) {
    return call(method, path, body, token_);
  }
  // The first name given becomes the device's account name, and its requests are the owner's
  // (the local key); any other name acts with a token of its own account of this node.
  void act_as(const std::string& name) {
    if (owner_name_.empty()) {
      owner_name_ = name;
      ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, 1, "username", name).has_value());
    }
    if (name == owner_name_) {
      token_.reset();
      return;
    }
    token_ = server::auth::issue_device_grant_token(f.db(), nullptr, server::auth::testing::kTestSecret,
                                                    {name, "", "app", "signed in"}, f.now());
    ASSERT_FALSE(token_->empty());
  }
  int64_t account_of(const std::string& name) {
    return server::auth::resolve_subject_user_id(f.db(), name).value();
  }
  json stored_orgs() { return json::parse(db::get_setting(f.db(), nullptr, 1, "orgs").value_or("null")); }

 private:
  std::string owner_name_;
  std::optional<std::string> token_;
};

TEST_F(OrgRoutesTest, CreateJoinInviteLeaveAndDelete) {
  EXPECT_EQ(ask("GET", "/api/orgs").second, json::array());
  act_as("ana");
  auto [status, first] = ask("POST", "/api/orgs", json::object());
  ASSERT_EQ(status, 200);
  EXPECT_EQ(first,
            (json{{"id", 1},
                  {"member_count", 1},
                  {"members",
                   json::array({{{"email", ""}, {"role", "owner"}, {"user_id", 1}, {"username", "ana"}}})},
                  {"name", "Organization"},
                  {"role", "owner"},
                  {"slug", "organization"}}));
  auto second = ask("POST", "/api/orgs", {{"name", "  Acme  Labs!"}}).second;
  EXPECT_EQ(second["name"], "Acme  Labs!");
  EXPECT_EQ(second["slug"], "acme-labs");
  EXPECT_EQ(stored_orgs()[1]["invite_code"].get<std::string>().rfind("INV-2-", 0), 0u);
  EXPECT_FALSE(second.contains("invite_code"));

  // Another account of this node joins with the code, once, whatever spaces surround it. The code
  // carries a random part: the id and the time alone would be guessed.
  const std::string code = ask("POST", "/api/orgs/2/invite").second["invite_code"];
  const std::string other_code = ask("POST", "/api/orgs/2/invite").second["invite_code"];
  EXPECT_NE(code.substr(code.rfind('-')), other_code.substr(other_code.rfind('-')));
  EXPECT_EQ(other_code.rfind("INV-2-", 0), 0u) << other_code;
  EXPECT_EQ(other_code.size() - other_code.rfind('-') - 1, 16u) << other_code;
  act_as("ben");
  EXPECT_EQ(ask("POST", "/api/orgs/join", {{"invite_code", "  " + code + " "}}).second,
            (json{{"detail", "Invalid invite code"}}))
      << "a replaced code no longer works";
  EXPECT_EQ(ask("POST", "/api/orgs/join", {{"invite_code", "inv" + other_code.substr(3)}}).second,
            (json{{"detail", "Invalid invite code"}}));
  EXPECT_EQ(ask("POST", "/api/orgs/join", {{"invite_code", 5}}).second,
            (json{{"detail", "invite_code is required"}}));
  EXPECT_EQ(ask("GET", "/api/orgs").second, json::array()) << "another account's organisations are not ben's";
  EXPECT_EQ(ask("GET", "/api/orgs/2").second, (json{{"detail", "Organization not found"}}));
  for (int i = 0; i < 2; ++i) {
    auto joined = ask("POST", "/api/orgs/join", {{"invite_code", "  " + other_code + " "}}).second;
    EXPECT_EQ(joined, (json{{"name", "Acme  Labs!"},
                            {"ok", true},
                            {"org_id", 2},
                            {"role", "member"},
                            {"slug", "acme-labs"}}));
  }
  const int64_t ben = account_of("ben");
  ASSERT_NE(ben, 1);
  const auto as_ben = ask("GET", "/api/orgs/2").second;
  EXPECT_EQ(as_ben["role"], "member");
  EXPECT_EQ(as_ben["members"],
            json::array({{{"email", ""}, {"role", "owner"}, {"user_id", 1}, {"username", "ana"}},
                         {{"email", ""}, {"role", "member"}, {"user_id", ben}, {"username", "ben"}}}));
  ASSERT_EQ(ask("GET", "/api/orgs").second.size(), 1u);
  EXPECT_EQ(ask("GET", "/api/orgs").second[0]["id"], 2);
  // A plain member neither deletes the organisation nor replaces its code; a third account, not
  // a member, finds neither.
  EXPECT_EQ(ask("DELETE", "/api/orgs/2"), (std::pair{403, json{{"detail", "Admin access required"}}}));
  EXPECT_EQ(ask("POST", "/api/orgs/2/invite").first, 403);
  act_as("cy");
  EXPECT_EQ(ask("DELETE", "/api/orgs/2").second, (json{{"detail", "Organization not found"}}));
  EXPECT_EQ(ask("DELETE", "/api/orgs/2/members/me").second, (json{{"detail", "Organization not found"}}));
  act_as("ana");
  EXPECT_EQ(ask("GET", "/api/orgs/2").second["member_count"], 2);
  EXPECT_EQ(ask("GET", "/api/orgs/2").second["role"], "owner");
  EXPECT_EQ(ask("GET", "/api/orgs/02").second, (json{{"detail", "Organization not found"}}));
  act_as("ben");
  EXPECT_EQ(ask("DELETE", "/api/orgs/2/members/me").second, (json{{"ok", true}}));
  EXPECT_EQ(ask("GET", "/api/orgs/2").second, (json{{"detail", "Organization not found"}}));
  act_as("ana");
  EXPECT_EQ(ask("GET", "/api/orgs/2").second["member_count"], 1);
  EXPECT_EQ(ask("POST", "/api/orgs/9/invite").second, (json{{"detail", "Organization not found"}}));

  // Ids after a delete never repeat one still in the list.
  ask("POST", "/api/orgs", {{"name", "Third"}});
  EXPECT_EQ(ask("DELETE", "/api/orgs/2").second, (json{{"ok", true}}));
  EXPECT_EQ(ask("DELETE", "/api/orgs/2").second, (json{{"detail", "Organization not found"}}));
  EXPECT_EQ(ask("POST", "/api/orgs", {{"name", "Fourth"}}).second["id"], 4);
  std::set<int64_t> ids;
  for (const auto& org : ask("GET", "/api/orgs").second) ids.insert(org["id"].get<int64_t>());
  EXPECT_EQ(ids, (std::set<int64_t>{1, 3, 4}));

  // A caller without the local key or a token changes and reads nothing.
  EXPECT_EQ(call("GET", "/api/orgs", nullptr, "").first, 401);
  EXPECT_EQ(call("POST", "/api/orgs", json::object(), "").first, 401);
  EXPECT_EQ(call("POST", "/api/orgs", json::object(), "not-a-token").first, 401);
  EXPECT_EQ(ask("POST", "/api/orgs", json()).first, 200);
  http::Headers keyed;
  keyed.add("x-sivo-local-key", std::string(server::auth::testing::kTestLocalKey));
  EXPECT_EQ(server().send("POST", "/api/orgs", std::move(keyed), "{not json").status, 400);
}

TEST_F(OrgRoutesTest, BrainSettingsAreCheckedOnTheMergedValuesAndAudited) {
  act_as("ana");
  ask("POST", "/api/orgs", {{"name", "Acme"}});
  auto summary = ask("GET", "/api/orgs/1/brain").second;
  EXPECT_EQ(summary["settings"], default_brain_settings());
  EXPECT_EQ(summary["memory_count"], 0);
  EXPECT_EQ(summary["active_locks"], json::array());
  EXPECT_EQ(summary["role"], "owner");
  EXPECT_TRUE(stored_orgs()[0].contains("brain"));

  const struct {
    json body;
    int status;
    std::string detail;
  } kCases[] = {
      {{{"retention_days", 0}}, 400, "retention_days must be between 1 and 3650"},
      {{{"retention_days", 3651}}, 400, "retention_days must be between 1 and 3650"},
      {{{"resource_sharing", "x"}, {"memory_scope", "y"}}, 400, "Invalid resource_sharing"},
      {{{"memory_scope", "Team"}}, 400, "Invalid memory_scope"},
      {{{"default_classification", "secret"}}, 400, "Invalid default_classification"},
      {{{"retention_days", 1}}, 200, ""},
      {{{"retention_days", 3650}}, 200, ""},
      {{{"retention_days", "30"}}, 200, ""},
      {{{"retention_days", 30.5}}, 200, ""},
      {json::object(), 200, ""},
  };
  for (const auto& c : kCases) {
    auto [status, answer] = ask("PUT", "/api/org-brain/1/settings", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(answer, (json{{"detail", c.detail}})) << c.body;
    }
  }
  auto stored = ask("PUT", "/api/orgs/1/brain/settings", {{"memory_scope", 5}, {"enabled", true}}).second;
  EXPECT_EQ(stored["settings"]["memory_scope"], 5);
  EXPECT_EQ(stored["settings"]["retention_days"], 30.5);
  EXPECT_EQ(stored["settings"]["updated_by"], 1);
  EXPECT_EQ(stored["settings"]["updated_at"], "2024-01-01T00:00:00Z");
  const auto events = ask("GET", "/api/org-brain/1/security-events").second["events"];
  ASSERT_EQ(events.size(), 6u) << events;
  EXPECT_EQ(events.back()["event_type"], "single_brain_settings_updated");
  EXPECT_EQ(events.back()["detail"], (json{{"enabled", true}, {"memory_scope", "private_first"}}));
  EXPECT_EQ(events.back()["subject_id"], "1");

  auto sub = ask("POST", "/api/org-brain/1/subaccounts", {{"label", "  Night shift "}}).second;
  EXPECT_EQ(sub["subaccount"]["label"], "Night shift");
  EXPECT_EQ(sub["subaccount"]["role"], "employee");
  EXPECT_EQ(sub["subaccount"]["status"], "active");
  EXPECT_EQ(sub["subaccount"]["user_id"], nullptr);
  EXPECT_EQ(sub["subaccount"]["username"], "");
  EXPECT_EQ(ask("POST", "/api/org-brain/1/subaccounts", {{"label", "x"}, {"role", "boss"}}).second["detail"],
            "Invalid role");
  for (const json& label : {json("  "), json(7), json(nullptr)})
    EXPECT_EQ(ask("POST", "/api/org-brain/1/subaccounts", {{"label", label}}),
              (std::pair{400, json{{"detail", "label is required"}}}))
        << label;
  EXPECT_EQ(ask("POST", "/api/org-brain/1/subaccounts", {{"label", "x"}, {"status", "gone"}}).second["detail"],
            "Invalid status");
  EXPECT_EQ(ask("GET", "/api/org-brain/1/subaccounts").second["subaccounts"].size(), 1u);
  EXPECT_EQ(ask("GET", "/api/org-brain/1/security-events").second["events"].back()["event_type"],
            "org_subaccount_registered");

  // A plain member may read the registry but not change settings or read the trail.
  const std::string code = ask("POST", "/api/orgs/1/invite").second["invite_code"];
  act_as("ben");
  ask("POST", "/api/orgs/join", {{"invite_code", code}});
  EXPECT_EQ(ask("PUT", "/api/org-brain/1/settings", json::object()),
            (std::pair{403, json{{"detail", "Admin access required"}}}));
  EXPECT_EQ(ask("GET", "/api/org-brain/1/security-events").first, 403);
  EXPECT_EQ(ask("GET", "/api/org-brain/1/subaccounts").first, 200);
  act_as("cy");
  EXPECT_EQ(ask("GET", "/api/org-brain/1"), (std::pair{404, json{{"detail", "Organization not found"}}}));
  EXPECT_EQ(ask("PUT", "/api/org-brain/1/settings", json::object()).first, 404);
  EXPECT_EQ(ask("GET", "/api/org-brain/7").first, 404);
}

TEST_F(OrgRoutesTest, MachinesAndConnectorsAreReplacedByTheirKey) {
  act_as("ana");
  ask("POST", "/api/orgs", {{"name", "Acme"}});
  EXPECT_EQ(ask("POST", "/api/org-brain/1/machines", {{"device_id", "  "}, {"name", "x"}}).second["detail"],
            "device_id and name are required");
  EXPECT_EQ(
      ask("POST", "/api/org-brain/1/machines", {{"device_id", "d1"}, {"name", "x"}, {"status", "Online"}})
          .second["detail"],
      "Invalid status");
  ask("POST", "/api/org-brain/1/machines", {{"device_id", "d1"}, {"name", "Desk"}, {"platform", nullptr}});
  ask("POST", "/api/org-brain/1/machines", {{"device_id", "d2"}, {"name", "Lab"}, {"status", 3}});
  auto again = ask("POST", "/api/org-brain/1/machines", {{"device_id", " d1 "}, {"name", "Desk 2"}}).second;
  EXPECT_EQ(again["machine"]["platform"], "unknown");
  const auto machines = ask("GET", "/api/orgs/1/brain/machines").second["machines"];
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0]["name"], "Desk 2");
  EXPECT_EQ(machines[0]["id"], "node_d1");
  EXPECT_EQ(machines[1]["status"], "online");

  const struct {
    json body;
    std::string detail;
  } kRefused[] = {
      {{{"connector_key", "gh"}}, "connector_key and display_name are required"},
      {{{"connector_key", "gh"}, {"display_name", "G"}, {"status", "on"}}, "Invalid status"},
      {{{"connector_key", "gh"}, {"display_name", "G"}, {"status", "enabled"}},
       "Enabled connectors must declare scopes"},
      {{{"connector_key", "gh"}, {"display_name", "G"}, {"status", "enabled"}, {"scopes", json::array()}},
       "Enabled connectors must declare scopes"},
      {{{"connector_key", "gh"}, {"display_name", "G"}, {"status", "enabled"}, {"scopes", json::object()}},
       "Enabled connectors must declare scopes"},
  };
  for (const auto& c : kRefused)
    EXPECT_EQ(ask("POST", "/api/org-brain/1/connectors", c.body).second["detail"], c.detail);
  auto made =
      ask("POST", "/api/org-brain/1/connectors", {{"connector_key", " GitHub "}, {"display_name", "GitHub"}})
          .second;
  EXPECT_EQ(made["connector"]["id"], "conn_github");
  EXPECT_EQ(made["connector"]["status"], "disabled");
  ask("POST", "/api/org-brain/1/connectors",
      {{"connector_key", "GITHUB"}, {"display_name", "Code"}, {"status", "enabled"}, {"scopes", {"repo"}}});
  const auto connectors = ask("GET", "/api/org-brain/1/connectors").second["connectors"];
  ASSERT_EQ(connectors.size(), 1u);
  EXPECT_EQ(connectors[0]["display_name"], "Code");
  const auto events = ask("GET", "/api/org-brain/1/security-events").second["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["severity"], "info");
  EXPECT_EQ(events[1]["severity"], "warning");

  // Registering a connector needs an administrator; a machine any member.
  const std::string code = ask("POST", "/api/orgs/1/invite").second["invite_code"];
  act_as("ben");
  ask("POST", "/api/orgs/join", {{"invite_code", code}});
  EXPECT_EQ(ask("POST", "/api/org-brain/1/connectors", {{"connector_key", "x"}, {"display_name", "X"}}).first,
            403);
  EXPECT_EQ(ask("POST", "/api/org-brain/1/machines", {{"device_id", "d3"}, {"name", "Ben's"}}).first, 200);
}

TEST_F(OrgRoutesTest, CompanyMemoryNeedsAnEnabledBrainAndRestrictedAnAdministrator) {
  act_as("ana");
  ask("POST", "/api/orgs", {{"name", "Acme"}});
  const json company = {
      {"content", " Q3 plan "}, {"visibility", "company"}, {"classification", "restricted"}};
  EXPECT_EQ(
      ask("POST", "/api/org-brain/1/memory", company),
      (std::pair{409, json{{"detail", "Single brain must be enabled before company memory can be added"}}}));
  EXPECT_EQ(ask("POST", "/api/org-brain/1/memory", {{"content", " "}}).second["detail"],
            "content is required");
  EXPECT_EQ(
      ask("POST", "/api/org-brain/1/memory", {{"content", "a"}, {"visibility", "all"}}).second["detail"],
      "Invalid visibility");
  auto note = ask("POST", "/api/org-brain/1/memory", {{"content", "mine"}, {"area", 4}}).second;
  EXPECT_EQ(note["memory"]["visibility"], "private");
  EXPECT_EQ(note["memory"]["area"], 4);
  EXPECT_EQ(ask("POST", "/api/org-brain/1/memory", {{"content", "a"}, {"classification", "secret"}}),
            (std::pair{400, json{{"detail", "Invalid classification"}}}));
  // Team memory needs no enabled brain and is not audited.
  const size_t audited = ask("GET", "/api/org-brain/1/security-events").second["events"].size();
  EXPECT_EQ(ask("POST", "/api/org-brain/1/memory", {{"content", "team note"}, {"visibility", "team"}}).first, 200);
  EXPECT_EQ(ask("GET", "/api/org-brain/1/security-events").second["events"].size(), audited);
  ask("PUT", "/api/org-brain/1/settings", {{"enabled", true}});
  auto added = ask("POST", "/api/org-brain/1/memory", company).second;
  EXPECT_EQ(added["memory"]["content"], "Q3 plan");
  EXPECT_EQ(ask("GET", "/api/org-brain/1/security-events").second["events"].back()["event_type"],
            "company_memory_added");

  const std::string code = ask("POST", "/api/orgs/1/invite").second["invite_code"];
  act_as("ben");
  ask("POST", "/api/orgs/join", {{"invite_code", code}});
  EXPECT_EQ(ask("POST", "/api/org-brain/1/memory", company),
            (std::pair{403, json{{"detail", "Admin approval required for restricted company memory"}}}));
  EXPECT_EQ(
      ask("POST", "/api/org-brain/1/memory",
          {{"content", "ok"}, {"visibility", "company"}, {"classification", "confidential"}, {"area", "ops"}})
          .first,
      200);
  // Ben sees the company entries, never ana's private one.
  EXPECT_EQ(ask("GET", "/api/org-brain/1/memory").second["memory"].size(), 2u);
  EXPECT_EQ(ask("GET", "/api/org-brain/1/memory?area=ops").second["memory"].size(), 1u);
  EXPECT_EQ(ask("GET", "/api/org-brain/1/memory?area=4").second["memory"], json::array());
  // A member sees their own entries whatever their visibility, and nobody else's team entry.
  ASSERT_EQ(ask("POST", "/api/org-brain/1/memory", {{"content", "ben's own"}}).first, 200);
  const auto bens = ask("GET", "/api/org-brain/1/memory").second["memory"];
  ASSERT_EQ(bens.size(), 3u) << bens;
  EXPECT_EQ(bens[2]["content"], "ben's own");
  act_as("ana");
  const auto events = ask("GET", "/api/org-brain/1/security-events").second["events"];
  EXPECT_EQ(events[events.size() - 2]["event_type"], "restricted_company_memory_blocked");
  EXPECT_EQ(events[events.size() - 2]["detail"], (json{{"area", "general"}}));
  // The owner sees every entry, in the order they were added.
  const auto all = ask("GET", "/api/org-brain/1/memory").second["memory"];
  ASSERT_EQ(all.size(), 5u) << all;
  EXPECT_EQ(all[1]["content"], "team note");
  EXPECT_EQ(all[4]["content"], "ben's own");
}

TEST_F(OrgRoutesTest, LocksExpireRenewAndAreReleasedByTheirHolder) {
  act_as("ana");
  ask("POST", "/api/orgs", {{"name", "Acme"}});
  const int64_t now = f.now();
  const struct {
    json ttl;
    int64_t seconds;
  } kLifetimes[] = {{5, 30}, {100000, 86400}, {-1, 900}, {1.5, 900}, {"60", 900}, {120, 120}};
  for (const auto& c : kLifetimes) {
    auto taken = ask("POST", "/api/org-brain/1/locks",
                     {{"lock_key", "ttl-" + c.ttl.dump()}, {"owner_agent_id", "a"}, {"ttl_seconds", c.ttl}});
    EXPECT_EQ(taken.second["lock"]["expires_at_epoch"], now + c.seconds) << c.ttl;
  }
  auto first = ask("POST", "/api/org-brain/1/locks",
                   {{"lock_key", " build "}, {"owner_agent_id", "a"}, {"ttl_seconds", 60}});
  ASSERT_EQ(first.first, 200);
  EXPECT_EQ(first.second["lock"]["lock_key"], "build");
  f.clock.advance(std::chrono::seconds(10));
  auto renewed = ask("POST", "/api/org-brain/1/locks",
                     {{"lock_key", "build"}, {"owner_agent_id", "a"}, {"ttl_seconds", 60}});
  EXPECT_EQ(renewed.second["lock"]["id"], first.second["lock"]["id"]);
  EXPECT_EQ(renewed.second["lock"]["expires_at_epoch"], now + 70);
  EXPECT_EQ(ask("POST", "/api/org-brain/1/locks", {{"lock_key", "build"}, {"owner_agent_id", "b"}}),
            (std::pair{409, json{{"detail", "Lock is held by a until " + std::to_string(now + 70)}}}));

  // Once expired it leaves the list without a write and another agent takes it over in place.
  f.clock.advance(std::chrono::seconds(61));
  const auto in_force = ask("GET", "/api/org-brain/1/locks").second["locks"];
  EXPECT_TRUE(std::ranges::none_of(in_force, [](const json& l) { return l["lock_key"] == "build"; }))
      << in_force;
  auto taken = ask("POST", "/api/org-brain/1/locks", {{"lock_key", "build"}, {"owner_agent_id", "b"}});
  EXPECT_EQ(taken.second["lock"]["id"], first.second["lock"]["id"]);
  EXPECT_EQ(taken.second["lock"]["owner_agent_id"], "b");

  // A plain member releases only with the holder's agent id; a release keeps the entry.
  const std::string code = ask("POST", "/api/orgs/1/invite").second["invite_code"];
  act_as("ben");
  ask("POST", "/api/orgs/join", {{"invite_code", code}});
  EXPECT_EQ(ask("DELETE", "/api/org-brain/1/locks/build?owner_agent_id=a").first, 403);
  EXPECT_EQ(ask("DELETE", "/api/org-brain/1/locks/%20build").first, 404);
  EXPECT_EQ(ask("DELETE", "/api/org-brain/1/locks/build?owner_agent_id=b").second,
            (json{{"lock_key", "build"}, {"ok", true}, {"status", "released"}}));
  auto again = ask("POST", "/api/org-brain/1/locks", {{"lock_key", "build"}, {"owner_agent_id", "c"}});
  EXPECT_NE(again.second["lock"]["id"], first.second["lock"]["id"]);
  act_as("ana");
  EXPECT_EQ(ask("DELETE", "/api/orgs/1/brain/locks/build?owner_agent_id=zz").first, 200);
  EXPECT_EQ(ask("DELETE", "/api/orgs/1/brain/locks/build").first, 200);
  EXPECT_EQ(ask("GET", "/api/org-brain/1").second["active_locks"].size(), 5u);
}

TEST_F(OrgRoutesTest, ConcurrentCreatesAndEventsAllSurvive) {
  act_as("ana");
  ask("POST", "/api/orgs", {{"name", "Acme"}});
  constexpr int kWriters = 20;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([this, i] {
      ask("POST", "/api/orgs", {{"name", "Org " + std::to_string(i)}});
      ask("POST", "/api/org-brain/1/subaccounts", {{"label", "L" + std::to_string(i)}});
    });
  for (auto& t : writers) t.join();
  std::set<int64_t> ids;
  for (const auto& org : ask("GET", "/api/orgs").second) ids.insert(org["id"].get<int64_t>());
  EXPECT_EQ(ids.size(), kWriters + 1u);
  EXPECT_EQ(ask("GET", "/api/org-brain/1/subaccounts").second["subaccounts"].size(), size_t{kWriters});
  EXPECT_EQ(ask("GET", "/api/org-brain/1/security-events").second["events"].size(), size_t{kWriters});
}

}  // namespace
}  // namespace sivo::api::accounts
