// What answers chat: each combination of local model, cloud model and out-of-credit reason, and
// the facts read from real settings rows (the agent list's "sivo" entry, blanks ignored).
#include "chat/prompt/answering_model.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

using Phrases = std::vector<std::string>;

TEST(AnsweringModelPhrases, EachCombination) {
  const struct {
    AnsweringModelFacts facts;
    Phrases phrases;
  } cases[] = {
      {{}, {"no model is recorded as loaded"}},
      {{"tiny.gguf", {}, {}}, {"answering with tiny.gguf, on this device"}},
      {{{}, {}, "quota gone"}, {"no model is recorded as loaded"}},
      {{"tiny.gguf", "cloud/m1", {}},
       {"answering with cloud/m1 (the cloud model this account is set to)",
        "falls back to tiny.gguf on this device with no internet or no quota"}},
      {{{}, "cloud/m1", {}}, {"answering with cloud/m1 (the cloud model this account is set to)"}},
      {{"tiny.gguf", "cloud/m1", "quota gone"},
       {"answering with tiny.gguf, on this device", "cloud/m1 is set for this account but cannot answer right now: quota gone"}},
      {{{}, "cloud/m1", "quota gone"},
       {"answering with the model on this device", "cloud/m1 is set for this account but cannot answer right now: quota gone"}},
  };
  for (const auto& c : cases) EXPECT_EQ(answering_model_phrases(c.facts), c.phrases);
}

TEST(AnsweringModelPhrases, ReadFromStoredSettings) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open(dir.file("a.db"));
  ASSERT_TRUE(opened.has_value());
  db::Database& db = **opened;
  EXPECT_EQ(describe_answering_model(db, 1), Phrases{"no model is recorded as loaded"});

  ASSERT_TRUE(db::upsert_setting(db, nullptr, 1, "active_model", " tiny.gguf ").has_value());
  ASSERT_TRUE(db::upsert_setting(db, nullptr, 1, "agents",
                                 R"([{"id":"operator","online_model":"x/op"},{"id":"sivo","online_model":"  "}])")
                  .has_value());
  EXPECT_EQ(describe_answering_model(db, 1), Phrases{"answering with tiny.gguf, on this device"});

  ASSERT_TRUE(db::upsert_setting(db, nullptr, 1, "agents", R"([{"id":"sivo","online_model":"cloud/m1"}])")
                  .has_value());
  ASSERT_TRUE(db::upsert_setting(db, nullptr, 1, "cloud_out_of_credit", "no credit left").has_value());
  EXPECT_EQ(describe_answering_model(db, 1),
            (Phrases{"answering with tiny.gguf, on this device",
                     "cloud/m1 is set for this account but cannot answer right now: no credit left"}));
}

}  // namespace
}  // namespace sivo::chat
