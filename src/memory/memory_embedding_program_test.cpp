// The embedding program behind the memory store: our sivo-embed on the tiny 384-wide model that
// scripts/setup writes (the id the rows carry, the same vector for the same text, the backfill),
// and programs that misbehave (too few numbers, no JSON, a failure exit, a hang), each of which
// leaves the entry without a vector instead of storing a wrong one; a serving copy's threads come
// from the cores it may use; the running copy the store keeps gives the vectors a one-text run
// gives, and an older program that will not serve is run per text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "core/env.h"
#include "core/process.h"
#include "core/testing/allowed_cpus.h"
#include "core/usable_cores.h"
#include "db/memory/memory_embedding_status.h"
#include "db/memory/memory_embeddings.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "db/memory/memory_turn_recall.h"
#include "db/memory/warm_embedder.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "lanes/testing/llama_assets.h"

namespace sivo::db {
namespace {

using sivo::lanes::lane_assets::sivo_embed_for_tests;
using sivo::lanes::lane_assets::tiny_embed_model_for_tests;
using sivo::testing::TempDir;

// Settings that send every embedding through `program` with the tiny model.
MapEnv embed_program_env(const std::filesystem::path& program) {
  const std::string model = tiny_embed_model_for_tests().string();
  return MapEnv{{"SIVORA_MEMORY_EMBEDDINGS", "on"},
                {"SIVORA_MEMORY_EMBEDDING_CMD", program.string()},
                {"SIVORA_MEMORY_EMBEDDING_MODEL", model},
                // The model file carries its own tokenizer.
                {"SIVORA_MEMORY_EMBEDDING_VOCAB", model},
                {"SIVORA_MEMORY_EMBEDDING_EP", "cpu"}};
}

void require_embed_assets() {
  ASSERT_TRUE(std::filesystem::exists(sivo_embed_for_tests()))
      << "sivo-embed missing at " << sivo_embed_for_tests() << " - run scripts/setup";
  ASSERT_TRUE(std::filesystem::exists(tiny_embed_model_for_tests()))
      << "tiny embedding model missing at " << tiny_embed_model_for_tests() << " - run scripts/setup";
}

TEST(EmbedProgram, SameTextSameVectorOtherTextAnother) {
  require_embed_assets();
  MapEnv env = embed_program_env(sivo_embed_for_tests());
  auto first = embed_memory_text(MemoryEmbeddingMode::NpuCommand, "My cat is called Tom", env);
  auto again = embed_memory_text(MemoryEmbeddingMode::NpuCommand, "My cat is called Tom", env);
  auto other = embed_memory_text(MemoryEmbeddingMode::NpuCommand, "The flight leaves Oslo at nine", env);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first->model_id, "npu-minilm-qnn:tiny-embed.gguf:seq48:cpu");
  ASSERT_EQ(first->vector.size(), kEmbeddingDim);
  EXPECT_NEAR(embedding_cosine(first->vector, again->vector), 1.0, 1e-6);
  EXPECT_LT(embedding_cosine(first->vector, other->vector), 0.999);
}

TEST(EmbedProgram, CommandLinesItRefuses) {
  require_embed_assets();
  const std::string model = tiny_embed_model_for_tests().string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {"no npu provider in this build", {"-e", "qnn", "--model", model, "--vocab", model, "--seq-len", "48",
                                         "--batch", "1", "--text", "-"}, 2},
      {"one text per run", {"-e", "cpu", "--model", model, "--vocab", model, "--seq-len", "48", "--batch",
                            "2", "--text", "-"}, 2},
      {"missing model file", {"-e", "cpu", "--model", model + ".gone", "--vocab", model, "--seq-len", "48",
                              "--batch", "1", "--text", "-"}, 1},
      {"blank text", {"-e", "cpu", "--model", model, "--vocab", model, "--seq-len", "48", "--batch", "1",
                      "--text", "  \n"}, 1},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.program = sivo_embed_for_tests();
    spec.args = c.args;
    spec.stdin_text = "hello";
    spec.time_limit = std::chrono::seconds(30);
    auto outcome = run_process(spec);
    ASSERT_TRUE(outcome) << c.what;
    EXPECT_EQ(outcome->exit_code, c.exit_code) << c.what;
    EXPECT_TRUE(outcome->out.empty()) << c.what;
    // One line that says what went wrong.
    EXPECT_EQ(std::count(outcome->err.begin(), outcome->err.end(), '\n'), 1) << c.what << ": " << outcome->err;
    EXPECT_EQ(outcome->err.rfind("sivo-embed: ", 0), 0u) << c.what << ": " << outcome->err;
  }
}

TEST(EmbedProgram, BackfillFillsTheRowsWithTheProgramsVectors) {
  require_embed_assets();
  TempDir dir;
  auto db = sivo::db::testing::open_or_die(dir.file("sivora.db"));
  (void)get_or_create_user_id(*db, "owner");
  MapEnv off;
  const MemoryAccess plain{*db, nullptr, &off};
  for (const char* value : {"Flat number is 42", "My sister lives in Bergen", "I take the 7:10 train"})
    ASSERT_TRUE(save_memory_entry(plain, 1, "global", std::nullopt, value, "facts", false));
  EXPECT_EQ(sivo::db::testing::query_int(*db, "SELECT COUNT(*) FROM memory_embeddings"), 0);

  MapEnv env = embed_program_env(sivo_embed_for_tests());
  const MemoryAccess m{*db, nullptr, &env};
  auto report = backfill_memory_embeddings(m, 64);
  EXPECT_EQ(report["embedded_now"], 3) << report.dump();
  EXPECT_EQ(report["pending_backfill"], 0) << report.dump();
  EXPECT_EQ(sivo::db::testing::query_int(
                *db, "SELECT COUNT(*) FROM memory_embeddings WHERE model_id = "
                     "'npu-minilm-qnn:tiny-embed.gguf:seq48:cpu' AND length(embedding) = 1536"),
            3);
}

// With the sentence model the set-up installs (found by itself: nothing switches embeddings on),
// a question put in other words than the fact reaches the person's entry by meaning and its recall
// shows that entry alone; a question about something else reaches none; and the ranked search
// keeps the model's order where the words say little.
TEST(EmbedProgram, TheSentenceModelReachesAFactAskedInOtherWords) {
  ASSERT_TRUE(std::filesystem::exists(sivo::lanes::lane_assets::sentence_embed_model_for_tests()))
      << "the sentence-embedding model is missing - run scripts/setup";
  require_embed_assets();
  TempDir dir;
  auto db = sivo::db::testing::open_or_die(dir.file("sivora.db"));
  (void)get_or_create_user_id(*db, "owner");
  MapEnv env{{"SIVO_LLAMA_CACHE", sivo::lanes::lane_assets::llama_cache_dir().string()}};
  const MemoryAccess m{*db, nullptr, &env};
  ASSERT_TRUE(save_memory_entry(m, 1, "sivo", std::nullopt, "Remembered: my sister Ana lives in Lisbon", "facts",
                                false));
  for (const char* value : {"I drive a blue Toyota", "I play the guitar on weekends"})
    ASSERT_TRUE(save_memory_entry(m, 1, "global", std::nullopt, value, "facts", false));
  ASSERT_TRUE(save_memory_entry(m, 1, "global", std::nullopt, "Restart the router when the lights blink",
                                "lessons", false));
  ASSERT_EQ(sivo::db::testing::query_int(*db, "SELECT COUNT(*) FROM memory_embeddings"), 4)
      << "the installed model embeds without a setting";

  struct Case {
    const char* question;
    bool reaches;
  };
  for (const Case& c : {Case{"Which city is my sibling in?", true}, Case{"What is the capital of France?", false}}) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(memory_store_reaches_message(m, c.question), c.reaches);
  }
  const auto note = recall_memory_for_turn(m, false, 0, "Which city is my sibling in?", true);
  ASSERT_TRUE(note);
  const std::string content = (*note)["content"];
  EXPECT_NE(content.find("my sister Ana lives in Lisbon"), std::string::npos) << content;
  for (const char* other : {"Toyota", "guitar", "router"})
    EXPECT_EQ(content.find(other), std::string::npos) << "an unrelated entry was shown: " << content;

  const auto ranked = search_memories_ranked(m, "what instrument do I play");
  ASSERT_TRUE(ranked && !ranked->empty());
  EXPECT_EQ((*ranked)[0]["value"], "I play the guitar on weekends") << nlohmann::json(*ranked).dump(1);
}

// A stand-in program written by the test: records its stdin and pid, then behaves as told.
std::filesystem::path misbehaving_program(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir.write(name, "#!/bin/sh\necho $$ > \"$0.pid\"\ncat > \"$0.stdin\"\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string numbers_json(int count) {
  std::string out = "{\"embedding\":[";
  for (int i = 0; i < count; ++i) out += (i ? ",0." : "0.") + std::to_string(i % 7 + 1);
  return out + "]}";
}

TEST(EmbedProgram, MisbehavingProgramsStoreNoVector) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    bool stores;
  } cases[] = {
      {"full.sh", "echo '" + numbers_json(384) + "'", true},
      {"short.sh", "echo '" + numbers_json(383) + "'", false},
      {"prose.sh", "echo 'embedding: 0.1 0.2'", false},
      {"fails.sh", "echo '" + numbers_json(384) + "'; exit 1", false},
      {"hangs.sh", "sleep 60", false},
  };
  for (const Case& c : cases) {
    const auto program = misbehaving_program(dir, c.name, c.body);
    MapEnv env = embed_program_env(program);
    // The hung program is killed at the limit, which the test sets short instead of waiting 10 s.
    if (std::string_view(c.name) == "hangs.sh") env.set("SIVORA_MEMORY_EMBEDDING_TIMEOUT_MS", "300");
    auto got = embed_memory_text(MemoryEmbeddingMode::NpuCommand, "secret plans for Tuesday", env);
    EXPECT_EQ(got.has_value(), c.stores) << c.name;
    if (got) {
      EXPECT_EQ(got->vector.size(), kEmbeddingDim);
      EXPECT_TRUE(got->model_id.ends_with(":seq48:cpu")) << got->model_id;
    }
    // The text reached the program on its standard input.
    std::ifstream in(program.string() + ".stdin");
    std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "secret plans for Tuesday") << c.name;
    // Whatever it did, the program is gone afterwards (a hung one is killed, not left running).
    std::ifstream pid_in(program.string() + ".pid");
    int pid = 0;
    pid_in >> pid;
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(::kill(pid, 0) == -1 && errno == ESRCH) << c.name << " left pid " << pid;
  }
}

// --serve reads texts framed by their length: each gets its answer line, a text the model cannot
// use gets an error line and the program goes on, and a frame it cannot read ends it.
TEST(EmbedProgram, ServingAnswersEachFramedTextInTurn) {
  require_embed_assets();
  const std::string model = tiny_embed_model_for_tests().string();
  ProcessSpec spec;
  spec.program = sivo_embed_for_tests();
  spec.args = {"-e", "cpu", "--model", model, "--vocab", model, "--seq-len", "48", "--batch", "1", "--serve"};
  spec.stdin_text = "11\nhello world0\n3\n \n 5\nagainnot a length\n";
  spec.time_limit = std::chrono::seconds(30);
  auto outcome = run_process(spec);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 1) << outcome->err;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = outcome->out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(outcome->out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << outcome->out;
  EXPECT_TRUE(lines[0].starts_with("{\"embedding\":[")) << lines[0];
  EXPECT_EQ(lines[1], "{\"error\":\"the text is empty\"}");
  EXPECT_EQ(lines[2], "{\"error\":\"the text is empty\"}");
  EXPECT_TRUE(lines[3].starts_with("{\"embedding\":[")) << lines[3];
  EXPECT_NE(outcome->err.find("a frame must start with its length"), std::string::npos) << outcome->err;
  // The same text gives the same vector whether served or run once.
  ProcessSpec once = spec;
  once.args.back() = "--text";
  once.args.push_back("-");
  once.stdin_text = "hello world";
  auto single = run_process(once);
  ASSERT_TRUE(single && single->exit_code == 0);
  EXPECT_EQ(single->out, lines[0] + "\n");
}

// A serving program embeds with the cores it may use, never more than four: held by its affinity to
// fewer cores than the machine has (as taskset or a service manager holds the node, whose children
// inherit it) it says how many threads it serves with, and still answers. The cgroup's quota, where
// this test runs under one, narrows the count as well.
TEST(EmbedProgram, AServingProgramTakesTheCoresItMayUseAtMostFour) {
  require_embed_assets();
  const std::string model = tiny_embed_model_for_tests().string();
  const sivo::testing::AllowedCpus allowed = sivo::testing::allowed_cpus(6);
  const unsigned quota = cgroup_core_quota().value_or(64);
  for (const size_t held : {size_t{1}, size_t{2}, size_t{6}}) {
    if (held > allowed.first.size()) continue;  // this machine lets the test use fewer cores
    std::string cpus;
    for (size_t i = 0; i < held; ++i) cpus += (i ? "," : "") + std::to_string(allowed.first[i]);
    SCOPED_TRACE("held to cores " + cpus);
    ProcessSpec spec;
    spec.program = "/usr/bin/taskset";
    spec.args = {"-c", cpus, sivo_embed_for_tests().string(), "-e", "cpu", "--model", model, "--vocab", model,
                 "--seq-len", "48", "--batch", "1", "--serve"};
    spec.stdin_text = "11\nhello world";
    spec.time_limit = std::chrono::seconds(30);
    auto outcome = run_process(spec);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->exit_code, 0) << outcome->err;
    EXPECT_TRUE(outcome->out.starts_with("{\"embedding\":[")) << outcome->out;
    const unsigned threads = std::min({static_cast<unsigned>(held), quota, 4u});
    EXPECT_EQ(outcome->err,
              "sivo-embed: serving with " + std::to_string(threads) + (threads == 1 ? " thread\n" : " threads\n"));
  }
}

// The store's running copy: every text gets the vector a one-text run gives, one process serves
// them all, and other arguments start another copy in place of the first.
TEST(EmbedProgram, ARunningCopyAnswersAsAOneTextRunDoes) {
  require_embed_assets();
  MapEnv env = embed_program_env(sivo_embed_for_tests());
  WarmEmbedder warm;
  std::optional<int> pid;
  for (const char* text : {"My cat is called Tom", "The flight leaves Oslo at nine", "Grüße aus Köln ✓"}) {
    SCOPED_TRACE(text);
    const auto once = embed_memory_text(MemoryEmbeddingMode::NpuCommand, text, env);
    const auto served = embed_memory_text(MemoryEmbeddingMode::NpuCommand, text, env, &warm);
    ASSERT_TRUE(once && served);
    EXPECT_EQ(served->model_id, once->model_id);
    EXPECT_NEAR(embedding_cosine(served->vector, once->vector), 1.0, 1e-6);
    const auto running = warm.running_pid();
    ASSERT_TRUE(running);
    if (pid) {
      EXPECT_EQ(*running, *pid);
    }
    pid = running;
  }
  env.set("SIVORA_MEMORY_EMBEDDING_SEQ_LEN", "16");
  const auto shorter = embed_memory_text(MemoryEmbeddingMode::NpuCommand, "My cat is called Tom", env, &warm);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->model_id, "npu-minilm-qnn:tiny-embed.gguf:seq16:cpu");
  ASSERT_TRUE(warm.running_pid());
  EXPECT_NE(*warm.running_pid(), *pid);
  EXPECT_TRUE(::kill(*pid, 0) == -1 && errno == ESRCH) << "the first copy is stopped";
}

// A program named like ours that will not serve (an older build): every text still gets its vector
// from a one-text run, and the serving start is tried once, not before every text.
TEST(EmbedProgram, AProgramThatWillNotServeIsRunOncePerText) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "old");
  const auto program = dir.write("old/sivo-embed",
                                 "#!/bin/sh\n"
                                 "case \"$*\" in *--serve*) echo tried >> \"$0.serves\"; "
                                 "echo 'sivo-embed: unknown option --serve' >&2; exit 2;; esac\n"
                                 "cat > /dev/null\necho '" + numbers_json(384) + "'\n");
  ::chmod(program.c_str(), 0755);
  MapEnv env = embed_program_env(program);
  WarmEmbedder warm;
  for (const char* text : {"first text", "second text", "third text"})
    EXPECT_TRUE(embed_memory_text(MemoryEmbeddingMode::NpuCommand, text, env, &warm)) << text;
  std::ifstream in(program.string() + ".serves");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "tried\n");
  EXPECT_FALSE(warm.running_pid());
}

}  // namespace
}  // namespace sivo::db
