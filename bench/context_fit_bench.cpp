// Context fitting figures: a 200-message history of mixed lengths (short chat, long answers, code,
// tool calls with their results, text in other scripts) fitted into a 4,096- and a 32,768-token
// window with the standard budget of each; prints p50/p99/max of one fit (the copy of the list
// that each run starts from is not timed).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "context/context_budget.h"
#include "context/context_fit.h"
#include "context/token_estimate.h"
#include "core/log.h"

namespace {

using nlohmann::json;
using sivo::context::MessageList;
using Clock = std::chrono::steady_clock;

std::string words(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {"the",   "lane",    "window", "slot",         "model",  "reply",
                                 "token", "history", "fits",   "conversation", "engine", "snapshot",
                                 "keeps", "budget",  "turn",   "user"};
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

std::string code(std::mt19937& rng, size_t lines) {
  std::string s = "```cpp\n";
  for (size_t i = 0; i < lines; ++i)
    s += fmt::format("auto v{} = std::max(a_[{}], b::c({}));\n", i, rng() % 97, i);
  return s + "```";
}

std::string wide(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i % 7 == 6 ? " " : "\xE6\x96\x87";  // a CJK character
  return s;
}

MessageList history(size_t count) {
  std::mt19937 rng(42);
  MessageList m{{{"role", "system"}, {"content", "You are a careful assistant. " + words(rng, 300)}}};
  for (size_t i = 0; m.size() < count - 1; ++i) {
    m.push_back(
        {{"role", "user"}, {"content", i % 9 == 4 ? wide(40 + rng() % 200) : words(rng, 5 + rng() % 60)}});
    if (i % 5 == 2) {
      const std::string id = fmt::format("call_{}", i);
      m.push_back(
          {{"role", "assistant"},
           {"content", ""},
           {"tool_calls",
            json::array({{{"id", id},
                          {"type", "function"},
                          {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a.cpp\"}"}}}}})}});
      m.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", code(rng, 10 + rng() % 40)}});
    }
    m.push_back({{"role", "assistant"},
                 {"content", i % 4 == 1 ? code(rng, 5 + rng() % 20) : words(rng, 20 + rng() % 400)}});
  }
  m.resize(count - 1);
  m.push_back({{"role", "user"}, {"content", "Now sum it all up for me, briefly."}});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const MessageList base = history(200);
  std::printf("history: %zu messages, %u estimated tokens\n", base.size(),
              sivo::context::estimate_prompt_tokens("qwen3.5:9b", base));
  for (uint32_t window : {4096u, 32768u}) {
    std::vector<double> us;
    size_t left = 0;
    std::string outcome;
    for (int r = 0; r < runs; ++r) {
      MessageList m = base;
      sivo::context::ContextBudget budget = sivo::context::new_context_budget(window);
      sivo::log::Capture quiet;  // the outcome's log line, once per run
      const auto t0 = Clock::now();
      const auto out = sivo::context::fit_context("qwen3.5:9b", m, budget);
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      left = m.size();
      outcome = std::holds_alternative<sivo::context::FitsOutcome>(out)      ? "fits"
                : std::holds_alternative<sivo::context::TrimmedOutcome>(out) ? "trimmed"
                                                                             : "cannot fit";
    }
    std::sort(us.begin(), us.end());
    std::printf(
        "fit_context window=%u: %s, %zu messages left; p50 %.0f us, p99 %.0f us, max %.0f us (%d runs)\n",
        window, outcome.c_str(), left, us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)],
        us.back(), runs);
  }
  return 0;
}
