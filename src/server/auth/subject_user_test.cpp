// Which account a token's subject names: the owner by the device account's name (or before it has
// one), a sub-account by its own row, and a new row for a name never seen once the owner is named.
#include "server/auth/subject_user.h"

#include <gtest/gtest.h>

#include "core/request_context.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "server/auth/testing/auth_fixtures.h"

namespace sivo::server::auth {
namespace {

using testing::AuthFixture;

TEST(SubjectUser, NamesResolveToTheirOwnAccounts) {
  struct Case {
    const char* owner_name;  // "" = the device account has no name yet
    const char* subject;
    bool owner;  // else: the sub-account row "guest"
  };
  const Case cases[] = {
      {"", "", true},           {"", "someone-new", true}, {"", "guest", false},
      {"Alice", "alice", true}, {"Alice", "guest", false}, {"Alice", " ", true},
  };
  for (const auto& c : cases) {
    AuthFixture f;
    ASSERT_TRUE(db::get_or_create_user_id(f.db(), "owner"));
    auto guest = db::get_or_create_user_id(f.db(), "guest");
    ASSERT_TRUE(guest);
    ASSERT_NE(*guest, kOwnerAccountId);
    if (*c.owner_name) {
      ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", c.owner_name));
    }
    auto id = resolve_subject_user_id(f.db(), c.subject);
    ASSERT_TRUE(id) << c.subject;
    EXPECT_EQ(*id, c.owner ? kOwnerAccountId : *guest)
        << "owner '" << c.owner_name << "', subject '" << c.subject << "'";
  }
}

TEST(SubjectUser, UnknownNameGetsANewRowOnceTheOwnerIsNamed) {
  AuthFixture f;
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", "alice"));
  auto id = resolve_subject_user_id(f.db(), "bob");
  ASSERT_TRUE(id);
  EXPECT_NE(*id, kOwnerAccountId);
  EXPECT_EQ(resolve_subject_user_id(f.db(), "bob").value_or(-1), *id);  // stable on the next request
}

TEST(SubjectUser, AnAccountsSubjectResolvesBackToIt) {
  for (const char* owner_name : {"", "Alice"}) {
    AuthFixture f;
    ASSERT_TRUE(db::get_or_create_user_id(f.db(), "owner"));
    const auto guest = db::get_or_create_user_id(f.db(), "guest");
    ASSERT_TRUE(guest);
    if (*owner_name) {
      ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", owner_name));
    }
    for (const int64_t account : {kOwnerAccountId, *guest}) {
      const auto subject = account_subject_name(f.db(), account);
      ASSERT_TRUE(subject) << account;
      EXPECT_EQ(resolve_subject_user_id(f.db(), *subject).value_or(-1), account) << owner_name << " " << *subject;
    }
    EXPECT_EQ(account_subject_name(f.db(), *guest + 100), std::nullopt) << "an unknown account has no subject";
  }
}

}  // namespace
}  // namespace sivo::server::auth
