// Personal facts: the learning gate, statements by phrase, keys, the read's lines, the profile
// file's replace-or-append on real files, and the whole step on a real database.
#include "chat/learn/personal_facts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "db/database.h"
#include "db/statement.h"
#include "db/stores/users.h"

namespace sivo::chat {
namespace {

namespace fs = std::filesystem;

TEST(FactLearningGate, Rules) {
  const struct {
    std::string message;
    size_t count;
    bool learn;
  } cases[] = {
      {"My name is Sam", 1, true},        {"My name is Sam", 0, false},
      {"My name is Sam, ok?", 1, false},  {"/op my name is x", 1, false},
      {"!my name is Sam", 1, false},      {"I was born 1/2/1990", 1, false},
      {"Build my dog a house", 1, false}, {"Building sheds is my job", 1, true},
      {"OPEN the door", 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_learn_facts_from_message(c.message, c.count), c.learn) << c.message;
}

TEST(PersonalStatements, ByPhrase) {
  const struct {
    std::string message;
    std::vector<std::string> statements;
  } cases[] = {
      {"My name is Sam.", {"My name is Sam"}},
      {"I'm in Lisbon today", {}},
      {"Actually my name is Bo", {"my name is Bo", "Actually my name is Bo"}},
      {"I like tea but not coffee", {"I like tea"}},
      {"Hello! My dog is called Rex. What now?", {"My dog is called Rex"}},
      {"my password is hunter22", {}},
      {"My sister Ana lives in Lisbon.", {"My sister Ana lives in Lisbon"}},
      {"Remember that my sister Ana lives in Lisbon.", {}},
      {"my brother's name is Tom", {"my brother's name is Tom"}},
      {"My son is ill", {}},
      {"My wife works at the library but not on Mondays", {"My wife works at the library"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_personal_statements(c.message), c.statements) << c.message;
}

TEST(PersonalStatements, KeysAndLines) {
  EXPECT_EQ(fact_key_for_statement("My name is Sam"), "user_name");
  EXPECT_EQ(fact_key_for_statement("my favourite food is soup"), "favorite_food");
  EXPECT_EQ(fact_key_for_statement("the sky is blue"), std::nullopt);
  EXPECT_EQ(parse_user_fact_line("Favourite drink: green tea"),
            (UserFact{"user_favourite_drink", "green tea"}));
  EXPECT_EQ(parse_user_fact_line(": tea"), std::nullopt);
  EXPECT_EQ(parse_user_fact_line("colour:"), std::nullopt);
  EXPECT_EQ(parse_user_fact_line("no colon here"), std::nullopt);
  EXPECT_EQ(parse_user_fact_line(std::string(60, 'a') + ": x")->key, "user_" + std::string(40, 'a'));
  EXPECT_EQ(normalize_to_words("Hi, THERE-you!"), "hi there you");
}

TEST(PersonalStatements, ContactDetailsAreCollectedWithTheirKeysAndSecretsAreNot) {
  MessageSignals none;
  const auto facts = collect_user_facts(
      none, "My email is sam@example.com. My phone is 555 1234. My password is hunter22. I live in Oslo.");
  EXPECT_EQ(facts, (std::vector<UserFact>{{"user_email", "My email is sam@example.com"},
                                          {"user_phone", "My phone is 555 1234"},
                                          {"user_location", "I live in Oslo"}}));
  MessageSignals read;
  read.ran = true;
  read.about_the_person = {"Email: sam@example.com", "Pet: a cat", "api key: abc"};
  EXPECT_EQ(collect_user_facts(read, "ignored"),
            (std::vector<UserFact>{{"user_email", "sam@example.com"}, {"user_pet", "a cat"}}));
}

TEST(UserProfileLine, ReplacesByKeyOrWordsElseAppends) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "USER.md") << "- [user_name] My name is Sam\n- likes green tea\n";
  std::mutex lock;
  upsert_user_profile_line(lock, "My name is Bo.", dir.path());
  upsert_user_profile_line(lock, "My name is Bo", dir.path());
  upsert_user_profile_line(lock, "I live in Oslo", dir.path());
  upsert_user_profile_line(lock, "I am in London right now", dir.path());  // a passing state
  EXPECT_EQ(read_whole_file(dir.path() / "USER.md").value_or(""),
            "- [user_name] My name is Bo\n- likes green tea\n- [user_location] I live in Oslo");
}

TEST(LearnPersonalFacts, SavesMemoryAndTheOwnersProfileOnly) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open(dir.file("l.db"));
  ASSERT_TRUE(opened.has_value());
  db::Database& db = **opened;
  std::mutex lock;
  const auto count = [&db] {
    auto guard = db.lock_database_connection();
    auto st = db::Statement::prepare_cached(guard, "SELECT COUNT(*) FROM memory WHERE agent_id = 'global'");
    return st && st->step().value_or(false) ? st->column_int64(0) : -1;
  };
  MessageSignals none;
  RequestContext owner;
  owner.account_id = db::get_or_create_user_id(db, "owner").value();
  ASSERT_EQ(owner.account_id, 1);
  EXPECT_TRUE(
      learn_personal_facts(db::MemoryAccess{db, &owner}, lock, dir.path(), none, "What is my name?").empty());
  EXPECT_EQ(
      learn_personal_facts(db::MemoryAccess{db, &owner}, lock, dir.path(), none, "My dog is called Rex."),
      std::vector<std::string>{"My dog is called Rex"});
  EXPECT_EQ(count(), 1);
  // A sentence asking for something not to be kept is left out, the rest of the message is not;
  // a "remember" request that states a fact about the person is learned like any statement.
  for (const char* refused : {"Don't remember that my cat is called Tom", "Please forget that my cat is Tom"})
    EXPECT_TRUE(learn_personal_facts(db::MemoryAccess{db, &owner}, lock, dir.path(), none, refused).empty())
        << refused;
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(learn_personal_facts(db::MemoryAccess{db, &owner}, lock, dir.path(), none,
                                 "I forget things easily. My email is sam@example.com"),
            std::vector<std::string>{"My email is sam@example.com"});
  EXPECT_EQ(learn_personal_facts(db::MemoryAccess{db, &owner}, lock, dir.path(), none,
                                 "Please remember that I live in Oslo"),
            std::vector<std::string>{"I live in Oslo"});
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(read_whole_file(dir.path() / "USER.md").value_or(""),
            "- [user_dog] My dog is called Rex\n- My email is sam@example.com\n"
            "- [user_location] I live in Oslo");

  // Another account's facts go to its memory, never into the shared profile file.
  RequestContext other;
  other.account_id = db::get_or_create_user_id(db, "other").value();
  EXPECT_EQ(
      learn_personal_facts(db::MemoryAccess{db, &other}, lock, dir.path(), none, "I work at the harbour")
          .size(),
      1u);
  EXPECT_EQ(read_whole_file(dir.path() / "USER.md").value_or("").find("harbour"), std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
