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
      {"", "", true},
      {"", "someone-new", true},
      {"", "guest", false},
      {"Alice", "alice", true},
      {"Alice", "guest", false},
      {"Alice", " ", true},
      // The device named like an account: that account keeps its rows, in any letter case of the
      // device's name; the owner's own row name stays the owner's.
      {"guest", "guest", false},
      {"GUEST", "guest", false},
      {"guest", "owner", true},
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

// The owner's own subjects: "owner" and exactly the device's account name, never a name another
// account's row holds.
TEST(SubjectUser, OnlyTheOwnersSubjectsAreTheOwner) {
  AuthFixture f;
  ASSERT_TRUE(db::get_or_create_user_id(f.db(), "owner"));
  ASSERT_TRUE(db::get_or_create_user_id(f.db(), "guest"));
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", "Alice"));
  for (const char* subject : {"Alice", "owner"}) EXPECT_TRUE(subject_is_owner(f.db(), subject)) << subject;
  for (const char* subject : {"alice", "guest", "", "Alice "})
    EXPECT_FALSE(subject_is_owner(f.db(), subject)) << subject;
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", "guest"));
  EXPECT_FALSE(subject_is_owner(f.db(), "guest")) << "the device named like an account";
}

// Which account holds a name, names compared without letter case: another account's row before
// the owner's names, then a name known only by its stored password.
TEST(SubjectUser, TheHolderOfANameFoldsLetterCase) {
  AuthFixture f;
  ASSERT_TRUE(db::get_or_create_user_id(f.db(), "owner"));
  const auto kim = db::get_or_create_user_id(f.db(), "Kim");
  ASSERT_TRUE(kim);
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "username", "alice"));
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "local_password_Lee", "x"));
  ASSERT_TRUE(db::upsert_setting(f.db(), nullptr, kOwnerAccountId, "local_passwordXzed", "x"));
  struct Case {
    const char* name;
    int64_t account;  // -1: nobody holds it
    const char* held_as;
  } cases[] = {
      {"kim", *kim, "Kim"}, {"KIM", *kim, "Kim"}, {"Alice", 1, "alice"}, {"OWNER", 1, "owner"},
      {"lee", 0, "Lee"},    {"zed", -1, ""},      {"Xzed", -1, ""},      {"k_m", -1, ""},
  };
  for (const auto& c : cases) {
    auto holder = account_holding_name(f.db(), c.name);
    ASSERT_TRUE(holder) << c.name;
    if (c.account < 0) {
      EXPECT_FALSE(holder->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(holder->has_value()) << c.name;
    EXPECT_EQ((*holder)->account, c.account) << c.name;
    EXPECT_EQ((*holder)->name, c.held_as) << c.name;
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
      EXPECT_EQ(resolve_subject_user_id(f.db(), *subject).value_or(-1), account)
          << owner_name << " " << *subject;
    }
    EXPECT_EQ(account_subject_name(f.db(), *guest + 100), std::nullopt)
        << "an unknown account has no subject";
  }
}

}  // namespace
}  // namespace sivo::server::auth
