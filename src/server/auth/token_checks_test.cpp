#include "server/auth/token_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/settings_store.h"
#include "db/stores/device_grants.h"
#include "db/stores/peer_links.h"
#include "db/testing/db_fixtures.h"
#include "server/auth/access_token.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/subject_user.h"
#include "server/auth/testing/auth_fixtures.h"
#include "server/auth/token_issue.h"
#include "server/auth/token_version.h"

namespace sivo::server::auth {
namespace {

using testing::AuthFixture;
using testing::kTestLocalKey;
using testing::kTestSecret;

void set(db::Database& db, std::string_view key, std::string_view value) {
  ASSERT_TRUE(db::upsert_setting(db, nullptr, kOwnerAccountId, key, value).has_value());
}

http::Headers bearer(const std::string& token) {
  http::Headers h;
  h.add("Authorization", "Bearer " + token);
  return h;
}

std::string grant_token(AuthFixture& f, std::string_view subject, std::string_view audience = "app") {
  return issue_device_grant_token(f.db(), nullptr, kTestSecret, {subject, "", audience, "signed in"},
                                  f.now());
}

std::string gid_of(const std::string& token, std::string_view secret, int64_t now) {
  return decode_access_token(token, secret, now).value()["gid"].get<std::string>();
}

TEST(TokenChecks, ReadsTheBearerCredentialStrictly) {
  struct Case {
    std::string value;
    std::optional<std::string> token;  // bearer_token_text
    bool header_form;                  // read_bearer_header
  } cases[] = {
      {"Bearer abc", "abc", true},
      {"Bearer    abc   ", "abc", true},
      {"bearer abc", std::nullopt, false},
      {"Bearer ", std::nullopt, true},
      {"Bearer", std::nullopt, false},
      {"  Bearer abc", std::nullopt, true},
      {"Bearer ab\xc3\xa9", std::nullopt, false},
      {"Basic abc", std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.add("Authorization", c.value);
    EXPECT_EQ(bearer_token_text(h), c.token) << c.value;
    EXPECT_EQ(read_bearer_header(h).has_value(), c.header_form) << c.value;
    if (c.header_form) {
      EXPECT_EQ(*read_bearer_header(h), c.value);
    }
  }
  EXPECT_FALSE(bearer_token_text(http::Headers{}).has_value());
}

TEST(TokenChecks, VerificationFollowsTheVersionAndTheSubjectType) {
  AuthFixture f;
  const std::string v0 = sign_access_token("kim", kTestSecret, 0, std::nullopt, "", f.now());
  EXPECT_EQ(verify_access_token(f.db(), kTestSecret, "  " + v0 + " ", f.now()).value_or(""), "kim");

  // A token without `tv` counts as version 0.
  const std::string input = base64url_encode(R"({"alg":"HS256"})") + "." +
                            base64url_encode(dump_json({{"sub", "kim"}, {"exp", f.now() + 100}}));
  const std::string no_tv = input + "." + base64url_encode(hmac_sha256(kTestSecret, input));
  EXPECT_TRUE(verify_access_token(f.db(), kTestSecret, no_tv, f.now()).has_value());

  EXPECT_EQ(bump_token_version(f.db()), 1);
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, v0, f.now()).has_value()) << "version 0 retired";
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, no_tv, f.now()).has_value());
  const std::string v1 =
      sign_access_token("kim", kTestSecret, current_token_version(f.db()), std::nullopt, "", f.now());
  EXPECT_TRUE(verify_access_token(f.db(), kTestSecret, v1, f.now()).has_value());

  set(f.db(), "token_version", " 7 ");
  EXPECT_EQ(current_token_version(f.db()), 7);
  set(f.db(), "token_version", "seven");
  EXPECT_EQ(current_token_version(f.db()), 0);

  const std::string numeric_sub_input =
      base64url_encode(R"({"alg":"HS256"})") + "." +
      base64url_encode(dump_json({{"sub", 42}, {"exp", f.now() + 100}, {"tv", 0}}));
  const std::string numeric_sub =
      numeric_sub_input + "." + base64url_encode(hmac_sha256(kTestSecret, numeric_sub_input));
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, numeric_sub, f.now()).has_value());
  EXPECT_FALSE(verify_access_token(f.db(), "", v0, f.now()).has_value()) << "no secret fails every token";
}

TEST(TokenChecks, GrantsRevokedOrExpiringThisSecondAreRefused) {
  AuthFixture f;
  const std::string token = grant_token(f, "owner");
  ASSERT_FALSE(token.empty());
  const std::string gid = gid_of(token, kTestSecret, f.now());
  EXPECT_EQ(gid.size(), 32u);
  EXPECT_TRUE(verify_access_token(f.db(), kTestSecret, token, f.now()).has_value());

  auto c = [&] { return f.db().lock_database_connection(); };
  db::testing::exec_ok(c().get(), "UPDATE device_grants SET expires_at = " + std::to_string(f.now()) +
                                      ", last_used_at = " + std::to_string(f.now()));
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, token, f.now()).has_value())
      << "expiring this second";
  db::testing::exec_ok(c().get(), "UPDATE device_grants SET expires_at = " + std::to_string(f.now() + 1));
  EXPECT_TRUE(verify_access_token(f.db(), kTestSecret, token, f.now()).has_value())
      << "one second later passes";
  db::testing::exec_ok(c().get(), "UPDATE device_grants SET revoked_at = 5, expires_at = 0");
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, token, f.now()).has_value()) << "revoked";
}

TEST(TokenChecks, GrantClaimTable) {
  AuthFixture f;
  ASSERT_TRUE(db::insert_device_grant(f.db(), {"live", 1, "", "app", "", f.now()}).has_value());
  struct Case {
    nlohmann::json claims;
    bool passes;
  } cases[] = {
      {{{"sub", "a"}}, true},                    // bare: nothing read
      {{{"sub", "a"}, {"gid", 12}}, true},       // a number is no grant id
      {{{"sub", "a"}, {"gid", "   "}}, false},   // blank
      {{{"sub", "a"}, {"gid", "nope"}}, false},  // no row
      {{{"sub", "a"}, {"gid", " live "}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_device_grant(f.db(), c.claims, f.now()), c.passes) << c.claims.dump();
}

TEST(TokenChecks, AStaleVersionNeverTouchesItsGrant) {
  AuthFixture f;
  const std::string token = grant_token(f, "owner");
  bump_token_version(f.db());
  f.clock.advance(std::chrono::hours(2));
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, token, f.now()).has_value());
  EXPECT_EQ(db::testing::query_int(f.db().lock_database_connection().get(),
                                   "SELECT last_used_at FROM device_grants"),
            f.now() - 7200);
}

TEST(TokenChecks, RetiringOneAccountsTokensLeavesTheOthers) {
  AuthFixture f;
  set(f.db(), "username", "alex");
  const std::string alex = grant_token(f, "alex");
  const std::string kim_phone = grant_token(f, "kim");
  const std::string kim_laptop = grant_token(f, "kim");
  const std::string lee = grant_token(f, "lee");
  const int64_t kim_id = resolve_subject_user_id(f.db(), "kim").value();
  auto live = [&](const std::string& token) {
    return verify_access_token(f.db(), kTestSecret, token, f.now()).has_value();
  };

  EXPECT_EQ(retire_account_tokens(f.db(), kim_id, /*owner=*/false, f.now()).value_or(-1), 0);
  EXPECT_FALSE(live(kim_phone));
  EXPECT_FALSE(live(kim_laptop));
  EXPECT_TRUE(live(alex));
  EXPECT_TRUE(live(lee));
  EXPECT_TRUE(live(grant_token(f, "kim"))) << "a token issued after is live";

  // The owner's retires every account's tokens, those without a grant too.
  const std::string bare = issue_subject_token(f.db(), kTestSecret, "alex", f.now());
  EXPECT_EQ(retire_account_tokens(f.db(), kOwnerAccountId, /*owner=*/true, f.now()).value_or(-1), 1);
  for (const auto& token : {alex, lee, bare}) EXPECT_FALSE(live(token));
}

TEST(TokenChecks, OwnerTestMatrix) {
  AuthFixture f;
  set(f.db(), "username", "Alex");
  const std::string app_alex = grant_token(f, "Alex");
  const std::string app_owner = grant_token(f, "owner");
  const std::string app_lower = grant_token(f, "alex");
  const std::string peer_alex = grant_token(f, "Alex", "peer");
  const std::string bare_alex = sign_access_token("Alex", kTestSecret, 0, std::nullopt, "", f.now());
  struct Case {
    const char* name;
    std::string peer;
    std::string token;  // empty: no Authorization header
    bool with_key;
    bool forwarded;
    bool owner;
  } cases[] = {
      {"app token of the account name, remote", "203.0.113.5", app_alex, false, false, true},
      {"app token of owner, remote", "203.0.113.5", app_owner, false, false, true},
      {"bare token counts as app", "203.0.113.5", bare_alex, false, false, true},
      {"name in other case, remote", "203.0.113.5", app_lower, false, false, false},
      {"peer token, remote", "203.0.113.5", peer_alex, false, false, false},
      {"loopback without key or token", "127.0.0.1", "", false, false, false},
      {"loopback with the key", "127.0.0.1", "", true, false, true},
      {"::1 with the key", "::1", "", true, false, true},
      {"loopback with the key but forwarded", "127.0.0.1", "", true, true, false},
      {"remote with the key", "203.0.113.5", "", true, false, false},
      {"mapped IPv4 with the key", "::ffff:127.0.0.1", "", true, false, false},
      {"other user's token plus the key on loopback", "127.0.0.1", app_lower, true, false, true},
      {"garbage token, remote", "203.0.113.5", "x.y.z", false, false, false},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.peer.address = c.peer;
    if (!c.token.empty()) request.headers.add("Authorization", "Bearer " + c.token);
    if (c.with_key) request.headers.add("x-sivo-local-key", std::string(kTestLocalKey));
    if (c.forwarded) request.headers.add("x-real-ip", "127.0.0.1");
    EXPECT_EQ(is_owner_request(*f.state, request), c.owner) << c.name;
  }
}

TEST(TokenChecks, APeerTokenCountsOnlyWherePeersAreAdmitted) {
  AuthFixture f;
  const std::string app = grant_token(f, "owner");
  const std::string peer = grant_token(f, "owner", "peer");
  const std::string odd = grant_token(f, "owner", "relay");
  struct Case {
    const char* name;
    std::string token;
    bool app_only;
    bool app_or_peer;
  } cases[] = {
      {"app", app, true, true},
      {"peer", peer, false, true},
      {"unknown audience", odd, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bearer_token_user(*f.state, bearer(c.token)).has_value(), c.app_only) << c.name;
    EXPECT_EQ(bearer_token_user(*f.state, bearer(c.token), TokenAudience::app_or_peer).has_value(),
              c.app_or_peer)
        << c.name;
    http::Request request;
    request.peer.address = "203.0.113.5";
    request.headers = bearer(c.token);
    EXPECT_EQ(request_user_name(*f.state, request).has_value(), c.app_only) << c.name;
    EXPECT_EQ(require_device_user(*f.state, request), c.app_only) << c.name;
  }
}

TEST(TokenChecks, APeerTokenNamesTheDeviceItWasHandedTo) {
  AuthFixture f;
  const auto token = [&](std::string_view device, std::string_view audience) {
    return issue_device_grant_token(f.db(), nullptr, kTestSecret, {"owner", device, audience, "paired"},
                                    f.now());
  };
  const std::string peer = token("desk-b", "peer");
  EXPECT_EQ(peer_token_device(*f.state, bearer(peer)), "desk-b");
  EXPECT_EQ(peer_token_device(*f.state, bearer(token("desk-b", "app"))), std::nullopt) << "an app token";
  EXPECT_EQ(peer_token_device(*f.state, bearer(token("", "peer"))), std::nullopt) << "a grant of no device";
  EXPECT_EQ(peer_token_device(*f.state, bearer(peer + "x")), std::nullopt) << "a token that does not verify";
  ASSERT_TRUE(db::revoke_device_grant(f.db(), gid_of(peer, kTestSecret, f.now()), f.now()).has_value());
  EXPECT_EQ(peer_token_device(*f.state, bearer(peer)), std::nullopt) << "a revoked grant";
}

// A paired device's token is its pairing, not a session: what ends sessions (the owner's version
// raise at a password change, another account's retirement) leaves it, and only its grant ends it.
TEST(TokenChecks, APairedDevicesTokenOutlivesTheEndOfSessions) {
  AuthFixture f;
  set(f.db(), "username", "alex");
  const auto peer_of = [&](std::string_view subject, std::string_view device) {
    return issue_device_grant_token(f.db(), nullptr, kTestSecret, {subject, device, "peer", "paired"}, f.now());
  };
  const std::string owner_session = grant_token(f, "alex");
  const std::string owner_peer = peer_of("alex", "desk-b");
  const std::string kim_session = grant_token(f, "kim");
  const std::string kim_peer = peer_of("kim", "kims-laptop");
  // A peer token with no grant behind it has nothing else to live by: the version still ends it.
  const std::string bare_peer = sign_access_token("alex", kTestSecret, 0, std::nullopt, "peer", f.now());
  const int64_t kim_id = resolve_subject_user_id(f.db(), "kim").value();
  ASSERT_TRUE(retire_account_tokens(f.db(), kim_id, /*owner=*/false, f.now()).has_value());
  ASSERT_TRUE(retire_account_tokens(f.db(), kOwnerAccountId, /*owner=*/true, f.now()).has_value());
  struct Case {
    const char* name;
    std::string token;
    bool live;
  } cases[] = {
      {"the owner's session", owner_session, false},
      {"the owner's paired device", owner_peer, true},
      {"another account's session", kim_session, false},
      {"another account's paired device", kim_peer, true},
      {"a peer token without a grant", bare_peer, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_access_token(f.db(), kTestSecret, c.token, f.now(), TokenAudience::app_or_peer).has_value(),
              c.live)
        << c.name;
  // Its grant still ends it.
  ASSERT_TRUE(db::revoke_device_grant(f.db(), gid_of(owner_peer, kTestSecret, f.now()), f.now()).has_value());
  EXPECT_FALSE(verify_access_token(f.db(), kTestSecret, owner_peer, f.now(), TokenAudience::app_or_peer));
}

TEST(TokenChecks, PairingAgainLeavesTheDeviceOneLiveTokenAndItIsPinnedOnceItsKeyIsRecorded) {
  AuthFixture f;
  const auto live = [&](const std::string& token) {
    return verify_access_token(f.db(), kTestSecret, token, f.now(), TokenAudience::app_or_peer).has_value();
  };
  const std::string first = issue_sole_peer_token(f.db(), nullptr, kTestSecret, "owner", "desk-b", "Desk", f.now());
  const std::string other = issue_sole_peer_token(f.db(), nullptr, kTestSecret, "owner", "desk-c", "Desk C", f.now());
  const std::string app = issue_device_grant_token(f.db(), nullptr, kTestSecret, {"owner", "desk-b", "app", "x"}, f.now());
  const std::string second = issue_sole_peer_token(f.db(), nullptr, kTestSecret, "owner", "desk-b", "Desk", f.now());
  EXPECT_FALSE(live(first)) << "the earlier token of the device";
  EXPECT_TRUE(live(second));
  EXPECT_TRUE(live(other)) << "another device's";
  EXPECT_TRUE(live(app)) << "not a peer grant";

  const auto claims = [&](const std::string& token) {
    return verify_token_claims(f.db(), kTestSecret, token, f.now(), TokenAudience::app_or_peer).value();
  };
  EXPECT_FALSE(peer_token_is_pinned(f.db(), claims(second))) << "no key recorded for the device";
  ASSERT_TRUE(db::store_peer_node_id(f.db(), nullptr, "desk-b", std::string(64, 'a')).has_value());
  EXPECT_TRUE(peer_token_is_pinned(f.db(), claims(second)));
  EXPECT_FALSE(peer_token_is_pinned(f.db(), claims(other)));
  EXPECT_FALSE(peer_token_is_pinned(f.db(), claims(app))) << "an app token is never a peer's";
}

TEST(TokenChecks, LocalGateWantsTheKeyOrAToken) {
  AuthFixture f;
  http::Request local;
  local.peer.address = "127.0.0.1";
  local.headers.add("Host", "localhost");
  ASSERT_TRUE(require_local_host_or_auth(*f.state, local).has_value()) << "locality alone is not enough";
  EXPECT_EQ(dump_json(*require_local_host_or_auth(*f.state, local)),
            R"({"error":"Authentication required. Use /auth/login first.","ok":false})");

  http::Request wrong_key = local;
  wrong_key.headers.add("x-sivo-local-key", std::string(kTestLocalKey.substr(1)) + "0");
  EXPECT_TRUE(require_local_host_or_auth(*f.state, wrong_key).has_value());

  http::Request keyed = local;
  keyed.headers.add("x-sivo-local-key", std::string(kTestLocalKey));
  EXPECT_FALSE(require_local_host_or_auth(*f.state, keyed).has_value());

  http::Request remote;
  remote.peer.address = "192.168.1.30";
  remote.headers = bearer(grant_token(f, "kim"));
  EXPECT_FALSE(require_local_host_or_auth(*f.state, remote).has_value());

  const http::Response refusal = auth_required_response();
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.body, R"({"error":"Authentication required. Use /auth/login first.","ok":false})");
}

TEST(TokenIssue, GrantOwnershipAndAFailedInsertGivesNoToken) {
  AuthFixture f;
  set(f.db(), "username", "alex");
  const std::string kim = grant_token(f, "kim");
  ASSERT_FALSE(kim.empty());
  {
    auto c = f.db().lock_database_connection();
    EXPECT_EQ(db::testing::query_int(c.get(), "SELECT user_id FROM device_grants WHERE label = 'signed in'"),
              db::testing::query_int(c.get(), "SELECT id FROM users WHERE username = 'kim'"));
    EXPECT_GT(db::testing::query_int(c.get(), "SELECT id FROM users WHERE username = 'kim'"), 1);
  }

  RequestContext ctx;
  ctx.account_id = 9;
  ASSERT_FALSE(
      issue_device_grant_token(f.db(), &ctx, kTestSecret, {"ALEX", "", "app", "x"}, f.now()).empty());
  EXPECT_EQ(db::testing::query_int(f.db().lock_database_connection().get(),
                                   "SELECT user_id FROM device_grants WHERE label = 'x'"),
            9)
      << "the device's account is recorded under the current account";

  db::testing::exec_ok(f.db().lock_database_connection().get(), "DROP TABLE device_grants");
  for (std::string_view audience : {"app", "peer"}) {
    log::Capture capture;
    EXPECT_EQ(issue_device_grant_token(f.db(), nullptr, kTestSecret, {"kim", "", audience, "y"}, f.now()),
              "");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.lines()[0].text.starts_with("[Auth] a device grant could not be recorded ("));
  }
  EXPECT_EQ(issue_device_grant_token(f.db(), nullptr, "", {"kim", "", "app", "y"}, f.now()), "");
}

}  // namespace
}  // namespace sivo::server::auth
