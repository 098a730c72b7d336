// Fifty chat sessions at once, two turns each, through the chat socket of a node with the real
// engine and the tiny model, replies at their full allowance. The chat lane has one slot, so the
// figures are mostly queue waits: they show how the node shares one engine among many sessions.
// Prints one "[load]" line; faults are listed, never failed on.
//   sivo_chat_socket_load_bench [--gtest_filter=...]   (BENCH_LOAD_SESSIONS, BENCH_LOAD_TURNS,
//   BENCH_ENGINE_SLOTS, BENCH_ENGINE_THREADS and BENCH_NODE_BINARY for the multi-slot run)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat_socket_load.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

int env_count(const char* name, int fallback) {
  const char* v = std::getenv(name);
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

class ChatSocketLoadBench : public ChatSocketLoadNode {};

TEST_F(ChatSocketLoadBench, FiftySessionsTwoTurnsEach) {
  const int sessions = env_count("BENCH_LOAD_SESSIONS", 50);
  const int turns = env_count("BENCH_LOAD_TURNS", 2);
  const auto single = single_turn(120s);
  const LoadReport report = run_load({sessions, turns, 20min});
  std::printf("%s single_turn_ms=%lld\n", report.figures_line().c_str(),
              static_cast<long long>(single ? single->count() : -1));
  for (const auto& fault : report.faults) std::printf("fault: %s\n", fault.c_str());
}

// Eight sessions at once on an engine of eight slots (seven for conversations, so two sessions
// share one), three turns each: how many turns a minute the node gets through when sessions on
// different slots are answered side by side. BENCH_NODE_BINARY starts another build's node
// instead (the same engine, model and settings), to compare builds.
class ChatSocketSlotsBench : public ChatSocketLoadNode {
 protected:
  static void SetUpTestSuite() {
    const std::string slots = std::to_string(env_count("BENCH_ENGINE_SLOTS", 8));
    engine_extra_args_ = {"-np", slots, "-c", "65536"};
    // The test engine runs on one thread; side-by-side answers share its steps unless it has more.
    if (const int threads = env_count("BENCH_ENGINE_THREADS", 0); threads > 0)
      engine_extra_args_.insert(engine_extra_args_.end(),
                                {"-t", std::to_string(threads), "-tb", std::to_string(threads)});
    if (const char* other = std::getenv("BENCH_NODE_BINARY")) node_binary_ = other;
    ChatSocketLoadNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketLoadNode::TearDownTestSuite();
    engine_extra_args_.clear();
    node_binary_.clear();
  }
};

TEST_F(ChatSocketSlotsBench, EightSessionsOnAMultiSlotEngine) {
  const int sessions = env_count("BENCH_LOAD_SESSIONS", 8);
  const int turns = env_count("BENCH_LOAD_TURNS", 3);
  const auto single = single_turn(120s);
  const LoadReport report = run_load({sessions, turns, 20min});
  std::printf("%s single_turn_ms=%lld node=%s\n", report.figures_line().c_str(),
              static_cast<long long>(single ? single->count() : -1),
              node_binary_.empty() ? "this build" : node_binary_.c_str());
  for (const auto& fault : report.faults) std::printf("fault: %s\n", fault.c_str());
}

}  // namespace
}  // namespace sivo::e2e
