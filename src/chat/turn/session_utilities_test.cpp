// The small reads of the chat turns: standing directives per account and conversation, image
// attachment paths, digits of a text, the candidate a revision request picks and a memory need.
#include "chat/turn/session_utilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "media/music/plan/shot_references.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

TEST(SessionUtilities, StandingDirectivesAreTheAccountsListForTheConversation) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  ASSERT_TRUE(db::upsert_setting(db, &accounts.owner, accounts.owner.account_id, "standing_directives:7",
                                 R"(["Answer in French", 3, "Keep it short"])"));
  ASSERT_TRUE(db::upsert_setting(db, &accounts.owner, accounts.owner.account_id, "standing_directives:8",
                                 "not json"));
  ASSERT_TRUE(db::upsert_setting(db, &accounts.owner, accounts.owner.account_id, "standing_directives:9",
                                 R"({"a": 1})"));
  EXPECT_EQ(load_standing_directives(db, accounts.owner, 7),
            (std::vector<std::string>{"Answer in French", "Keep it short"}));
  EXPECT_TRUE(load_standing_directives(db, accounts.owner, 8).empty());
  EXPECT_TRUE(load_standing_directives(db, accounts.owner, 9).empty());
  EXPECT_TRUE(load_standing_directives(db, accounts.owner, 10).empty());
  EXPECT_TRUE(load_standing_directives(db, accounts.owner, 0).empty());
  EXPECT_TRUE(load_standing_directives(db, accounts.other, 7).empty()) << "another account's conversation";
}

TEST(SessionUtilities, ImageAttachmentPathsTakeTheFirstFourImagesWithAPath) {
  json six = json::array();
  for (int i = 1; i <= 6; ++i) six.push_back({{"path", " /up/p" + std::to_string(i) + ".JPEG "}, {"mime", ""}});
  EXPECT_EQ(image_attachment_paths(six), (std::vector<std::string>{"/up/p1.JPEG", "/up/p2.JPEG", "/up/p3.JPEG",
                                                                   "/up/p4.JPEG"}));
  const json mixed = json::parse(R"([
    {"path": "  ", "category": "IMAGE"},
    {"path": "/up/song.mp3", "category": "audio"},
    {"path": "/up/shot", "mime": "Image/PNG"},
    {"path": "/up/scan", "category": "Image"},
    {"path": "/up/notes.txt"},
    "not an object",
    {"path": "/up/a.tiff"},
    {"path": "/up/archive.png.zip"}
  ])");
  EXPECT_EQ(image_attachment_paths(mixed), (std::vector<std::string>{"/up/shot", "/up/scan", "/up/a.tiff"}));
  EXPECT_TRUE(image_attachment_paths(json()).empty());
  EXPECT_TRUE(image_attachment_paths(json::object()).empty());
}

TEST(SessionUtilities, CandidateChoiceAndMemoryNeed) {
  struct Case {
    const char* text;
    std::optional<int> choice;
  };
  const std::vector<Case> cases = {
      {"Accept candidate #3.", 3},
      {"accept candidate 5", std::nullopt},
      {"candidate 2", std::nullopt},
      {"please REUSE candidate: 1, thanks", 1},
      {"promote candidate 4", 4},
      {"keep candidate 2 or accept candidate 3", 3},
      {"accept candidate two", std::nullopt},
      {"accept candidate 0", std::nullopt},
      {"accept candidate", std::nullopt},
      {"", std::nullopt},
  };
  // The chat's revision flow reads the candidate with the music-video reader.
  for (const Case& c : cases) {
    const std::optional<uint32_t> read = media::music::requested_candidate_number(c.text);
    EXPECT_EQ(read ? std::optional<int>(static_cast<int>(*read)) : std::nullopt, c.choice) << c.text;
  }

  EXPECT_EQ(min_ram_gb_of(json{{"min_ram_gb", 8}}), 8.0);
  EXPECT_EQ(min_ram_gb_of(json{{"min_ram_gb", 5.5}}), 5.5);
  EXPECT_EQ(min_ram_gb_of(json{{"min_ram_gb", "8"}}), std::nullopt);
  EXPECT_EQ(min_ram_gb_of(json{{"id", "x"}}), std::nullopt);
  EXPECT_EQ(min_ram_gb_of(json::array()), std::nullopt);
}

// A catalogue entry is found by the item's id string: the first entry of that id, none otherwise.
TEST(SessionUtilities, CatalogueEntryOfAnItem) {
  const json catalog = json::array({json{{"id", "a"}, {"min_ram_gb", 4}}, "not an entry", json{{"id", 7}},
                                    json{{"id", "b"}, {"min_ram_gb", 8}}, json{{"id", "a"}, {"min_ram_gb", 16}}});
  struct Case {
    json item;
    std::optional<json> entry;
  };
  const Case cases[] = {
      {json{{"id", "a"}}, catalog[0]},
      {json{{"id", "b"}, {"other", true}}, catalog[3]},
      {json{{"id", "c"}}, std::nullopt},
      {json{{"id", 7}}, std::nullopt},
      {json{{"name", "a"}}, std::nullopt},
      {json("a"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_catalog_model(catalog, c.item), c.entry) << c.item.dump();
  EXPECT_EQ(find_catalog_model(json::object(), json{{"id", "a"}}), std::nullopt);
}

}  // namespace
}  // namespace sivo::chat
