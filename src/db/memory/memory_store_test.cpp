// The memory store on real database files: saves, history, derived keys and leases; the hashing
// embedding; scoring predicates and the term filter; sections and their folding; the graph; the
// turn recall's cuts and lease renewals; the start-up consolidation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "core/engine_cache.h"
#include "core/env.h"
#include "core/hash.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "core/time.h"
#include "db/memory/memory_brain_packet.h"
#include "db/memory/memory_deep_search.h"
#include "db/memory/memory_embedding_status.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_forget.h"
#include "db/memory/memory_graph.h"
#include "db/memory/memory_inbox.h"
#include "db/memory/memory_model.h"
#include "db/memory/memory_schema.h"
#include "db/memory/memory_scoring.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_sections.h"
#include "db/memory/memory_storage.h"
#include "db/memory/memory_turn_recall.h"
#include "db/statement.h"
#include "db/testing/db_fixtures.h"
#include "db/upgrades.h"

namespace sivo::db {
namespace {

using nlohmann::json;

using testing::FreshDbTest;
using testing::query_int;
using testing::query_text;
using testing::TempDir;
using testing::TwoAccountDb;

class MemoryStoreTest : public FreshDbTest {
 protected:
  // Entries belong to an account row: the owner, as the node's start makes it.
  MemoryStoreTest() { (void)get_or_create_user_id(*db_, "owner"); }
  MapEnv env_;
  MemoryAccess mem() { return MemoryAccess{*db_, nullptr, &env_}; }
  int64_t save(std::string_view value, std::string_view type = "facts", bool pinned = false,
               std::optional<std::string> key = std::nullopt, std::string_view agent = "global") {
    auto id = save_memory_entry(mem(), 1, agent, key, value, type, pinned);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message);
    return id.value_or(0);
  }
  // Days between ttl_at and now, rounded.
  int64_t lease_days_ahead(int64_t id) {
    return query_int(
        *db_, "SELECT CAST(ROUND(julianday(ttl_at) - julianday('now')) AS INTEGER) FROM memory WHERE id = " +
                  std::to_string(id));
  }
};

TEST_F(MemoryStoreTest, SaveTrimsCutsNormalisesAndDerivesKeys) {
  const int64_t long_id = save(std::string(5000, 'a'));
  EXPECT_EQ(query_int(*db_, "SELECT length(value) FROM memory WHERE id = " + std::to_string(long_id)), 4096);
  // 4095 ASCII bytes then a two-byte letter: the cut falls inside it and keeps it out.
  const int64_t cut_id = save(std::string(4095, 'b') + "\xC3\xA9tail");
  EXPECT_EQ(
      query_int(*db_, "SELECT length(CAST(value AS BLOB)) FROM memory WHERE id = " + std::to_string(cut_id)),
      4095);

  struct TypeCase {
    std::string given, stored;
  } type_cases[] = {{"  Tip ", "lessons"}, {"procedure", "lessons"},  {"note", "facts"},
                    {"", "facts"},         {"Milestone", "episodes"}, {"workaround", "solutions"}};
  for (const auto& c : type_cases) EXPECT_EQ(normalize_memory_type(c.given), c.stored) << c.given;

  const int64_t a = save("My cat is called Tom");
  const int64_t b = save("  my cat is CALLED tom ");
  // Different case: same derived key, so one entry, holding the later text.
  EXPECT_NE(a, 0);
  EXPECT_EQ(a, save("my cat is called tom"));
  (void)b;
  const std::string key = query_text(*db_, "SELECT key FROM memory WHERE id = " + std::to_string(a));
  EXPECT_EQ(key, "mem_facts_" + hash::fnv1a64_hex("my cat is called tom"));
  EXPECT_EQ(key.size(), std::string("mem_facts_").size() + 16);

  EXPECT_FALSE(save_memory_entry(mem(), 1, "", std::nullopt, "   ", "facts", false).has_value());
  const int64_t empty_agent = save("agentless", "facts", false, std::nullopt, "");
  EXPECT_EQ(query_text(*db_, "SELECT agent_id FROM memory WHERE id = " + std::to_string(empty_agent)),
            "global");
  EXPECT_EQ(normalize_memory_scope("  Global "), "general");
  EXPECT_EQ(normalize_memory_scope("Work"), "work");
}

// A fact remembered in passing is the global agent's and is never pinned, whatever its key.
TEST_F(MemoryStoreTest, RememberedFactsAreGlobalAndUnpinned) {
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("user_pet")}) {
    const auto id = remember_global_fact(mem(), 1, key, "has a cat called Tom", "facts");
    ASSERT_TRUE(id.has_value()) << (id ? "" : id.error().message);
    const std::string where = " FROM memory WHERE id = " + std::to_string(*id);
    EXPECT_EQ(query_text(*db_, "SELECT agent_id" + where), "global");
    EXPECT_EQ(query_int(*db_, "SELECT pinned" + where), 0);
    EXPECT_EQ(query_text(*db_, "SELECT type" + where), "facts");
    if (key) {
      EXPECT_EQ(query_text(*db_, "SELECT key" + where), *key);
    }
  }
}

TEST_F(MemoryStoreTest, HistoryKeepsTheNewestFiveSupersededValues) {
  save("v0", "facts", false, "colour");
  save("v0", "facts", false, "colour");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_history"), 0);
  save("v1", "facts", false, "colour");
  EXPECT_EQ(query_text(*db_, "SELECT old_value FROM memory_history"), "v0");
  for (int i = 2; i <= 7; ++i) save("v" + std::to_string(i), "facts", false, "colour");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_history"), 5);
  EXPECT_EQ(
      query_text(
          *db_,
          "SELECT group_concat(old_value, ',') FROM (SELECT old_value FROM memory_history ORDER BY id)"),
      "v2,v3,v4,v5,v6");
}

TEST_F(MemoryStoreTest, LeasesFollowTypePinDurableKeyAndRecalls) {
  const int64_t fact = save("likes tea");
  EXPECT_EQ(query_int(*db_, "SELECT lease_days FROM memory WHERE id = " + std::to_string(fact)), 365);
  EXPECT_EQ(lease_days_ahead(fact), 365);
  const int64_t episode = save("shipped the site", "episodes");
  testing::exec_ok(db_->lock_database_connection().get(),
                   "UPDATE memory SET recall_count = 3 WHERE id = " + std::to_string(episode));
  apply_memory_lease(*db_, episode, memory_lease_days("episodes", false, false));
  EXPECT_EQ(lease_days_ahead(episode), 240);
  EXPECT_EQ(query_int(*db_, "SELECT lease_days FROM memory WHERE id = " + std::to_string(episode)), 30);
  const int64_t durable = save("Sam", "facts", false, "user_name");
  const int64_t pinned = save("pinned thing", "facts", true);
  for (int64_t id : {durable, pinned})
    EXPECT_EQ(query_int(*db_, "SELECT ttl_at IS NULL AND lease_days IS NULL FROM memory WHERE id = " +
                                  std::to_string(id)),
              1);
  // The lease update is bookkeeping: it adds no journal row beyond the save's own.
  const int64_t before = query_int(*db_, "SELECT COUNT(*) FROM sync_log WHERE table_name = 'memory'");
  apply_memory_lease(*db_, fact, 365);
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM sync_log WHERE table_name = 'memory'"), before);
}

TEST_F(MemoryStoreTest, RecallCountingRenewsLeasesFromTheBase) {
  const int64_t fact = save("likes green tea");
  count_memory_recalls(mem(), {fact});
  EXPECT_EQ(lease_days_ahead(fact), 730);
  for (int i = 0; i < 4; ++i) count_memory_recalls(mem(), {fact});
  EXPECT_EQ(query_int(*db_, "SELECT recall_count FROM memory WHERE id = " + std::to_string(fact)), 5);
  EXPECT_EQ(lease_days_ahead(fact), 5840);
  const int64_t durable = save("Sam", "facts", false, "user_name");
  count_memory_recalls(mem(), {durable});
  EXPECT_EQ(query_int(*db_, "SELECT recall_count = 1 AND ttl_at IS NULL FROM memory WHERE id = " +
                                std::to_string(durable)),
            1);
}

TEST(MemoryEmbeddingTest, CpuHashMatchesItsGoldenChecksumAndFallsBackToWords) {
  auto hello = cpu_hash_embedding("Hello, hello WORLD");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->model_id, "cpu-hash-384-v1");
  EXPECT_EQ(hash::fnv1a64_hex(embedding_to_blob(hello->vector)), "70efdf97758a26a5");
  auto ok = cpu_hash_embedding("ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(hash::fnv1a64_hex(embedding_to_blob(ok->vector)), "f7fba92d5e42b995");
  auto again = cpu_hash_embedding("Hello, hello WORLD");
  EXPECT_NEAR(embedding_cosine(hello->vector, again->vector), 1.0, 1e-6);
  EXPECT_FALSE(embed_memory_text(MemoryEmbeddingMode::CpuHash, "   "));

  std::vector<float> zeros(kEmbeddingDim, 0.0f);
  EXPECT_FALSE(normalize_embedding_384(zeros));
  EXPECT_FALSE(embedding_from_blob(std::string(kEmbeddingBlobBytes - 1, '\1')));
  EXPECT_FALSE(embedding_from_blob(std::string(kEmbeddingBlobBytes, '\0')));
}

TEST(MemoryEmbeddingTest, ProgramArgumentsAndModelIdFollowTheEnvironment) {
  MapEnv env{{"SIVORA_MEMORY_EMBEDDING_MODEL", "/m/mini.gguf"},
             {"SIVORA_MEMORY_EMBEDDING_VOCAB", "/m/vocab.txt"},
             {"SIVORA_MEMORY_EMBEDDING_SEQ_LEN", " 64 "}};
  EXPECT_EQ(embedding_program_model_id(env), "npu-minilm-qnn:mini.gguf:seq64:qnn");
  const auto args = embedding_program_args(env);
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[7], "64");
  // The text comes on standard input, never on the command line.
  EXPECT_EQ(args[10], "--text");
  EXPECT_EQ(args[11], "-");
  env.set("SIVORA_MEMORY_EMBEDDING_SEQ_LEN", "abc");
  env.set("SIVORA_MEMORY_EMBEDDING_EP", "CPU");
  EXPECT_EQ(embedding_program_model_id(env), "npu-minilm-qnn:mini.gguf:seq48:cpu");
  env.set("SIVORA_MEMORY_EMBEDDING_EP", "gpu");
  EXPECT_EQ(memory_embedding_provider(env), "qnn");
  const std::pair<const char*, uint32_t> lengths[] = {
      {" 64 ", 64}, {"000000000064", 64}, {"4294967295", 4294967295u}, {"4294967296", 48}, {"", 48}, {"-1", 48}, {"6 4", 48}};
  for (const auto& [text, expected] : lengths) {
    env.set("SIVORA_MEMORY_EMBEDDING_SEQ_LEN", text);
    EXPECT_EQ(memory_embedding_seq_len(env), expected) << "'" << text << "'";
  }
}

// With no program named, memory embeds with what scripts/setup installs in HOME's engine cache, on
// the CPU; the settings win when they name a whole program, and half an installation is none.
TEST(MemoryEmbeddingTest, TheInstalledProgramAndModelAreTheDefault) {
  TempDir home;
  const std::filesystem::path cache = engine_cache_dir(home.path());
  MapEnv env{{"HOME", home.path().string()}};
  EXPECT_FALSE(embedding_program(env)) << "nothing is installed yet";
  home.write((cache / kDefaultEmbeddingProgram).lexically_relative(home.path()).string(), "#!/bin/sh\n");
  EXPECT_FALSE(embedding_program(env)) << "the program without its model";
  home.write((cache / kDefaultEmbeddingModel).lexically_relative(home.path()).string(), "GGUF");

  env.set("SIVORA_MEMORY_EMBEDDING_EP", "qnn");  // our program has no NPU provider
  auto installed = embedding_program(env);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->command, (cache / kDefaultEmbeddingProgram).string());
  EXPECT_EQ(installed->model, (cache / kDefaultEmbeddingModel).string());
  EXPECT_EQ(installed->vocab, installed->model) << "the GGUF file carries its own vocabulary";
  EXPECT_EQ(embedding_program_model_id(*installed), "npu-minilm-qnn:all-minilm-l6-v2-f16.gguf:seq48:cpu");
  EXPECT_EQ(embedding_program_args(*installed)[1], "cpu");

  // Half a configuration leaves the installed program in charge; a whole one replaces it.
  env.set("SIVORA_MEMORY_EMBEDDING_CMD", "/opt/embed");
  EXPECT_EQ(embedding_program(env)->command, installed->command);
  env.set("SIVORA_MEMORY_EMBEDDING_MODEL", "/m/mini.gguf");
  env.set("SIVORA_MEMORY_EMBEDDING_VOCAB", "/m/vocab.txt");
  auto configured = embedding_program(env);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->command, "/opt/embed");
  EXPECT_EQ(embedding_program_model_id(*configured), "npu-minilm-qnn:mini.gguf:seq48:qnn");
}

// A set-up pointed at another cache folder (SIVO_LLAMA_CACHE) is found there whatever the home.
TEST(MemoryEmbeddingTest, TheInstalledProgramIsFoundInTheCacheItsSettingNames) {
  TempDir home;
  TempDir cache;
  cache.write(std::string(kDefaultEmbeddingProgram), "#!/bin/sh\n");
  cache.write(std::string(kDefaultEmbeddingModel), "GGUF");
  MapEnv env{{"HOME", home.path().string()}};
  EXPECT_FALSE(embedding_program(env)) << "nothing is installed under the home";
  env.set("SIVO_LLAMA_CACHE", cache.path().string());
  const auto installed = embedding_program(env);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->command, (cache.path() / kDefaultEmbeddingProgram).string());
  EXPECT_EQ(installed->model, (cache.path() / kDefaultEmbeddingModel).string());
}

TEST_F(MemoryStoreTest, EmbeddingSwitchAndModeDecideWhatIsStored) {
  save("no embeddings by default");
  EXPECT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory_embeddings"), 0);
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "on");
  EXPECT_EQ(memory_embedding_mode(mem()), MemoryEmbeddingMode::Off);  // auto without a program
  env_.set("SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu");
  const int64_t id = save("with embeddings now");
  EXPECT_EQ(
      query_text(*db_, "SELECT model_id FROM memory_embeddings WHERE memory_id = " + std::to_string(id)),
      "cpu-hash-384-v1");
  EXPECT_EQ(query_int(*db_, "SELECT length(embedding) FROM memory_embeddings WHERE memory_id = " +
                                std::to_string(id)),
            1536);
}

// Without a setting, memory is embedded exactly when an embedding program is installed; the
// owner's setting and the variable still switch it off (or on) either way.
TEST(MemoryEmbeddingTest, AnInstalledModelSwitchesEmbeddingsOnUnlessTheOwnerSaysOtherwise) {
  TempDir home;
  const std::filesystem::path cache = engine_cache_dir(home.path());
  home.write((cache / kDefaultEmbeddingProgram).lexically_relative(home.path()).string(), "#!/bin/sh\n");
  home.write((cache / kDefaultEmbeddingModel).lexically_relative(home.path()).string(), "GGUF");
  TempDir empty_home;
  struct Case {
    const char* name;
    bool installed;
    std::optional<std::string> setting, variable;
    bool on;
  };
  const Case cases[] = {
      {"installed, nothing said", true, std::nullopt, std::nullopt, true},
      {"installed, the setting says off", true, "0", std::nullopt, false},
      {"installed, the variable says off", true, std::nullopt, "off", false},
      {"not installed, nothing said", false, std::nullopt, std::nullopt, false},
      {"not installed, the setting says on", false, "1", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::shared_ptr<Database> db = testing::open_or_die(dir.file("sivora.db"));
    (void)get_or_create_user_id(*db, "owner");
    MapEnv env{{"HOME", (c.installed ? home : empty_home).path().string()}};
    if (c.variable) env.set("SIVORA_MEMORY_EMBEDDINGS", *c.variable);
    if (c.setting)
      testing::exec_ok(db->lock_database_connection().get(),
                       "INSERT INTO settings (user_id, key, value) VALUES (1, 'memory_embeddings_enabled', '" +
                           *c.setting + "')");
    const MemoryAccess m{*db, nullptr, &env};
    EXPECT_EQ(memory_embeddings_on(m), c.on);
    const nlohmann::json status = memory_embedding_status(m);
    EXPECT_EQ(status["enabled"], c.on);
    // On with the installed program: the backend is that program, on the CPU it runs on.
    if (c.on && c.installed) {
      EXPECT_EQ(status["backend"], "sivo-embed") << status.dump();
      EXPECT_EQ(status["device"], "cpu") << status.dump();
      EXPECT_EQ(status["model"], "all-minilm-l6-v2-f16.gguf") << status.dump();
    }
    // Off for want of a model says so, and how to get one.
    if (!c.installed && !c.setting) {
      EXPECT_NE(status["reason"].get<std::string>().find("no embedding model is installed"), std::string::npos)
          << status["reason"];
    }
  }
}

TEST_F(MemoryStoreTest, EmbeddingSettingSwitchesThemOnForTheDevice) {
  testing::exec_ok(
      db_->lock_database_connection().get(),
      "INSERT INTO settings (user_id, key, value) VALUES (1, 'memory_embeddings_enabled', 'Enabled')");
  EXPECT_TRUE(memory_embeddings_on(mem()));
  // The variable, when set, decides alone.
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "no");
  EXPECT_FALSE(memory_embeddings_on(mem()));
}

TEST(MemoryScoringTest, PredicatesMatchWordsPluralsAndNearness) {
  struct Case {
    std::string text, term;
    bool mentions;
  } cases[] = {{"my cats", "cat", true},
               {"concatenate", "cat", false},
               {"databases here", "database", true},
               {"database-backed", "database", true},
               {"tax_2024", "tax", true},
               {"taxonomy", "tax", false}};
  for (const auto& c : cases)
    EXPECT_EQ(text_mentions_term(c.text, c.term), c.mentions) << c.text << " / " << c.term;
  EXPECT_TRUE(terms_near_each_other("alpha, and, then, beta", {"alpha", "beta"}));
  EXPECT_FALSE(terms_near_each_other("alpha one two three four five beta", {"alpha", "beta"}));

  EXPECT_EQ(lexical_memory_score("tax form", {"tax", "form"}, "k", "fill the tax form", false) -
                    lexical_memory_score("tax form", {"tax", "form"}, "k", "fill the form for tax", false) >
                0,
            true);
  EXPECT_EQ(lexical_memory_score("zzz", {"zzz"}, "a", "b", true), 0.0);  // a pin alone scores nothing
  const auto now = std::chrono::system_clock::now();
  const auto stamp = [](std::chrono::system_clock::time_point t) {
    const time_t s = std::chrono::system_clock::to_time_t(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&s));
    return std::string(buf);
  };
  // The stamps keep whole seconds: a fraction of a second of age is left over.
  EXPECT_NEAR(memory_score_bonuses(10, false, stamp(now), "facts", now), 20.0, 1e-4);
  EXPECT_NEAR(memory_score_bonuses(10, false, stamp(now - std::chrono::hours(24 * 14)), "facts", now), 16.0,
              1e-4);
  EXPECT_NEAR(salience_factor(1.0, std::nullopt, now), 1.0, 1e-12);
  EXPECT_NEAR(salience_factor(100.0, std::nullopt, now), 1.3, 1e-12);
  EXPECT_NEAR(salience_factor(0.0, std::nullopt, now), 0.91, 1e-12);
}

TEST_F(MemoryStoreTest, CommonTermsAreDroppedOnlyWhenSomethingIsLeft) {
  for (int i = 0; i < 30; ++i) save("entry " + std::to_string(i) + (i < 10 ? " project" : " other"), "facts");
  auto writer = db_->lock_database_connection();
  EXPECT_EQ(drop_common_memory_terms(writer, 1, {"project", "unique"}), std::vector<std::string>{"unique"});
  EXPECT_EQ(drop_common_memory_terms(writer, 1, {"project", "entry"}),
            (std::vector<std::string>{"project", "entry"}));
}

TEST_F(MemoryStoreTest, SearchesRankWordHitsAndSkipDemotedEntries) {
  const int64_t cat = save("My cat is called Tom");
  save("The weather was grey");
  auto hits = search_memories_ranked(mem(), "what is my cat called");
  ASSERT_TRUE(hits);
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0]["id"], cat);
  EXPECT_FALSE((*hits)[0].contains("via"));
  // A correction naming a number demotes only the entries the turn recalled.
  const int64_t year = save("Moved to Berlin in 2019");
  const int64_t other_year = save("Bought a bike in 2019");
  EXPECT_EQ(demote_contradicted_memories(mem(), "No, it was not 2019", std::vector<int64_t>{year}), 1u);
  EXPECT_EQ(query_int(*db_, "SELECT trust FROM memory WHERE id = " + std::to_string(year)), 25);
  EXPECT_EQ(query_int(*db_, "SELECT trust FROM memory WHERE id = " + std::to_string(other_year)), 100);
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "1");
  env_.set("SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu");
  save_memory_entry(mem(), 1, "global", std::nullopt, "Moved to Berlin in 2019", "facts", false);
  auto berlin = search_memories_ranked(mem(), "Moved to Berlin in 2019");
  ASSERT_TRUE(berlin);
  for (const auto& h : *berlin) EXPECT_NE(h["id"], year) << "a demoted entry came back as " << h.dump();
  // The user stating it again restores it.
  save_memory_entry(mem(), 1, "global", std::nullopt, "Moved to Berlin in 2019", "facts", false,
                    MemorySaveOrigin::User);
  EXPECT_EQ(query_int(*db_, "SELECT trust FROM memory WHERE id = " + std::to_string(year)), 100);
}

TEST_F(MemoryStoreTest, SharedRecallWorkGivesTheSameHitsAsSearchingAlone) {
  static constexpr const char* kWords[] = {"garden", "kettle",  "harbour", "violin",
                                           "pepper", "lantern", "meadow"};
  for (int i = 0; i < 40; ++i)
    save(std::string(kWords[i % 7]) + " note " + std::to_string(i) + " with " + kWords[(i * 3) % 7] + " " +
             kWords[(i * 5 + 1) % 7],
         i % 3 == 0 ? "lessons" : "facts", i % 11 == 0);
  const std::vector<std::string> queries = {"garden kettle", "violin", "lantern note 17", "pepper meadow 12",
                                            "nothing matches this"};
  MemoryRecallCache shared;
  const auto scopes = memory_scopes_with_general("sivo");
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& q : queries) {
      auto alone = recall_memories_for_chat(mem(), 1, q, scopes);
      auto together = recall_memories_for_chat(mem(), 1, q, scopes, &shared);
      ASSERT_TRUE(alone && together);
      // Same entries in the same order with the same scores (recency moves on between the calls).
      ASSERT_EQ(alone->size(), together->size()) << q;
      for (size_t i = 0; i < alone->size(); ++i) {
        EXPECT_EQ((*alone)[i]["id"], (*together)[i]["id"]) << q;
        EXPECT_NEAR((*alone)[i]["score"].get<double>(), (*together)[i]["score"].get<double>(), 1e-3) << q;
      }
      if (q != "nothing matches this") {
        EXPECT_FALSE(alone->empty()) << q;
      }
    }
  ASSERT_TRUE(shared.rows);
  EXPECT_EQ(shared.rows->size(), 40u);
}

// The chat search passes over rows that hold none of the query's texts before scoring them; every
// score must still be the one the plain word score gives each row.
TEST_F(MemoryStoreTest, ChatSearchScoresAreThePlainWordScoresOfEveryRow) {
  const char* values[] = {"my cat is called Tom",
                          "the cats sleep all day",
                          "a catalogue of garden tools",
                          "Tom fixed the kettle",
                          "kettles and teapots for the kitchen",
                          "\xC3\x89"
                          "COLE de musique on friday",
                          "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 street is where the bakery is",
                          "violin lessons with Tom on tuesday",
                          "nothing related at all",
                          "the harbour at dawn",
                          "TOM and the CAT went to the harbour"};
  for (size_t i = 0; i < std::size(values); ++i)
    save(values[i], i % 3 == 0 ? "lessons" : "facts", i == 3, "note_" + std::to_string(i));
  save("a pinned note about none of it", "facts", true, std::string("pinned_note"));
  ASSERT_EQ(query_int(*db_, "SELECT COUNT(*) FROM memory"), static_cast<int64_t>(std::size(values)) + 1);
  const std::vector<std::string> queries = {
      "cat",         "cats",           "Tom",
      "kettle tom",  "école",          "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
      "the harbour", "garden tools",   "violin Tom tuesday",
      "cats garden", "teapot kettles", "zebra"};
  const auto now = std::chrono::system_clock::now();
  for (const std::string& q : queries) {
    std::vector<std::string> terms;
    std::map<int64_t, double> expected;
    {
      auto writer = db_->lock_database_connection();
      terms = drop_common_memory_terms(writer, 1, tokenize_memory_terms(q));
      auto read =
          Statement::prepare(writer.get(),
                             "SELECT id, key, value, type, pinned, updated_at, salience, last_recalled_at "
                             "FROM memory WHERE user_id = 1 AND trust > 30");
      ASSERT_TRUE(read);
      while (true) {
        auto row = read->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        const bool pinned = read->column_int64(4) != 0;
        double score = lexical_memory_score(q, terms, read->column_text(1), read->column_text(2), pinned);
        if (score <= 0) continue;
        score = memory_score_bonuses(score, pinned, read->column_text(5), read->column_text(3), now);
        score *= salience_factor(read->column_double(6), read->column_if_text(7), now);
        expected[read->column_int64(0)] = score;
      }
    }
    auto hits = recall_memories_for_chat(mem(), 1, q, memory_scopes_with_general("sivo"));
    ASSERT_TRUE(hits) << q;
    std::map<int64_t, double> found;
    for (const json& h : *hits) found[h["id"].get<int64_t>()] = h["score"].get<double>();
    ASSERT_EQ(found.size(), expected.size()) << q;
    for (const auto& [id, score] : expected) {
      ASSERT_TRUE(found.contains(id)) << q << " misses " << id;
      EXPECT_NEAR(found[id], score, 1e-6) << q << " " << id;
    }
    if (q != "zebra") {
      EXPECT_FALSE(expected.empty()) << q;
    }
  }
}

TEST_F(MemoryStoreTest, EmbeddingSearchesFollowARewrittenEntry) {
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "1");
  env_.set("SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu");
  const int64_t id = save("violin lessons on tuesday", "facts", false, std::string("hobby"));
  auto cosine_of = [&](const std::string& query) {
    const auto embedding = embed_memory_text(MemoryEmbeddingMode::CpuHash, query, env_);
    auto writer = db_->lock_database_connection();
    for (const auto& h : search_memories_by_embedding(writer, 1, std::nullopt, embedding))
      if (h["id"] == id) return h["embedding_cosine"].get<double>();
    return 0.0;
  };
  // The first search decodes the stored vector; after the entry is rewritten the search must use
  // the new one, not the vector it decoded before.
  EXPECT_NEAR(cosine_of("hobby\nviolin lessons on tuesday"), 1.0, 1e-6);
  save("pottery class on friday", "facts", false, std::string("hobby"));
  EXPECT_NEAR(cosine_of("hobby\npottery class on friday"), 1.0, 1e-6);
  EXPECT_LT(cosine_of("hobby\nviolin lessons on tuesday"), 0.9);
}

// How word hits and hits by meaning are put in one order: a clear lead in cosine is never undone
// by the word score (words, recency, type, salience); near ties are ordered by it; a pin still
// puts an entry first; a word hit whose entry has no vector keeps its word score.
TEST(MemoryHitBlend, TheCosinesOrderHoldsForClearGapsAndWordsBreakNearTies) {
  struct Hit {
    const char* name;
    std::optional<double> word;    // the word search's score (none: found by meaning alone)
    std::optional<double> cosine;  // among the embedding hits (none: not one of them)
    std::optional<double> known;   // the entry's cosine the search compared, not a hit by it
    bool pinned = false;
  };
  struct Case {
    const char* name;
    std::vector<Hit> hits;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      // A fresh fact matching the word "play": 7 word points, 8 for recency and 2 as a fact.
      {"the instrument question",
       {{"I play the guitar on weekends", 17.0, 0.501}, {"I drive a blue Toyota", std::nullopt, 0.176}},
       {"I play the guitar on weekends", "I drive a blue Toyota"}},
      {"many matching words against a clearer meaning",
       {{"matches every word", 80.0, 0.20}, {"means the same", std::nullopt, 0.45}},
       {"means the same", "matches every word"}},
      {"a word hit whose vector is far from the question",
       {{"shares a word only", 60.0, std::nullopt, 0.02}, {"means the same", std::nullopt, 0.35}},
       {"means the same", "shares a word only"}},
      {"a near tie goes to the words",
       {{"a little less near", std::nullopt, 0.42}, {"near and matching", 30.0, 0.40}},
       {"near and matching", "a little less near"}},
      {"a pin stays first",
       {{"means the same", std::nullopt, 0.60}, {"pinned", 1010.0, 0.10, std::nullopt, true}},
       {"pinned", "means the same"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHits words, by_meaning;
    MemoryCosines cosines;
    for (size_t i = 0; i < c.hits.size(); ++i) {
      const Hit& h = c.hits[i];
      const auto id = static_cast<int64_t>(i + 1);
      if (h.word) words.push_back({{"id", id}, {"value", h.name}, {"pinned", h.pinned}, {"score", *h.word}});
      if (h.cosine) {
        // As the embedding search gives it.
        const double score = blended_memory_score(*h.cosine, 0.0, h.pinned);
        by_meaning.push_back({{"id", id}, {"value", h.name}, {"pinned", h.pinned}, {"score", score},
                              {"embedding_cosine", *h.cosine}, {"via", "embedding"}});
        cosines[id] = *h.cosine;
      }
      if (h.known) cosines[id] = *h.known;
    }
    score_order(words);
    score_order(by_meaning);
    merge_embedding_hits(words, by_meaning, &cosines);
    std::vector<std::string> order;
    for (const json& h : words) order.push_back(h["value"]);
    EXPECT_EQ(order, c.order);
  }
  // Without a vector the word score stands as it was.
  MemoryHits alone = {{{"id", 1}, {"value", "no vector"}, {"pinned", false}, {"score", 17.0}}};
  MemoryCosines none;
  merge_embedding_hits(alone, {}, &none);
  EXPECT_EQ(alone[0]["score"], 17.0);
  EXPECT_FALSE(alone[0].contains("embedding_cosine"));
}

TEST(MemoryEmbeddingQueryTerms, SparseDotEqualsTheDenseOneExactly) {
  std::vector<float> dense(kEmbeddingDim);
  for (size_t i = 0; i < kEmbeddingDim; ++i) dense[i] = std::sin(static_cast<float>(i) * 0.37f) + 0.01f;
  ASSERT_TRUE(normalize_embedding_384(dense));
  std::vector<float> with_zeros = dense;
  for (size_t i = 0; i < kEmbeddingDim; i += 3) with_zeros[i] = (i % 2 == 0) ? 0.0f : -0.0f;
  ASSERT_TRUE(normalize_embedding_384(with_zeros));
  const auto hashed_one = cpu_hash_embedding("violin");
  const auto hashed_many = cpu_hash_embedding("violin lessons on tuesday with the garden kettle");
  ASSERT_TRUE(hashed_one && hashed_many);
  const std::vector<std::vector<float>> vectors = {dense, with_zeros, hashed_one->vector,
                                                   hashed_many->vector};
  for (size_t q = 0; q < vectors.size(); ++q)
    for (size_t s = 0; s < vectors.size(); ++s) {
      const EmbeddingQueryTerms terms = embedding_query_terms(vectors[q]);
      // Bit for bit: the search's order of hits depends on it.
      EXPECT_EQ(embedding_cosine(vectors[s], terms), embedding_cosine(vectors[s], vectors[q]))
          << q << "," << s;
    }
  EXPECT_LE(embedding_query_terms(hashed_one->vector).index.size(), 4u);
  EXPECT_EQ(embedding_cosine(dense, embedding_query_terms(std::vector<float>(10, 0.5f))), 0.0);
  EXPECT_EQ(embedding_cosine(std::vector<float>(10, 0.5f), embedding_query_terms(dense)), 0.0);
}

// The embedding search as plainly as it reads: every stored vector of the account decoded from its
// bytes, scored with the dense dot product, best 50 (ties: newest date, then newest row).
struct PlainEmbeddingHit {
  int64_t id;
  double cosine;
  std::string value;
};
std::vector<PlainEmbeddingHit> plain_embedding_search(Database& db, int64_t account,
                                                      const MemoryEmbedding& query) {
  struct Row {
    int64_t id;
    std::string updated_at, value;
    double cosine, score;
  };
  std::vector<Row> rows;
  auto reader = db.lock_database_connection();
  auto read = Statement::prepare(
      reader.get(),
      "SELECT m.id, m.pinned, e.embedding, e.updated_at, m.value FROM memory_embeddings e JOIN "
      "memory m ON m.id = e.memory_id WHERE e.user_id = ?1 AND m.user_id = ?1 AND "
      "e.model_id = ?2 AND m.trust > 30");
  EXPECT_TRUE(read.has_value());
  if (!read) return {};
  read->bind(1, account).bind(2, std::string_view(query.model_id));
  while (true) {
    auto row = read->step();
    if (!row || !*row) break;
    auto vector = embedding_from_blob(read->column_blob(2));
    if (!vector) continue;
    const double cosine = embedding_cosine(*vector, query.vector);
    if (cosine < 0.08) continue;
    rows.push_back({read->column_int64(0), read->column_text(3), read->column_text(4), cosine,
                    40.0 * cosine + 20.0 + (read->column_int64(1) != 0 ? 1000.0 : 0.0)});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.id > b.id;
  });
  std::vector<PlainEmbeddingHit> out;
  for (size_t i = 0; i < rows.size() && i < 50; ++i)
    out.push_back({rows[i].id, rows[i].cosine, rows[i].value});
  return out;
}

// Entries of three words out of twelve, each word in about a quarter of them.
std::string three_word_note(int i) {
  static constexpr const char* kWords[] = {"violin", "garden",  "kettle", "lantern", "pepper",  "meadow",
                                           "river",  "pottery", "friday", "tuesday", "harbour", "copper"};
  return std::string(kWords[i % 12]) + " " + kWords[(i * 5 + 1) % 12] + " " + kWords[(i * 7 + 3) % 12] +
         " note " + std::to_string(i % 9);
}

TEST(MemoryEmbeddingSearch, KeptVectorsGiveThePlainSearchThroughRewritesDeletionsAndAccounts) {
  testing::TwoAccountDb two;
  MapEnv env{{"SIVORA_MEMORY_EMBEDDINGS", "1"}, {"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"}};
  const MemoryAccess owner{*two.db, &two.owner, &env};
  const MemoryAccess other{*two.db, &two.other, &env};
  auto sentence = three_word_note;
  // Many entries stored in the same second: the order of equal scores is part of the answer.
  for (int i = 0; i < 90; ++i) {
    ASSERT_TRUE(
        save_memory_entry(owner, 1, "global", "k" + std::to_string(i), sentence(i), "facts", i % 13 == 0));
    ASSERT_TRUE(
        save_memory_entry(other, 1, "global", "k" + std::to_string(i), sentence(i + 3), "facts", false));
  }
  const std::vector<std::string> queries = {"violin", "garden kettle note 4", "copper harbour friday",
                                            "k17\n" + sentence(17), "nothing here"};
  auto check_all = [&](const std::string& stage) {
    for (const int64_t account : {two.owner.account_id, two.other.account_id}) {
      // One recall's searches share the rows read by the first.
      MemoryRecallCache one_recall;
      for (const auto& q : queries) {
        const auto embedding = cpu_hash_embedding(q);
        ASSERT_TRUE(embedding);
        const auto expected = plain_embedding_search(*two.db, account, *embedding);
        auto writer = two.db->lock_database_connection();
        for (MemoryRecallCache* cache : {static_cast<MemoryRecallCache*>(nullptr), &one_recall}) {
          const MemoryHits kept =
              search_memories_by_embedding(writer, account, std::nullopt, embedding, {}, cache);
          ASSERT_EQ(kept.size(), expected.size()) << stage << " / " << q;
          for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i]["id"].get<int64_t>(), expected[i].id) << stage << " / " << q << " #" << i;
            EXPECT_EQ(kept[i]["embedding_cosine"].get<double>(), expected[i].cosine) << stage << " / " << q;
            EXPECT_EQ(kept[i]["value"], expected[i].value) << stage << " / " << q;
          }
        }
        if (q == "violin") {
          EXPECT_GE(expected.size(), 10u) << stage;
        }
      }
    }
  };
  check_all("fresh");
  check_all("kept");  // every vector now comes from the connection's decoded copies
  // Rewrites give new vectors under the same rows; deletions and demotions take rows away.
  for (int i = 0; i < 90; i += 4)
    ASSERT_TRUE(
        save_memory_entry(owner, 1, "global", "k" + std::to_string(i), sentence(i + 50), "facts", false));
  ASSERT_TRUE(forget_memory_entries(owner, {.key = "k1"}, "dev", SystemClock::instance()));
  ASSERT_TRUE(forget_memory_entries(other, {.key = "k2"}, "dev", SystemClock::instance()));
  testing::exec_ok(two.db->lock_database_connection().get(),
                   "UPDATE memory SET trust = 20 WHERE key IN ('k5', 'k6')");
  check_all("after rewrites");
}

// A store smaller than a search reads: the kept rows of an empty or small store take in the
// entries saved after them, as a fresh read does, in both embedding modes.
TEST(MemoryKeptRecallRows, EntriesSavedAfterASmallStoreWasKeptAreRecalled) {
  for (const char* vectors : {"0", "1"}) {
    SCOPED_TRACE(vectors);
    testing::TwoAccountDb two;
    MapEnv env{{"SIVORA_MEMORY_EMBEDDINGS", vectors}, {"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"}};
    const MemoryAccess owner{*two.db, &two.owner, &env};
    const auto scopes = memory_scopes_with_general("sivo");
    // The kept read's values beside a fresh read's, for one question.
    auto compare = [&](const std::string& q, const std::string& stage) {
      MemoryRecallCache recall;
      auto kept = recall_memories_for_chat(owner, 1, q, scopes, &recall);
      auto fresh = recall_memories_for_chat(owner, 1, q, scopes);
      std::vector<std::string> kept_values, fresh_values;
      EXPECT_TRUE(kept && fresh) << stage;
      if (!kept || !fresh) return kept_values;
      for (const auto& hit : *kept) kept_values.push_back(hit.value("value", ""));
      for (const auto& hit : *fresh) fresh_values.push_back(hit.value("value", ""));
      EXPECT_EQ(kept_values, fresh_values) << stage;
      return kept_values;
    };
    EXPECT_TRUE(compare("what is my cat called", "empty").empty());
    ASSERT_TRUE(
        save_memory_entry(owner, 1, "global", "cat", "Remembered: my cat is called Tom", "facts", false));
    EXPECT_EQ(compare("what is my cat called", "one saved").size(), 1u);
    ASSERT_TRUE(
        save_memory_entry(owner, 1, "global", "dog", "Remembered: my dog is called Rex", "facts", false));
    compare("what is my dog called", "two saved");
    compare("what is my cat called", "two saved, the first asked");
  }
}

// The chat search's rows and vectors are kept on the connection from one recall to the next;
// after every kind of write the recall must still give what a fresh read of the rows gives.
// More entries than a search reads, with dates shared by three entries each, so the cut at the
// newest 2,500 and the order of equal dates are part of the answer.
TEST(MemoryKeptRecallRows, EveryKindOfWriteGivesWhatAFreshReadGives) {
  testing::TwoAccountDb two;
  MapEnv env{{"SIVORA_MEMORY_EMBEDDINGS", "1"}, {"SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu"}};
  const MemoryAccess owner{*two.db, &two.owner, &env};
  const MemoryAccess other{*two.db, &two.other, &env};
  constexpr int kEntries = 2600;
  {
    auto writer = two.db->lock_database_connection();
    testing::exec_ok(writer.get(), "BEGIN");
    auto insert =
        Statement::prepare(writer.get(),
                           "INSERT INTO memory (user_id, key, value, type, pinned, updated_at) VALUES "
                           "(?1, ?2, ?3, ?4, ?5, datetime('2026-06-01 12:00:00', ?6))");
    ASSERT_TRUE(insert);
    for (int i = 0; i < kEntries; ++i) {
      insert->reset();
      insert->bind(1, two.owner.account_id)
          .bind(2, "k" + std::to_string(i))
          .bind(3, three_word_note(i))
          .bind(4, i % 3 == 0 ? "lessons" : "facts")
          .bind(5, static_cast<int64_t>(i % 97 == 0))
          .bind(6, "-" + std::to_string(i / 3) + " minutes");
      ASSERT_TRUE(insert->run());
    }
    testing::exec_ok(writer.get(), "COMMIT");
  }
  for (int round = 0; round < 20; ++round)
    if (backfill_memory_embeddings(owner, 500)["pending_backfill"] == 0) break;
  ASSERT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM memory_embeddings"), kEntries);

  // Between them the queries reach every entry the writes below touch.
  const std::vector<std::string> queries = {"violin", "harbour tuesday", "zebra"};
  const auto scopes = memory_scopes_with_general("sivo");
  auto check = [&](const std::string& stage) {
    MemoryRecallCache recall;  // one recall: its searches share the kept rows
    for (const auto& q : queries) {
      auto fresh = recall_memories_for_chat(owner, 1, q, scopes);
      auto kept = recall_memories_for_chat(owner, 1, q, scopes, &recall);
      ASSERT_TRUE(fresh && kept) << stage;
      ASSERT_EQ(fresh->size(), kept->size()) << stage << " / " << q;
      for (size_t i = 0; i < fresh->size(); ++i) {
        EXPECT_EQ((*fresh)[i]["id"], (*kept)[i]["id"]) << stage << " / " << q << " #" << i;
        EXPECT_EQ((*fresh)[i]["value"], (*kept)[i]["value"]) << stage << " / " << q << " #" << i;
        EXPECT_EQ((*fresh)[i]["pinned"], (*kept)[i]["pinned"]) << stage << " / " << q << " #" << i;
        EXPECT_NEAR((*fresh)[i]["score"].get<double>(), (*kept)[i]["score"].get<double>(), 1e-3)
            << stage << " / " << q << " #" << i;
      }
    }
  };
  auto sql = [&](const std::string& statement) {
    testing::exec_ok(two.db->lock_database_connection().get(), statement);
  };
  // The last of the rows a search reads, and the oldest entry, which lies beyond them.
  const std::string last_kept_date = query_text(
      *two.db,
      "SELECT updated_at FROM memory WHERE trust > 30 ORDER BY pinned DESC, updated_at DESC LIMIT 1 "
      "OFFSET 2499");
  const int64_t oldest =
      query_int(*two.db, "SELECT id FROM memory WHERE pinned = 0 ORDER BY updated_at LIMIT 1");
  const int64_t inside = query_int(*two.db, "SELECT id FROM memory WHERE key = 'k12'");
  check("first read");
  check("nothing written");

  struct Write {
    const char* stage;
    std::function<void()> write;
  } writes[] = {
      {"recalls renew salience",
       [&] {
         sql("UPDATE memory SET recall_count = recall_count + 1, salience = 9.0, last_recalled_at = "
             "datetime('now') WHERE key IN ('k0', 'k1', 'k12', 'k24')");
       }},
      {"a value rewritten in place",
       [&] { sql("UPDATE memory SET value = 'zebra copper' WHERE id = " + std::to_string(inside)); }},
      {"an entry beyond the cut rewritten",
       [&] { sql("UPDATE memory SET value = 'zebra violin' WHERE id = " + std::to_string(oldest)); }},
      {"an entry beyond the cut moved to the last kept date",
       [&] {
         sql("UPDATE memory SET updated_at = '" + last_kept_date + "' WHERE id = " + std::to_string(oldest));
       }},
      {"an entry pinned", [&] { sql("UPDATE memory SET pinned = 1 WHERE key = 'k1200'"); }},
      {"an entry demoted", [&] { sql("UPDATE memory SET trust = 20 WHERE key = 'k3'"); }},
      {"a new entry saved",
       [&] {
         ASSERT_TRUE(save_memory_entry(owner, 1, "global", "fresh", "violin copper zebra", "facts", false));
       }},
      {"an entry rewritten with its vector",
       [&] {
         ASSERT_TRUE(
             save_memory_entry(owner, 1, "global", std::string("k6"), "garden kettle zebra", "facts", false));
       }},
      {"an entry forgotten",
       [&] { ASSERT_TRUE(forget_memory_entries(owner, {.key = "k9"}, "dev", SystemClock::instance())); }},
      {"the other account's entries",
       [&] {
         ASSERT_TRUE(save_memory_entry(other, 1, "global", "theirs", "violin violin copper", "facts", true));
       }},
      {"a rolled-back rewrite",
       [&] {
         sql("BEGIN; UPDATE memory SET value = 'lantern only' WHERE key IN ('k0', 'k15'); "
             "UPDATE memory SET pinned = 1, salience = 11 WHERE key = 'k30'; ROLLBACK;");
       }},
      {"an entry filed in another agent's section",
       [&] {
         auto section = ensure_memory_section(owner, "builder", "tools", std::nullopt);
         ASSERT_TRUE(section);
         sql("UPDATE memory SET agent_id = 'builder', value = 'zebra tuesday' WHERE key = 'k21'");
         ASSERT_TRUE(set_memory_section(owner, query_int(*two.db, "SELECT id FROM memory WHERE key = 'k21'"),
                                        *section));
       }},
      {"a section renamed to another scope",
       [&] { sql("UPDATE memory_sections SET scope = 'general' WHERE name = 'tools'"); }},
      {"a rewrite through another connection",
       [&] {
         sqlite3* second = nullptr;
         ASSERT_EQ(sqlite3_open(two.dir.file("sivora.db").c_str(), &second), SQLITE_OK);
         sqlite3_busy_timeout(second, 5000);
         // The sync journal's trigger asks whether a peer's rows are being applied: they are not.
         sqlite3_create_function_v2(
             second, "sivo_sync_applying", 0, SQLITE_UTF8, nullptr,
             [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int(c, 0); }, nullptr, nullptr,
             nullptr);
         testing::exec_ok(second, "UPDATE memory SET value = 'pepper alone' WHERE key = 'k27'");
         sqlite3_close(second);
       }},
  };
  for (const Write& w : writes) {
    w.write();
    check(w.stage);
  }
}

TEST_F(MemoryStoreTest, BackfillEmbedsOnlyTrustedEntriesInBatches) {
  const int64_t kept = save("Flat number is 42", "facts", true);
  save("Walked the dog by the river", "episodes");
  const int64_t demoted = save("The old address was Elm Street");
  testing::exec_ok(db_->lock_database_connection().get(),
                   "UPDATE memory SET trust = 10 WHERE id = " + std::to_string(demoted));
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "1");
  env_.set("SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu");
  auto first = backfill_memory_embeddings(mem(), 1);
  EXPECT_EQ(first["embedded_now"], 1);
  EXPECT_EQ(first["memories"], 2);
  EXPECT_EQ(first["pending_backfill"], 1);
  EXPECT_EQ(query_int(*db_, "SELECT memory_id FROM memory_embeddings"), kept);  // pinned first
  auto second = backfill_memory_embeddings(mem(), 500);
  EXPECT_EQ(second["embedded_now"], 1);
  EXPECT_EQ(second["pending_backfill"], 0);
  EXPECT_EQ(
      query_int(*db_, "SELECT COUNT(*) FROM memory_embeddings WHERE memory_id = " + std::to_string(demoted)),
      0);
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "0");
  auto off = backfill_memory_embeddings(mem(), 64);
  EXPECT_EQ(off["ran"], false);
  EXPECT_EQ(off["pending_backfill"], 0);
  EXPECT_EQ(off["embedded"], 2);
}

TEST_F(MemoryStoreTest, StorageOverviewMeasuresTheAccountsRowsAndSectionTree) {
  testing::TwoAccountDb two;
  const MemoryAccess owner{*two.db, &two.owner, &env_};
  const MemoryAccess other{*two.db, &two.other, &env_};
  auto empty = memory_storage_overview(owner);
  EXPECT_EQ(empty["memories"], 0);
  EXPECT_EQ(empty["oldest"], nullptr);
  EXPECT_EQ(empty["ages"][3], (json{{"days", 365}, {"memories", 0}, {"bytes", 0}}));

  ASSERT_TRUE(save_memory_entry(owner, 1, "global", std::string("k"), "\xC3\xA9\xC3\xA9", "facts", false));
  ASSERT_TRUE(save_memory_entry(owner, 1, "global", std::string("old"), "pinned long ago", "facts", true));
  ASSERT_TRUE(save_memory_entry(owner, 1, "global", std::string("stale"), "abc", "facts", false));
  ASSERT_TRUE(
      save_memory_entry(other, 1, "global", std::string("theirs"), "not counted here", "facts", false));
  // A chain of ten sections, a pair naming each other as parent, and siblings to sort.
  {
    auto writer = two.db->lock_database_connection();
    ensure_memory_sections_schema(writer);
    const std::string owner_id = std::to_string(two.owner.account_id);
    testing::exec_ok(writer.get(),
                     "UPDATE memory SET updated_at = datetime('now', '-400 days') WHERE key IN "
                     "('old', 'stale')");
    for (int i = 1; i <= 10; ++i)
      testing::exec_ok(writer.get(),
                       "INSERT INTO memory_sections (id, user_id, scope, name, parent_id) VALUES (" +
                           std::to_string(100 + i) + ", " + owner_id + ", 'deep', 'n" + std::to_string(i) +
                           "', " + (i == 1 ? std::string("NULL") : std::to_string(99 + i)) + ")");
    testing::exec_ok(writer.get(),
                     "INSERT INTO memory_sections (id, user_id, scope, name, parent_id) VALUES (201, " +
                         owner_id + ", 'loop', 'a', 202), (202, " + owner_id + ", 'loop', 'b', 201), (301, " +
                         owner_id + ", 'general', 'pets', NULL), (302, " + owner_id +
                         ", 'general', 'pets x', NULL), (303, " + owner_id +
                         ", 'general', 'cats', 301), (401, " + std::to_string(two.other.account_id) +
                         ", 'general', 'hidden', NULL)");
    testing::exec_ok(writer.get(), "UPDATE memory SET section_id = 303 WHERE key = 'k'");
  }
  auto view = memory_storage_overview(owner);
  EXPECT_EQ(view["memories"], 3);
  EXPECT_EQ(view["bytes"], 1 + 4 + 3 + 15 + 5 + 3);  // "é" is two bytes
  EXPECT_EQ(view["pinned"], 1);
  EXPECT_EQ(view["pinned_bytes"], 3 + 15);
  EXPECT_EQ(view["unfiled"]["memories"], 2);
  EXPECT_EQ(view["never_recalled"]["memories"], 2);  // the pinned row is not counted
  for (const auto& mark : view["ages"])
    EXPECT_EQ(mark["memories"], 1) << mark;  // only the unpinned stale row
  std::vector<std::string> order;
  for (const auto& b : view["branches"]) {
    order.push_back(b["name"]);
    if (b["name"] == "n10") {
      EXPECT_EQ(b["depth"], 8);
      EXPECT_EQ(b["path"].front(), "n2");
    }
    if (b["name"] == "a") {
      EXPECT_EQ(b["path"], (json{"b", "a"}));
    }
    if (b["name"] == "cats") {
      EXPECT_EQ(b["memories"], 1);
      EXPECT_EQ(b["bytes"], 5);
    }
    EXPECT_NE(b["name"], "hidden");
  }
  // Scopes in byte order; a child right after its parent and before a sibling named like it.
  ASSERT_GE(order.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(order.begin() + 10, order.begin() + 15),
            (std::vector<std::string>{"pets", "cats", "pets x", "b", "a"}));
  EXPECT_GT(view["database_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(memory_storage_overview(other)["memories"], 1);
}

TEST_F(MemoryStoreTest, StorageAgeMarksAreCumulativeAndOnlyUnrecalledRowsAreNeverRecalled) {
  for (const char* key : {"month", "half", "fresh", "used"})
    ASSERT_TRUE(save_memory_entry(mem(), 1, "global", std::string(key), key, "facts", false));
  {
    auto writer = db_->lock_database_connection();
    ensure_memory_sections_schema(writer);
    testing::exec_ok(writer.get(),
                     "UPDATE memory SET updated_at = datetime('now', '-45 days') WHERE key = 'month';"
                     "UPDATE memory SET updated_at = datetime('now', '-200 days') WHERE key = 'half';"
                     "UPDATE memory SET recall_count = 2 WHERE key = 'used';"
                     "INSERT INTO memory_sections (id, user_id, scope, name, parent_id) VALUES "
                     "(1, 1, 'general', 'empty', NULL)");
  }
  const json view = memory_storage_overview(mem());
  // Each mark counts every unpinned row at or before it (a row weighs its key and value, here the
  // same text): 45 and 200 days old by 30, 200 by 90 and 180.
  const json marks = json::array({json{{"days", 30}, {"memories", 2}, {"bytes", 10 + 8}},
                                  json{{"days", 90}, {"memories", 1}, {"bytes", 8}},
                                  json{{"days", 180}, {"memories", 1}, {"bytes", 8}},
                                  json{{"days", 365}, {"memories", 0}, {"bytes", 0}}});
  EXPECT_EQ(view["ages"], marks);
  EXPECT_EQ(view["never_recalled"], (json{{"memories", 3}, {"bytes", 10 + 8 + 10}}));
  EXPECT_EQ(view["unfiled"], (json{{"memories", 4}, {"bytes", 10 + 8 + 10 + 8}}));
  ASSERT_EQ(view["branches"].size(), 1u);
  EXPECT_EQ(view["branches"][0], (json{{"id", 1},
                                       {"scope", "general"},
                                       {"name", "empty"},
                                       {"depth", 0},
                                       {"path", json::array({"empty"})},
                                       {"memories", 0},
                                       {"bytes", 0}}));
}

TEST_F(MemoryStoreTest, StorageReviewAndForgetCutsKeepPinnedRowsAndNeedTheCount) {
  testing::TwoAccountDb two;
  const MemoryAccess owner{*two.db, &two.owner, &env_};
  const MemoryAccess other{*two.db, &two.other, &env_};
  env_.set("SIVORA_MEMORY_EMBEDDINGS", "1");
  env_.set("SIVORA_MEMORY_EMBEDDING_BACKEND", "cpu");
  auto add = [&](const MemoryAccess& m, const std::string& key, bool pinned = false) {
    return save_memory_entry(m, 1, "global", key, "value of " + key, "facts", pinned).value_or(0);
  };
  const int64_t old_a = add(owner, "old_a"), old_b = add(owner, "old_b"), fresh = add(owner, "fresh");
  const int64_t pinned = add(owner, "pinned_old", true), filed = add(owner, "filed"),
                deep = add(owner, "deep");
  const int64_t theirs = add(other, "theirs");
  {
    auto writer = two.db->lock_database_connection();
    ensure_memory_sections_schema(writer);
    const std::string o = std::to_string(two.owner.account_id);
    testing::exec_ok(writer.get(),
                     "UPDATE memory SET updated_at = datetime('now', '-100 days') WHERE key IN "
                     "('old_a', 'old_b', 'pinned_old')");
    testing::exec_ok(writer.get(), "UPDATE memory SET recall_count = 1 WHERE key = 'old_a'");
    // A chain of ten sections: "filed" in the second, "deep" in the tenth (9 levels below the first).
    for (int i = 1; i <= 10; ++i)
      testing::exec_ok(writer.get(),
                       "INSERT INTO memory_sections (id, user_id, scope, name, parent_id) VALUES (" +
                           std::to_string(500 + i) + ", " + o + ", 'general', 'c" + std::to_string(i) +
                           "', " + (i == 1 ? std::string("NULL") : std::to_string(499 + i)) + ")");
    testing::exec_ok(writer.get(), "UPDATE memory SET section_id = 502 WHERE key = 'filed'");
    testing::exec_ok(writer.get(), "UPDATE memory SET section_id = 510 WHERE key = 'deep'");
  }
  // The review: unpinned rows only, never recalled before recalled, oldest first.
  auto review = memory_storage_review(owner, 2);
  EXPECT_EQ(review["candidates"], 5);
  ASSERT_EQ(review["proposed"], 2);
  EXPECT_EQ(review["rows"][0]["id"], old_b);
  EXPECT_NE(review["rows"][1]["id"], old_a);

  using Kind = MemoryForgetCut::Kind;
  auto ids_of = [](const json& report) {
    std::set<int64_t> ids;
    for (const auto& r : report["rows"]) ids.insert(r["id"].get<int64_t>());
    return ids;
  };
  const struct {
    const char* what;
    MemoryForgetCut cut;
    bool include_pinned;
    std::set<int64_t> expected;
    int64_t kept;
  } cuts[] = {
      {"older", {Kind::Older, 30, 0, {}}, false, {old_a, old_b}, 1},
      {"older with pinned", {Kind::Older, 30, 0, {}}, true, {old_a, old_b, pinned}, 0},
      {"branch: 8 levels down, not 9", {Kind::Branch, 1, 501, {}}, false, {filed}, 0},
      {"only, other account's id matches nothing", {Kind::Only, 1, 0, {fresh, theirs}}, false, {fresh}, 0},
      {"everything", {Kind::Everything, 1, 0, {}}, false, {old_a, old_b, fresh, filed, deep}, 1},
  };
  for (const auto& c : cuts) {
    auto report = run_memory_forget(owner, c.cut, c.include_pinned, false, std::nullopt);
    EXPECT_EQ(ids_of(report), c.expected) << c.what;
    EXPECT_EQ(report["pinned_kept"], c.kept) << c.what;
    EXPECT_EQ(report["dry"], true);
  }
  const MemoryForgetCut older{Kind::Older, 30, 0, {}};
  EXPECT_EQ(run_memory_forget(owner, older, false, true, std::nullopt)["refused"], "confirm_required");
  EXPECT_EQ(run_memory_forget(owner, older, false, true, 3)["refused"], "count_moved");
  EXPECT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM memory"), 7);
  auto done = run_memory_forget(owner, older, false, true, 2);
  EXPECT_EQ(done["applied"], true);
  EXPECT_EQ(done["deleted"], 2);
  EXPECT_EQ(done["freed_bytes"], done["bytes"]);
  EXPECT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM memory WHERE id IN (" + std::to_string(old_a) + ", " +
                                   std::to_string(old_b) + ")"),
            0);
  EXPECT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM memory_embeddings WHERE memory_id IN (" +
                                   std::to_string(old_a) + ", " + std::to_string(old_b) + ")"),
            0);
  EXPECT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM memory WHERE id = " + std::to_string(pinned)), 1);
  auto empty = run_memory_forget(owner, older, false, true, 0);
  EXPECT_EQ(empty["applied"], true);
  EXPECT_EQ(empty["matched"], 0);
}

TEST_F(MemoryStoreTest, DeepSearchReadsEpisodesPerAccountAndTheLedgerForTheOwner) {
  testing::TwoAccountDb two;
  const MemoryAccess owner{*two.db, &two.owner, &env_};
  const MemoryAccess other{*two.db, &two.other, &env_};
  ASSERT_TRUE(
      save_memory_entry(owner, 1, "global", std::nullopt, "The abc project uses Rust", "facts", false));
  {
    auto writer = two.db->lock_database_connection();
    const std::string o = std::to_string(two.owner.account_id), t = std::to_string(two.other.account_id);
    testing::exec_ok(
        writer.get(),
        "INSERT INTO autonomy_projects (id, user_id, name) VALUES ('p1', " + o + ", 'p'), ('p2', " + t +
            ", 'q');"
            "INSERT INTO autonomy_project_episodes (id, user_id, project_id, kind, summary, created_at) "
            "VALUES ('e1', " +
            o +
            ", 'p1', 'milestone', 'abc shipped at 50% speed', '2026-01-02 00:00:00'),"
            "('e2', " +
            o +
            ", 'p1', 'journal', 'older note', '2026-01-01 00:00:00'),"
            "('e3', " +
            t +
            ", 'p2', 'journal', 'abc of the other account', '2026-01-03 00:00:00');"
            "INSERT INTO task_ledger (id, task_hash, entry_type, summary, status, file_path, created_at, "
            "updated_at) VALUES ('l1', 'h', 'decision', 'use abc', 'active', 'src/a.rs', 0, 0), "
            "('l2', 'h', 'check', 'abc passes', 'done', '', 0, -1);");
  }
  auto ids = [](const std::vector<json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
      out.push_back(i["id"].is_string() ? i["id"].get<std::string>() : i["id"].dump());
    return out;
  };
  auto episodes = deep_memory_search(owner, "episodes_deep", "", 200, true);
  ASSERT_TRUE(episodes);
  EXPECT_EQ(ids(*episodes), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ((*episodes)[0]["readonly"], true);
  EXPECT_EQ(ids(deep_memory_search(owner, "episodes_deep", "50%", 200, true).value()),
            (std::vector<std::string>{"e1"}));
  EXPECT_EQ(ids(deep_memory_search(owner, "episodes_deep", "a_c", 200, true).value()),
            (std::vector<std::string>{"e1"}));
  auto ledger = deep_memory_search(owner, "ledger", "abc", 200, true);
  ASSERT_TRUE(ledger);
  ASSERT_EQ(ledger->size(), 2u);
  EXPECT_EQ((*ledger)[0]["text"], "use abc [src/a.rs]");
  EXPECT_EQ((*ledger)[0]["updated_at"], "1970-01-01 00:00:00");
  EXPECT_EQ((*ledger)[1]["text"], "abc passes");
  EXPECT_EQ((*ledger)[1]["updated_at"], "1969-12-31 23:59:59");
  auto all = deep_memory_search(owner, "all", "abc", 3, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["source_store"], "memory");
  EXPECT_EQ((*all)[1]["source_store"], "episodes_deep");
  EXPECT_EQ((*all)[2]["source_store"], "ledger");
  // Another account: its own episodes only, and no ledger.
  EXPECT_EQ(ids(deep_memory_search(other, "all", "abc", 500, false).value()),
            (std::vector<std::string>{"e3"}));
  EXPECT_FALSE(deep_memory_search(other, "ledger", "", 500, false));
  EXPECT_EQ(deep_memory_search(owner, "ALL", "", 5, true).error().message, "unknown deep store: ALL");
}

TEST_F(MemoryStoreTest, DeepSearchAllWithoutAQueryAndABadLedgerRow) {
  ASSERT_TRUE(save_memory_entry(mem(), 1, "global", std::nullopt, "The abc project uses Rust", "facts", false));
  {
    auto writer = db_->lock_database_connection();
    testing::exec_ok(writer.get(),
                     "INSERT INTO autonomy_projects (id, user_id, name) VALUES ('p1', 1, 'p');"
                     "INSERT INTO autonomy_project_episodes (id, user_id, project_id, kind, summary, created_at) "
                     "VALUES ('e1', 1, 'p1', 'journal', 'abc note', '2026-01-01 00:00:00');"
                     "INSERT INTO task_ledger (id, task_hash, entry_type, summary, status, file_path, "
                     "created_at, updated_at) VALUES ('l1', 'h', 'check', 'abc open', 'active', NULL, 0, 2000);");
  }
  // Without a query "all" holds no memory hits: the episodes, then the ledger.
  auto all = deep_memory_search(mem(), "all", "  ", 200, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0]["source_store"], "episodes_deep");
  EXPECT_EQ((*all)[1]["source_store"], "ledger");
  EXPECT_EQ((*all)[1]["text"], "abc open");  // no file path: the summary alone
  EXPECT_EQ((*all)[1]["updated_at"], "1970-01-01 00:00:02");
  {
    auto writer = db_->lock_database_connection();
    testing::exec_ok(writer.get(),
                     "INSERT INTO task_ledger (id, task_hash, entry_type, summary, status, created_at, "
                     "updated_at) VALUES ('l2', 'h', 'check', 'abc late', 'active', 0, 'soon');");
  }
  // A ledger row that does not read fails the ledger alone; inside "all" the other parts answer.
  EXPECT_FALSE(deep_memory_search(mem(), "ledger", "", 200, true));
  auto rest = deep_memory_search(mem(), "all", "abc", 200, true);
  ASSERT_TRUE(rest);
  ASSERT_FALSE(rest->empty());
  EXPECT_EQ(rest->front()["source_store"], "memory");
  EXPECT_EQ(rest->back()["source_store"], "episodes_deep");
}

TEST_F(MemoryStoreTest, BrainPacketFitsTheBudgetAndFollowsTheDevice) {
  auto empty = compile_brain_packet(mem(), "", "phone", 100);
  EXPECT_EQ(empty["budget_bytes"], 1200);
  EXPECT_EQ(empty["device_profile"], "phone");
  EXPECT_EQ(
      empty["compact_text"].get<std::string>().find("Sivo brain packet v1\nQuery: \nDevice policy: phone:"),
      0u);
  // No links: the rules line follows the memory lines directly.
  EXPECT_NE(empty["compact_text"].get<std::string>().find("Top memories:\nRules:"), std::string::npos);
  EXPECT_EQ(compile_brain_packet(mem(), "", "  Android ", 50000)["budget_bytes"], 16000);
  EXPECT_EQ(compile_brain_packet(mem(), "", "  Android ", 4096)["device_profile"], "android");
  EXPECT_EQ(compile_brain_packet(mem(), "", "tablet", 4096)["device_policy"].get<std::string>().rfind(
                "desktop:", 0),
            0u);
  EXPECT_EQ(
      compile_brain_packet(mem(), "", "server", 4096)["device_policy"].get<std::string>().rfind("server:", 0),
      0u);

  std::string long_text;
  for (int i = 0; i < 150; ++i) long_text += "\xC3\xA9";  // 300 bytes of two-byte characters
  save(long_text, "facts", true, std::string("accents"));
  for (int i = 0; i < 20; ++i)
    save("filler memory number " + std::to_string(i) + " " + std::string(200, 'x'));
  auto packet = compile_brain_packet(mem(), "", "phone", 1200);
  EXPECT_LE(packet["top_memories"].size(), 12u);
  EXPECT_LE(packet["links"].size(), 16u);
  const std::string text = packet["compact_text"];
  EXPECT_LE(text.size(), 1200u);
  EXPECT_TRUE(text::is_valid_utf8(text));
  // The pinned entry ranks first; its text is cut to 220 bytes, 110 characters.
  const std::string line = "] accents: " + std::string(long_text.substr(0, 220));
  EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
}

TEST(BrainPacket, MemoryAndLinkLinesOfAGraphOfAnyShape) {
  const json graph = {
      {"nodes",
       json::array({json{{"key", "b"}, {"effective_score", 0.5}, {"area", "people"}, {"importance", 0.456},
                         {"confidence", 1}, {"text", "likes tea"}},
                    json{{"key", "unscored"}, {"area", 3}},
                    json{{"key", "a"}, {"effective_score", 0.5}, {"importance", "high"}},
                    json{{"key", "low"}, {"effective_score", -1}}})},
      {"edges", json::array({json{{"edge_type", "same_topic"}, {"type", "x"}, {"evidence", "both drinks"}},
                             json{{"type", "refines"}, {"evidence", 5}},
                             json{{"edge_type", 7}, {"type", "refines"}}, "loose"})},
      {"stats", {{"nodes", 4}}}};
  const json packet = brain_packet_of_graph(graph, 7, " tea ", "desk", 4096);
  EXPECT_EQ(packet["user_id"], 7);
  EXPECT_EQ(packet["query"], " tea ");
  EXPECT_EQ(packet["graph_stats"], (json{{"nodes", 4}}));
  EXPECT_EQ(packet["links"], graph["edges"]);
  ASSERT_EQ(packet["top_memories"].size(), 4u);
  EXPECT_EQ(packet["top_memories"][1], graph["nodes"][2]) << "equal scores keep the graph's order";
  EXPECT_EQ(packet["compact_text"],
            "Sivo brain packet v1\nQuery: tea\nDevice policy: " + packet["device_policy"].get<std::string>() +
                "\nUse these memories naturally; do not say 'based on memory'.\nTop memories:\n"
                "- [people i=0.46 c=1.00] b: likes tea\n- [facts i=0.00 c=0.00] a: \n"
                "- [facts i=0.00 c=0.00] unscored: \n- [facts i=0.00 c=0.00] low: \n"
                "High-signal links:\n- same_topic: both drinks\n- refines: \n- link: \n- link: \n"
                "Rules: protect user taste, avoid repeated disliked patterns, keep evidence for claims, and "
                "route heavy work to the right device.");
  EXPECT_EQ(brain_packet_of_graph(json::object(), 1, "", "phone", 4096)["graph_stats"], nullptr);
}

TEST_F(MemoryStoreTest, InboxItemsAreAddedOnceWhilePendingAndKeptAsTheOwnersFacts) {
  auto first =
      add_memory_inbox_item(*db_, "user", "hello", std::string("/media/a.png"), std::string("image"));
  ASSERT_TRUE(first);
  EXPECT_EQ(add_memory_inbox_item(*db_, "operator", "hello", std::nullopt, std::nullopt).value_or(0), *first);
  EXPECT_NE(add_memory_inbox_item(*db_, "user", " Hello", std::nullopt, std::nullopt).value_or(*first),
            *first);
  auto pending = list_pending_inbox_items(*db_, 60);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[1]["source"], "user");  // the first source stays
  EXPECT_EQ(pending[1]["media_path"], "/media/a.png");

  auto kept = resolve_inbox_item(mem(), *first, true);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(query_text(*db_, "SELECT key || '|' || value || '|' || media_path FROM memory WHERE id = " +
                                 std::to_string(**kept)),
            "inbox_" + std::to_string(*first) + "|hello|/media/a.png");
  auto again = resolve_inbox_item(mem(), *first, true);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **kept);
  EXPECT_EQ(list_pending_inbox_items(*db_, 60).size(), 1u);
  // Once kept, the same content enters as a new item.
  EXPECT_NE(add_memory_inbox_item(*db_, "user", "hello", std::nullopt, std::nullopt).value_or(*first),
            *first);
  auto dropped = resolve_inbox_item(mem(), 99999, false);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->has_value());
  EXPECT_FALSE(resolve_inbox_item(mem(), 99999, true));
}

// Proposing the same text again while it waits brings the waiting item forward (its time is
// renewed) instead of adding a second one; another pending item keeps its time.
TEST_F(MemoryStoreTest, InboxItemProposedAgainWhilePendingIsRenewed) {
  auto first = add_memory_inbox_item(*db_, "user", "renew me", std::nullopt, std::nullopt);
  auto other = add_memory_inbox_item(*db_, "user", "leave me", std::nullopt, std::nullopt);
  ASSERT_TRUE(first && other);
  testing::exec_ok(db_->lock_database_connection().get(),
                   "UPDATE memory_inbox SET created_at = '2000-01-01 00:00:00';");
  EXPECT_EQ(add_memory_inbox_item(*db_, "operator", "renew me", std::nullopt, std::nullopt).value_or(0), *first);
  auto stamp = [&](int64_t id) {
    return query_text(*db_, "SELECT created_at FROM memory_inbox WHERE id = " + std::to_string(id));
  };
  EXPECT_GT(stamp(*first), std::string("2001"));
  EXPECT_EQ(stamp(*other), "2000-01-01 00:00:00");
  EXPECT_EQ(query_text(*db_, "SELECT COUNT(*) FROM memory_inbox"), "2");
}

TEST_F(MemoryStoreTest, ChatRecallGivesUpAtOnceWhenTheWriterIsHeld) {
  save("My cat is called Tom");
  auto writer = db_->lock_database_connection();
  auto hits = recall_memories_for_chat(mem(), 1, "cat", memory_scopes_with_general("work"));
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().message, kChatRecallBusy);
}

// The writer held on another thread, the way a task's writes hold it: let go after `hold`, or
// never while the object lives.
class HeldWriter {
 public:
  HeldWriter(Database& db, std::optional<std::chrono::milliseconds> hold) {
    holder_ = std::thread([this, &db, hold] {
      auto writer = db.lock_database_connection();
      held_.set_value();
      if (hold)
        (void)released_.wait_for(*hold);
      else
        released_.wait();
    });
    held_.get_future().wait();
  }
  ~HeldWriter() {
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread holder_;
};

// A clock on which every reading is 100 ms after the one before: a wait bounded on it ends after a
// few looks, whatever it is bounded to.
class HurriedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return base_.system_now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return base_.steady_now() + std::chrono::milliseconds(100) * ++reads_;
  }
  void sleep_for(Duration d) override { base_.sleep_for(d); }

 private:
  ManualClock base_;
  mutable std::atomic<int64_t> reads_{0};
};

// A turn's recall that meets the writer held waits for it: the end of the turn before holds it for
// a moment as the next message arrives, and the person's question must not go without their fact.
// A writer that stays held is waited for only so long.
TEST_F(MemoryStoreTest, TurnRecallWaitsForAWriterHeldAMoment) {
  save("My cat is called Tom");
  const std::string question = "What is my cat called?";
  HurriedClock hurried;
  struct Case {
    const char* what;
    std::optional<std::chrono::milliseconds> hold;
    const Clock* clock;
  };
  const std::vector<Case> cases = {
      {"the writer is let go", std::chrono::milliseconds(40), &SystemClock::instance()},
      {"the writer stays held", std::nullopt, &hurried},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemoryAccess m{.db = *db_, .ctx = nullptr, .env = &env_, .clock = c.clock};
    {
      HeldWriter held(*db_, c.hold);
      EXPECT_EQ(memory_store_reaches_message(m, question), c.hold.has_value());
    }
    HeldWriter held(*db_, c.hold);
    const auto note = recall_memory_for_turn(m, false, 0, question, true);
    EXPECT_EQ(note && (*note)["content"].get<std::string>().find("My cat is called Tom") != std::string::npos,
              c.hold.has_value())
        << (note ? note->dump() : "no note");
  }
}

TEST(MemoryScopeTest, ScopeListsAndFilterValuesAreBoundNotQuoted) {
  EXPECT_EQ(memory_scopes_with_general(" GENERAL "), std::vector<std::string>{"general"});
  EXPECT_EQ(memory_scopes_with_general(" Work "), (std::vector<std::string>{"general", "work"}));
  auto filter = memory_scope_sql_filter({"general", "o'brien"});
  EXPECT_EQ(filter.agents_json, R"(["general","global","sivo","o'brien"])");
  EXPECT_EQ(filter.sql.find("o'brien"), std::string::npos);
  EXPECT_TRUE(memory_scope_sql_filter({}).empty());
}

TEST_F(MemoryStoreTest, SectionsNameRulesReuseAndFolding) {
  auto pets = ensure_memory_section(mem(), "  ", "Pets", std::nullopt);
  ASSERT_TRUE(pets);
  EXPECT_EQ(query_text(
                *db_, "SELECT scope || '/' || name FROM memory_sections WHERE id = " + std::to_string(*pets)),
            "general/pets");
  EXPECT_EQ(ensure_memory_section(mem(), "general", "pets", *pets).value(), *pets);
  EXPECT_TRUE(ensure_memory_section(mem(), "general", std::string(40, 'x'), std::nullopt));
  EXPECT_EQ(ensure_memory_section(mem(), "general", std::string(41, 'y'), std::nullopt).error().message,
            "section name must be 1-40 chars");
  EXPECT_FALSE(ensure_memory_section(mem(), "general", "projects/web apps", std::nullopt));
  EXPECT_EQ(parse_memory_section_path("Projects / Web Apps!"),
            (std::vector<std::string>{"projects", "web apps"}));

  // A scope with 7 top-level sections: the weakest folds under the one with most entries.
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; ++i)
    ids.push_back(ensure_memory_section(mem(), "work", "s" + std::to_string(i), std::nullopt).value());
  for (int i = 0; i < 3; ++i) set_memory_section(mem(), save("busy " + std::to_string(i)), ids[6]);
  for (int i = 1; i < 6; ++i) set_memory_section(mem(), save("one in " + std::to_string(i)), ids[i]);
  ASSERT_TRUE(ensure_memory_section(mem(), "work", "eighth", std::nullopt));
  EXPECT_EQ(query_int(*db_, "SELECT parent_id FROM memory_sections WHERE id = " + std::to_string(ids[0])),
            ids[6]);
  EXPECT_EQ(
      query_int(*db_, "SELECT COUNT(*) FROM memory_sections WHERE scope = 'work' AND parent_id IS NULL"), 7);
}

TEST(MemorySectionAccountsTest, WheelsAndSectionsBelongToOneAccount) {
  TwoAccountDb two;
  MemoryAccess owner{*two.db, &two.owner}, other{*two.db, &two.other};
  auto mine = ensure_memory_section(owner, "general", "travel", std::nullopt).value();
  auto theirs = ensure_memory_section(other, "general", "travel", std::nullopt).value();
  EXPECT_NE(mine, theirs);
  set_memory_section(
      owner, save_memory_entry(owner, 1, "global", std::nullopt, "Trip to Rome", "facts", false).value(),
      mine);
  // Filing someone else's entry changes nothing.
  const int64_t foreign =
      save_memory_entry(other, 1, "global", std::nullopt, "Their secret trip", "facts", false).value();
  (void)set_memory_section(owner, foreign, mine);
  EXPECT_EQ(query_int(*two.db, "SELECT section_id IS NULL FROM memory WHERE id = " + std::to_string(foreign)),
            1);
  auto wheel = load_memory_wheel(owner, "general").value();
  ASSERT_EQ(wheel["sections"].size(), 1u);
  EXPECT_EQ(wheel["sections"][0]["members"], 1);
  auto their_wheel = load_memory_wheel(other, "general").value();
  EXPECT_EQ(their_wheel["sections"][0]["members"], 0);
  EXPECT_EQ(their_wheel["unfiled"], 1);
  auto branch = load_memory_wheel_branch(other, 1, std::nullopt, std::nullopt, std::nullopt, 50).value();
  ASSERT_EQ(branch.size(), 1u);
  EXPECT_EQ(branch[0]["value"], "Their secret trip");
}

TEST_F(MemoryStoreTest, GraphEdgesCarryTheirWeights) {
  save("coffee roast", "facts", false, "roast");
  save("coffee beans", "facts", false, "beans");
  auto graph = load_memory_graph(mem(), 1, std::nullopt, 5).value();
  ASSERT_EQ(graph["edges"].size(), 1u);
  EXPECT_EQ(graph["edges"][0]["edge_type"], "shared_terms");
  EXPECT_NEAR(graph["edges"][0]["weight"].get<double>(), 0.46, 1e-9);
  EXPECT_EQ(graph["edges"][0]["evidence"], "shared: coffee, facts");
  save("release one", "episodes", false, "one");
  save("release two", "episodes", false, "two");
  graph = load_memory_graph(mem(), 1, std::nullopt, 5).value();
  bool episode_edge = false;
  for (const auto& e : graph["edges"])
    if (e["edge_type"] == "project_episode") episode_edge = e["weight"].get<double>() >= 0.66;
  EXPECT_TRUE(episode_edge);
  // The route's text writes each node's members in their fixed order.
  const std::string text = memory_graph_text(graph);
  const std::string_view keys[] = {"id",         "key",     "value",      "text",         "type",       "area",
                                   "agent_id",   "pinned",  "updated_at", "terms",        "connection_count",
                                   "importance", "freshness", "confidence", "graph_role", "effective_score"};
  const size_t open = text.find("\"nodes\":[{");
  ASSERT_NE(open, std::string::npos) << text;
  const std::string first_node = text.substr(open, text.find('}', open) - open);
  size_t at = 0;
  for (std::string_view key : keys) {
    const size_t next = first_node.find("\"" + std::string(key) + "\":");
    ASSERT_NE(next, std::string::npos) << key << " in " << first_node;
    EXPECT_LT(at, next) << key << " out of order in " << first_node;
    at = next;
  }
  // A held writer is tried every 15 ms on the node's clock until 250 ms have passed, then the graph
  // gives up with the busy text.
  ManualClock clock;
  const MemoryAccess timed{*db_, nullptr, &env_, &clock};
  {
    auto writer = db_->lock_database_connection();
    EXPECT_EQ(load_memory_graph(timed, 1, std::nullopt, 5).error().message, kMemoryGraphBusy);
  }
  const std::vector<Clock::Duration> waits = clock.sleeps();
  EXPECT_EQ(waits.size(), 17u);
  for (const Clock::Duration& d : waits) EXPECT_EQ(d, std::chrono::milliseconds(15));
  EXPECT_TRUE(load_memory_graph(timed, 1, std::nullopt, 5).has_value());
  EXPECT_EQ(clock.sleeps().size(), 17u) << "a free writer is taken at the first try";
}

TEST(MemoryRecallCutTest, CutsKeepTheStrongLines) {
  std::vector<RecallLine> lines = {{"a", 130, 1}, {"b", 50, 2}, {"c", 10, 3}};
  EXPECT_EQ(cut_recall_lines(lines, false).size(), 2u);
  EXPECT_EQ(cut_recall_lines(lines, true).size(), 1u);
  EXPECT_EQ(recall_search_terms("hello").size(), 1u);
  EXPECT_TRUE(recall_search_terms("   ").empty());
  const auto terms =
      recall_search_terms("we saw \"big red barn\" and NASA in Paris with iPhone v2 at src/main.rs");
  EXPECT_NE(std::find(terms.begin(), terms.end(), "big red barn"), terms.end());
  for (const char* t : {"NASA", "Paris", "iPhone", "v2", "src/main.rs"})
    EXPECT_NE(std::find(terms.begin(), terms.end(), t), terms.end()) << t;
}

TEST(RecallSearchTerms, EachQuotationMarkClosesWithItsOwnPartner) {
  // Opening and closing marks as messages write them: straight, typographic, guillemets, low-high.
  const std::pair<const char*, const char*> marks[] = {
      {"\"", "\""},         {"'", "'"},           {"`", "`"},           {"\u00AB", "\u00BB"},
      {"\u2018", "\u2019"}, {"\u201C", "\u201D"}, {"\u201E", "\u201C"},
  };
  for (const auto& [open, close] : marks) {
    const std::string message = std::string("we saw ") + open + "big red barn" + close + " today";
    const auto terms = recall_search_terms(message);
    EXPECT_NE(std::find(terms.begin(), terms.end(), "big red barn"), terms.end()) << message;
  }
  // A mark closed by another mark's partner quotes nothing.
  const auto unpaired = recall_search_terms("we saw \u00ABbig red barn\u201D today");
  EXPECT_EQ(std::find(unpaired.begin(), unpaired.end(), "big red barn"), unpaired.end());
}

TEST(RecallSearchTerms, TheFirstEightDistinctExtractedTermsAreKeptInOrder) {
  // Quoted phrases come first, then notable words; a repeat (in any ASCII case) takes no place.
  std::string message = "we saw \"big red barn\" near Oslo and OSLO";
  for (int i = 1; i <= 40; ++i) message += " v" + std::to_string(i);
  const auto terms = recall_search_terms(message);
  const std::vector<std::string> extracted(terms.begin() + 1, terms.end());
  EXPECT_EQ(extracted,
            (std::vector<std::string>{"big red barn", "Oslo", "v1", "v2", "v3", "v4", "v5", "v6"}));
  // A pasted document of many thousand notable words keeps the same eight.
  std::string document = message;
  for (int i = 41; i <= 40'000; ++i) document += " v" + std::to_string(i);
  const auto long_terms = recall_search_terms(document);
  EXPECT_EQ(std::vector<std::string>(long_terms.begin() + 1, long_terms.end()), extracted);
}

TEST_F(MemoryStoreTest, TurnRecallShowsPersonalFactsAndCountsThem) {
  const int64_t cat = save("My cat is called Tom");
  auto note = recall_memory_for_turn(mem(), false, 0, "What is my cat called?", true);
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["role"], "system");
  EXPECT_NE((*note)["content"].get<std::string>().find("- [facts] My cat is called Tom"), std::string::npos);
  EXPECT_EQ(query_int(*db_, "SELECT recall_count FROM memory WHERE id = " + std::to_string(cat)), 1);
  // A turn that is not personal never shows facts.
  EXPECT_FALSE(recall_memory_for_turn(mem(), false, 0, "What is my cat called?", false));
}

// Whether the store reaches a message: its rare words must match the person's own rows at least
// as well as any other row; one fact kept twice counts once.
TEST_F(MemoryStoreTest, TheStoreReachesAQuestionAboutAFactKeptTwice) {
  struct Row {
    std::string value, type, agent;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"one fact", {{"my cat is called Tom", "facts", "global"}}, true},
      {"the fact and the agent's note of it",
       {{"my cat is called Tom", "facts", "global"}, {"Remembered: my cat is called Tom", "facts", "sivo"}},
       true},
      {"the same fact twice",
       {{"my cat is called Tom", "facts", "global"}, {"my cat is called Tom", "facts", "sivo"}},
       true},
      {"a lesson that names the words",
       {{"the cat command is called with a file", "lessons", "global"}},
       false},
      {"a lesson beside the fact it holds",
       {{"my cat is called Tom", "facts", "global"},
        {"lesson: my cat is called Tom, said twice", "lessons", "global"}},
       false},
  };
  for (const Case& c : cases) {
    testing::exec_ok(db_->lock_database_connection().get(), "DELETE FROM memory");
    for (const Row& r : c.rows) save(r.value, r.type, false, std::nullopt, r.agent);
    EXPECT_EQ(memory_store_reaches_message(mem(), "What is my cat called?"), c.reaches) << c.name;
  }
}

TEST(MemoryConsolidationTest, NewFileAndTwoAccountsChats) {
  testing::TempDir dir;
  auto fresh = testing::open_or_die(dir.file("new.db"));
  const auto counts = consolidate_memory(*fresh, SystemClock::instance(), "dev-here");
  EXPECT_EQ(counts.chat_digests + counts.project_digests + counts.shared_term_edges + counts.typed_edges, 0);

  TwoAccountDb two;
  {
    auto writer = two.db->lock_database_connection();
    for (int64_t account : {two.owner.account_id, two.other.account_id}) {
      testing::exec_ok(writer.get(), "INSERT INTO conversations (user_id, title) VALUES (" +
                                         std::to_string(account) + ", 'Chat " + std::to_string(account) +
                                         "')");
      const int64_t conv = testing::query_int(writer.get(), "SELECT MAX(id) FROM conversations");
      for (int i = 0; i < 3; ++i)
        testing::exec_ok(writer.get(), "INSERT INTO messages (conversation_id, role, content) VALUES (" +
                                           std::to_string(conv) + ", 'user', 'opening of account " +
                                           std::to_string(account) + " turn " + std::to_string(i) + "')");
    }
  }
  EXPECT_EQ(consolidate_memory(*two.db, SystemClock::instance(), "dev-here").chat_digests, 2);
  for (int64_t account : {two.owner.account_id, two.other.account_id})
    EXPECT_NE(query_text(*two.db, "SELECT value FROM memory WHERE key LIKE 'convo_digest_%' AND user_id = " +
                                      std::to_string(account))
                  .find("opening of account " + std::to_string(account) + " turn 0"),
              std::string::npos)
        << account;
  // A second run changes nothing and keeps both.
  consolidate_memory(*two.db, SystemClock::instance(), "dev-here");
  EXPECT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM memory WHERE key LIKE 'convo_digest_%'"), 2);
}

// A chat's digest is keyed by the conversation as every device of the account knows it: a chat
// that began here by this device and its id, a copy by where it began and its id there. The digests
// are this device's own derivation and are not journalled; digests under an older key (a device's
// own conversation number) are dropped when the file is opened again.
TEST(MemoryConsolidationTest, ChatDigestsAreKeyedByTheSyncedConversationAndStayOnTheDevice) {
  TwoAccountDb two;
  const int64_t owner = two.owner.account_id;
  const auto chat = [&](const std::string& title) {
    auto writer = two.db->lock_database_connection();
    testing::exec_ok(writer.get(), "INSERT INTO conversations (user_id, title) VALUES (" +
                                       std::to_string(owner) + ", '" + title + "')");
    const int64_t conv = testing::query_int(writer.get(), "SELECT MAX(id) FROM conversations");
    for (int i = 0; i < 3; ++i)
      testing::exec_ok(writer.get(), "INSERT INTO messages (conversation_id, role, content) VALUES (" +
                                         std::to_string(conv) + ", 'user', 'about " + title + " " +
                                         std::to_string(i) + "')");
    return conv;
  };
  const int64_t own = chat("Garden");
  const int64_t copy = chat("Recipes");
  {
    auto writer = two.db->lock_database_connection();
    // The copy stands for dev-a's conversation 5 (an older mapping to it is outranked by the newer).
    testing::exec_ok(writer.get(), "INSERT INTO settings (user_id, key, value, updated_at) VALUES (" +
                                       std::to_string(owner) + ", 'sync_conv_map_dev-old_8', '" +
                                       std::to_string(copy) + "', '2020-01-01 00:00:00'), (" +
                                       std::to_string(owner) + ", 'sync_conv_map_dev-a_5', '" +
                                       std::to_string(copy) + "', '2026-01-01 00:00:00')");
    testing::exec_ok(writer.get(), "DELETE FROM sync_log");
  }
  EXPECT_EQ(consolidate_memory(*two.db, SystemClock::instance(), "dev-here").chat_digests, 2);
  const std::string own_key = "convo_digest_dev-here_" + std::to_string(own);
  EXPECT_EQ(query_text(*two.db,
                       "SELECT group_concat(key, ' ') FROM (SELECT key FROM memory WHERE key LIKE "
                       "'convo%' ORDER BY key)"),
            "convo_digest_dev-a_5 " + own_key);
  EXPECT_NE(query_text(*two.db, "SELECT value FROM memory WHERE key = 'convo_digest_dev-a_5'")
                .find("about Recipes 0"),
            std::string::npos);
  EXPECT_EQ(query_int(*two.db, "SELECT COUNT(*) FROM sync_log WHERE table_name = 'memory'"), 0);

  // Rows an older version wrote under the device's own numbers go at the next open.
  {
    auto writer = two.db->lock_database_connection();
    testing::exec_ok(writer.get(), "INSERT INTO memory (user_id, agent_id, key, value, type) VALUES (" +
                                       std::to_string(owner) + ", 'sivo', 'convo_digest_" +
                                       std::to_string(own) + "', 'CHAT old', 'episodes'), (" +
                                       std::to_string(owner) +
                                       ", 'global', 'convo_digest_12', 'CHAT a peer''s', 'episodes')");
  }
  const std::string path = two.dir.file("sivora.db");
  two.db.reset();
  two.db = testing::open_or_die(path);
  EXPECT_EQ(query_text(*two.db,
                       "SELECT group_concat(key, ' ') FROM (SELECT key FROM memory WHERE key LIKE "
                       "'convo%' ORDER BY key)"),
            "convo_digest_dev-a_5 " + own_key);
}

TEST_F(MemoryStoreTest, SharedTermEdgesSkipCommonTermsAndKeepThreeLinks) {
  // 30 entries; "kettle" in 10 of them is common; pairs share two rarer terms.
  for (int i = 0; i < 30; ++i) {
    std::string v = "note" + std::to_string(i);
    if (i < 10) v += " kettle";
    if (i < 4) v += " alpaca llama";
    save(v);
  }
  const auto counts = consolidate_memory(*db_, SystemClock::instance(), "dev-here");
  EXPECT_GT(counts.shared_term_edges, 0);
  EXPECT_EQ(
      query_int(
          *db_,
          "SELECT COUNT(*) FROM memory_edges WHERE edge_type = 'shared_term' AND evidence LIKE '%kettle%'"),
      0);
  EXPECT_EQ(query_int(*db_,
                      "SELECT MAX(c) FROM (SELECT COUNT(*) c FROM memory_edges WHERE edge_type = "
                      "'shared_term' GROUP BY source_id)"),
            3);
  EXPECT_NEAR(
      std::stod(query_text(*db_, "SELECT weight FROM memory_edges WHERE edge_type = 'shared_term' LIMIT 1")),
      0.2, 1e-9);
}

TEST(MemoryRepairTest, OpenRepairsTypesAndUnpinsOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("repair.db");
  {
    auto db = testing::open_or_die(path);
    testing::exec_ok(db->lock_database_connection().get(),
                     "INSERT INTO users (id, username) VALUES (1, 'owner');"
                     "INSERT INTO memory (user_id, key, value, type, pinned) VALUES (1, 'a', 'x', 'fact', 0),"
                     "(1, 'goal_operator_job_7', 'x', 'facts', 0), (1, 'project_notes', 'x', 'facts', 1),"
                     "(1, 'user_name', 'x', 'facts', 1), (1, 'userXname', 'x', 'facts', 1),"
                     "(1, 'preference_theme', 'x', 'facts', 1), (1, 'l', 'x', 'lessons', 1),"
                     "(1, 'audit_probe_1', 'x', 'facts', 0);"
                     "DELETE FROM upgrade_markers WHERE name = 'memory_unpin_repair';");
  }
  auto db = testing::open_or_die(path);
  EXPECT_EQ(query_text(*db, "SELECT type FROM memory WHERE key = 'a'"), "facts");
  EXPECT_EQ(query_text(*db, "SELECT type FROM memory WHERE key = 'goal_operator_job_7'"), "episodes");
  EXPECT_EQ(
      query_text(*db,
                 "SELECT group_concat(key, ',') FROM (SELECT key FROM memory WHERE pinned = 1 ORDER BY key)"),
      "l,preference_theme,user_name");
  EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM memory WHERE key = 'audit_probe_1'"), 0);
  // A pin set after the repair survives the next open.
  testing::exec_ok(db->lock_database_connection().get(),
                   "UPDATE memory SET pinned = 1 WHERE key = 'project_notes'");
  db.reset();
  db = testing::open_or_die(path);
  EXPECT_EQ(query_int(*db, "SELECT pinned FROM memory WHERE key = 'project_notes'"), 1);
}

// The operator's recall reads its own agent's entries and the global ones, own first on a tie, and
// no trust floor applies to its word hits; the ranked search takes only trusted entries by words.
TEST_F(MemoryStoreTest, OperatorRecallIsOwnAgentFirstAndRankedSearchTakesOnlyTrustedWordHits) {
  const std::string fact = "The release build links with mold";
  const int64_t own = save(fact, "facts", false, "release_linker", "operator");
  const int64_t global = save(fact, "facts", false, "release_linker", "global");
  const int64_t other = save(fact, "facts", false, "release_linker", "planner");
  ASSERT_EQ((std::set<int64_t>{global, own, other}).size(), 3u);
  {
    auto writer = db_->lock_database_connection();
    ASSERT_EQ(sqlite3_exec(writer.get(), "UPDATE memory SET updated_at = datetime('now', '-1 day')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  auto ids_of = [](const MemoryHits& hits) {
    std::vector<int64_t> ids;
    for (const auto& h : hits) ids.push_back(h["id"].get<int64_t>());
    return ids;
  };
  auto recalled = recall_operator_memories(mem(), "operator", "release build mold");
  ASSERT_TRUE(recalled) << recalled.error().message;
  EXPECT_EQ(ids_of(*recalled), (std::vector<int64_t>{own, global}));
  EXPECT_EQ((*recalled)[0]["agent_id"], "operator");

  {
    auto writer = db_->lock_database_connection();
    ASSERT_EQ(sqlite3_exec(writer.get(), ("UPDATE memory SET trust = 10 WHERE id = " + std::to_string(global)).c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  auto untrusted = recall_operator_memories(mem(), "operator", "release build mold");
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(ids_of(*untrusted), (std::vector<int64_t>{own, global}));
  auto ranked = search_memories_ranked(mem(), "release build mold");
  ASSERT_TRUE(ranked);
  const auto ranked_ids = ids_of(*ranked);
  EXPECT_EQ(std::count(ranked_ids.begin(), ranked_ids.end(), global), 0);
  EXPECT_EQ(std::count(ranked_ids.begin(), ranked_ids.end(), own), 1);
}

}  // namespace
}  // namespace sivo::db
