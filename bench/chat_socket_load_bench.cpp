// Fifty chat sessions at once, two turns each, through the chat socket of a node with the real
// engine and the tiny model, replies at their full allowance. The chat lane has one slot, so the
// figures are mostly queue waits: they show how the node shares one engine among many sessions.
// Prints one "[load]" line; faults are listed, never failed on.
//   sivo_chat_socket_load_bench [--gtest_filter=...]   (BENCH_LOAD_SESSIONS, BENCH_LOAD_TURNS)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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

}  // namespace
}  // namespace sivo::e2e
