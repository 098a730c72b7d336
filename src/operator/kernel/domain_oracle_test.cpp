// The domain oracle over stand-in search, fetch and model ports: the switch, the query, the fetch
// of the top result, the extraction's confidence bar and the fence around what the web said.
#include "operator/kernel/domain_oracle.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

struct Stand {
  std::string search_output = R"({"results":[{"url":"https://ref.example/elo","title":"Elo"}]})";
  std::optional<std::string> reply_text;
  std::vector<json> searches, fetches, bodies, events;
  // The stand-in search, fetch, model and panel over this stand's fields.
  struct Ports : OraclePorts {
    Stand& st;
    explicit Ports(Stand& stand) : st(stand) {
      enabled = true;
      fence_nonce = "n0nce";
    }
    asio::awaitable<std::string> web_search(json args) override {
      st.searches.push_back(args);
      co_return st.search_output;
    }
    asio::awaitable<std::string> web_fetch(json args) override {
      st.fetches.push_back(args);
      co_return "Expected score E = 1 / (1 + 10^((Rb - Ra) / 400)).";
    }
    asio::awaitable<std::optional<json>> call_model(json body) override {
      st.bodies.push_back(body);
      if (!st.reply_text) co_return std::nullopt;
      co_return json{{"message", {{"role", "assistant"}, {"content", *st.reply_text}}}};
    }
    void emit(json e) override { st.events.push_back(std::move(e)); }
  };
  Ports ports() { return Ports(*this); }
  std::optional<std::string> run(Ports p, OracleFailure f = {"rating update wrong", {"expected 1516"}, {}}) {
    return sivo::testing::run_awaitable(run_domain_oracle(p, "m", "an elo rating calculator", std::move(f)));
  }
};

TEST(DomainOracle, SwitchedOffItDoesNothing) {
  Stand s;
  Stand::Ports p = s.ports();
  p.enabled = false;
  EXPECT_FALSE(s.run(p).has_value());
  EXPECT_TRUE(s.searches.empty());
  EXPECT_TRUE(s.events.empty());
}

TEST(DomainOracle, SearchesFetchesTheTopResultAndAsksTheModelOnce) {
  Stand s;
  s.reply_text = R"J(Here it is: {"canonical_pattern":"E = 1/(1+10^((Rb-Ra)/400))","confidence":0.65} ok)J";
  const std::optional<std::string> directive = s.run(s.ports());
  ASSERT_TRUE(directive);
  ASSERT_EQ(s.searches.size(), 1u);
  EXPECT_EQ(s.searches[0]["limit"], 5);
  EXPECT_TRUE(s.searches[0]["query"].get<std::string>().starts_with(
      "canonical algorithm formula rule implementation "));
  ASSERT_EQ(s.fetches.size(), 1u);
  EXPECT_EQ(s.fetches[0]["url"], "https://ref.example/elo");
  ASSERT_EQ(s.bodies.size(), 1u);
  EXPECT_EQ(s.bodies[0]["tool_choice"], "none");
  EXPECT_EQ(s.bodies[0]["options"]["num_predict"], 900);
  const std::string user = s.bodies[0]["messages"][1]["content"];
  EXPECT_NE(user.find("n0nce"), std::string::npos);  // the web's text goes in fenced
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[1]["label"], "Domain oracle fetching top result: https://ref.example/elo");
  EXPECT_TRUE(directive->starts_with("PLATEAU_V2 AUTHORITATIVE DOMAIN ORACLE (SIVO_DOMAIN_ORACLE=on)."));
  EXPECT_NE(directive->find("Failure signature:\nrating update wrong"), std::string::npos);
  EXPECT_NE(directive->find("\"confidence\": 0.65"), std::string::npos) << *directive;
  EXPECT_NE(directive->find("n0nce"), std::string::npos);
}

TEST(DomainOracle, BelowTheConfidenceBarOrWithoutAReplyTheRawMaterialIsTheEvidence) {
  for (std::optional<std::string> reply :
       {std::optional<std::string>(R"({"confidence":0.64})"), std::optional<std::string>("no json here"),
        std::optional<std::string>()}) {
    Stand s;
    s.reply_text = reply;
    const std::optional<std::string> directive = s.run(s.ports());
    ASSERT_TRUE(directive);
    EXPECT_NE(directive->find("Search results:\n{\"results\""), std::string::npos) << *directive;
    EXPECT_NE(directive->find("Fetched top-result text:\nExpected score"), std::string::npos);
  }
}

TEST(DomainOracle, ASearchWithoutResultsSkipsTheFetchAndAnEmptyFailureHasTheDefaultQuery) {
  for (std::string output : {std::string("search failed: offline"), std::string(R"({"results":[]})")}) {
    Stand s;
    s.search_output = output;
    ASSERT_TRUE(s.run(s.ports()).has_value());
    EXPECT_TRUE(s.fetches.empty());
    EXPECT_EQ(s.bodies.size(), 1u);
  }
  EXPECT_EQ(
      domain_oracle_query("", OracleFailure{}),
      "canonical algorithm formula rule implementation programming logic expected actual failing assertion");
}

}  // namespace
}  // namespace sivo::operator_::kernel
