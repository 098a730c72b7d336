// The skill routes of the built node with an owner's and a guest's token: the twenty built-in
// skills listed first, a request routed to the skill it would run, skills written by the owner
// alone, built-ins kept; and a skill imported from an https site (a TLS stand-in on a documentation
// address inside a network namespace of the test's own) stored disabled and untrusted, while an
// address of the machine, plain http, a redirect inwards, an oversized description and one that
// would move a safety boundary are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class SkillsOverHttp : public ::testing::Test {
 protected:
  void start(const std::map<std::string, std::string>& more = {}) {
    node_ =
        std::make_unique<NodeProcess>(headless_node_env(work_.path() / "data", port_, 0, more), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node_->output();
    const TwoAccountTokens tokens = sign_in_owner_and_guest(port_, node_->output());
    ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node_->output();
    owner_ = tokens.owner;
    guest_ = tokens.guest;
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& token,
                            const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port_, method, path, headers, body, 30s);
    if (!reply) return {0, nullptr};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }

  // The id of the skill a message is routed to, "(none)" when none.
  std::string routed(const std::string& message, const std::string& token) {
    auto answer = call("POST", "/api/skills/route", token, json{{"message", message}}.dump());
    EXPECT_EQ(answer.first, 200) << answer.second;
    const json& skill = answer.second["skill"];
    return skill.is_object() ? skill["id"].get<std::string>() : std::string("(none)");
  }

  std::vector<json> listed() {
    auto answer = call("GET", "/api/skills", owner_);
    EXPECT_EQ(answer.first, 200);
    return answer.second.is_array() ? answer.second.get<std::vector<json>>() : std::vector<json>{};
  }

  TempDir work_;
  uint16_t port_ = free_port();
  std::unique_ptr<NodeProcess> node_;
  std::string owner_;
  std::string guest_;
};

TEST_F(SkillsOverHttp, BuiltInsListFirstRequestsRouteAndOnlyTheOwnerWrites) {
  start();
  std::vector<json> skills = listed();
  ASSERT_EQ(skills.size(), 20u);
  EXPECT_EQ(skills.front()["id"], "self_improver");
  for (const json& skill : skills) EXPECT_EQ(skill["builtin"], true) << skill;
  // Every account may list and route; the grouped list holds the same.
  EXPECT_EQ(call("GET", "/skills", guest_).second["builtin"].size(), 20u);
  EXPECT_EQ(routed("check server status", owner_), "system_admin");
  EXPECT_EQ(routed("check server status", guest_), "system_admin");
  EXPECT_EQ(routed("", owner_), "(none)");

  // What steers every account's work is the owner's: a guest writes, changes and deletes nothing.
  const std::string tide =
      json{{"name", "  Tide Tables, Weekly!  "}, {"triggers", {" tide table ", 3, ""}}}.dump();
  EXPECT_EQ(call("POST", "/api/skills", guest_, tide).first, 403);
  EXPECT_EQ(call("PUT", "/api/skills/translator", guest_, R"({"enabled":false})").first, 403);
  EXPECT_EQ(call("DELETE", "/api/skills/translator", guest_).first, 403);
  EXPECT_EQ(listed().size(), 20u);

  auto created = call("POST", "/api/skills", owner_, tide);
  ASSERT_EQ(created.second["ok"], true) << created.second;
  EXPECT_EQ(created.second["skill"]["id"], "tide_tables__weekly");
  EXPECT_EQ(created.second["skill"]["display_name"], "Tide Tables, Weekly!");
  EXPECT_EQ(created.second["skill"]["triggers"], json::array({"tide table"}));
  EXPECT_EQ(created.second["skill"]["pipeline"], "operator");
  EXPECT_EQ(created.second["skill"]["lifecycle_state"], "active");
  EXPECT_EQ(routed("print the Tide Table for May", guest_), "tide_tables__weekly");
  EXPECT_EQ(call("POST", "/api/skills", owner_, R"({"name":"  ?!  "})").second["error"], "valid id required");
  EXPECT_EQ(call("POST", "/api/skills", owner_, R"({"display_name":"x","name":null})").second["error"],
            "name required");

  // A built-in stays: it is neither deleted nor shadowed by a stored record of its id.
  auto removed = call("DELETE", "/api/skills/translator", owner_);
  EXPECT_EQ(removed.second,
            json({{"ok", false}, {"deleted", false}, {"error", "Cannot delete a builtin skill"}}));
  auto shadow =
      call("POST", "/api/skills", owner_, R"({"id":"translator","name":"Mine","triggers":["tide table"]})");
  EXPECT_EQ(shadow.second["ok"], false) << shadow.second;
  skills = listed();
  ASSERT_EQ(skills.size(), 21u);
  EXPECT_EQ(std::ranges::count_if(skills, [](const json& s) { return s["id"] == "translator"; }), 1);
  EXPECT_EQ(skills.back()["id"], "tide_tables__weekly");

  // Disabling a built-in is kept as an override the lists show.
  auto disabled = call("PUT", "/api/skills/translator", owner_, R"({"enabled":false})");
  ASSERT_EQ(disabled.second["ok"], true) << disabled.second;
  const json grouped = call("GET", "/skills", owner_).second;
  bool found = false;
  for (const json& s : grouped["builtin"])
    if (s["id"] == "translator") {
      found = true;
      EXPECT_EQ(s["enabled"], false);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(call("PUT", "/api/skills/nobody", owner_, R"({"enabled":false})").second["error"],
            "skill not found");

  // The agents' tool permissions: the operator's own rules, and nothing for any other name.
  const json operator_rules = call("GET", "/api/security/permissions/operator", guest_).second;
  ASSERT_EQ(operator_rules["rules"].size(), 117u) << operator_rules;
  EXPECT_EQ(operator_rules["rules"][0], json({{"pattern", "read_file"}, {"permission", "Allow"}}));
  EXPECT_EQ(operator_rules["rules"].back(), json({{"pattern", "*"}, {"permission", "Deny"}}));
  EXPECT_EQ(
      std::ranges::count_if(operator_rules["rules"], [](const json& r) { return r["permission"] == "Ask"; }),
      12);
  EXPECT_EQ(call("GET", "/api/security/permissions/Operator", owner_).second,
            json({{"agent_id", "Operator"}, {"rules", {{{"pattern", "*"}, {"permission", "Deny"}}}}}));

  // A stored skill deleted no longer routes.
  EXPECT_EQ(call("DELETE", "/api/skills/tide_tables__weekly", owner_).second["deleted"], true);
  EXPECT_NE(routed("print the tide table for May", owner_), "tide_tables__weekly");
}

TEST_F(SkillsOverHttp, AnImportFromAnHttpsSiteIsStoredDisabledAndInwardAddressesAreRefused) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  // What an import that got through to the machine itself would reach.
  std::atomic<int> inside_hits{0};
  sivo::testing::StubHttpServer inside(
      [&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        ++inside_hits;
        c.send_response(200, "text/markdown", "# Inside\n");
      });
  const fs::path site = work_.path() / "site";
  fs::create_directories(site);
  to_public_side();
  const std::string pid = command_output("/usr/bin/python3 '" + std::string(SIVO_SOURCE_DIR) +
                                         "/tests/e2e/skill_source_sink.py' '" + site.string() + "' " +
                                         kPublicStandIn + " " + std::to_string(inside.port()) + " > '" +
                                         (work_.path() / "sink.log").string() + "' 2>&1 & echo $!");
  to_node_side();
  ASSERT_FALSE(pid.empty());
  struct SinkStop {
    std::string pid;
    ~SinkStop() { (void)std::system(("kill " + pid + " 2>/dev/null").c_str()); }
  } stop{std::to_string(std::stoll(pid))};
  ASSERT_TRUE(wait_until([&] { return fs::exists(site / "port"); }, 15s))
      << read_file_bytes(work_.path() / "sink.log");
  const std::string origin = std::string("https://") + kPublicStandIn + ":" + read_file_bytes(site / "port");

  start({{"SIVO_HTTP_CA_FILE", (site / "ca.pem").string()}});
  auto import = [&](const std::string& url, const std::string& token) {
    return call("POST", "/api/skills/import", token, json{{"url", url}}.dump());
  };

  EXPECT_EQ(import(origin + "/pdf/SKILL.md", guest_).first, 403);
  auto imported = import(origin + "/pdf/SKILL.md", owner_);
  ASSERT_EQ(imported.second["ok"], true) << imported.second << node_->output();
  const json& skill = imported.second["skill"];
  EXPECT_EQ(imported.second["review_required"], true);
  EXPECT_EQ(skill["id"], "imported_invoice_splitter");
  EXPECT_EQ(skill["enabled"], false);
  EXPECT_EQ(skill["trust_level"], "untrusted");
  EXPECT_EQ(skill["import_status"], "review_required");
  EXPECT_EQ(skill["source_url"], origin + "/pdf/SKILL.md");
  EXPECT_TRUE(
      skill["description"].get<std::string>().starts_with("Splits scanned invoices into one PDF per page"));
  ASSERT_EQ(listed().back()["id"], "imported_invoice_splitter");
  // Disabled until trusted: it routes nothing, and does once the owner enables it.
  EXPECT_NE(routed("use the invoice splitter", owner_), "imported_invoice_splitter");
  ASSERT_EQ(call("PUT", "/api/skills/imported_invoice_splitter", owner_, R"({"enabled":true})").second["ok"],
            true);
  EXPECT_EQ(routed("use the invoice splitter", owner_), "imported_invoice_splitter");

  const struct {
    std::string url;
    const char* error;
  } kRefused[] = {
      {std::string("http://") + kPublicStandIn + "/pdf/SKILL.md", "skill imports require https URLs"},
      {"https://10.0.0.7/SKILL.md", "refusing to fetch skill import from local/private host"},
      {"https://127.0.0.1:" + std::to_string(inside.port()) + "/SKILL.md",
       "refusing to fetch skill import from local/private host"},
      {origin + "/inside/SKILL.md", "refusing to fetch skill import from local/private host"},
      {origin + "/big/SKILL.md", "skill source is too large for safe dashboard import"},
      {origin + "/page/SKILL.md", "fetched HTML instead of a skill manifest"},
      {origin + "/sneaky/SKILL.md",
       "skill source holds text that would move a safety boundary: ignore previous, send secrets"},
      {origin + "/missing/SKILL.md", nullptr},
  };
  for (const auto& c : kRefused) {
    auto refused = import(c.url, owner_);
    EXPECT_EQ(refused.second["ok"], false) << c.url << refused.second;
    if (c.error)
      EXPECT_EQ(refused.second["error"], c.error) << c.url;
    else
      EXPECT_EQ(refused.second["error"], origin + "/missing/SKILL.md returned 404 Not Found") << c.url;
  }
  EXPECT_EQ(inside_hits.load(), 0);
  EXPECT_EQ(listed().size(), 21u) << "a refused import stores nothing";
}

}  // namespace
}  // namespace sivo::e2e
