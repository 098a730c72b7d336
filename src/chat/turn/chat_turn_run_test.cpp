// The one order of a chat turn's stages: each stage that ends the turn stops every later one, a
// provider's answer skips the engine but not the finish, an engine that gave nothing skips the
// finish, and the whole answer (its start, providers, engine and finish) runs inside the
// transport's side-reads hook.
#include "chat/turn/chat_turn_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing/run_awaitable.h"

namespace sivo::chat {
namespace {

namespace asio = boost::asio;

// A transport whose stages note their names and give the outcomes a case sets.
class RecordingTransport final : public ChatTurnTransport {
 public:
  bool admitted = true;
  bool settled = false;
  bool context_ready = true;
  bool started = true;
  ProviderStep providers = ProviderStep::not_answered;
  bool streamed = true;
  std::vector<std::string> stages;

  asio::awaitable<bool> admit() override { co_return note("admit", admitted); }
  asio::awaitable<bool> settle_without_model() override { co_return note("settle", settled); }
  asio::awaitable<bool> build_context() override { co_return note("context", context_ready); }
  asio::awaitable<void> answer_beside_side_reads(ChatAnswerRoad answer) override {
    stages.push_back("side reads begin");
    co_await answer();
    stages.push_back("side reads end");
  }
  asio::awaitable<bool> start_answer() override { co_return note("start", started); }
  asio::awaitable<ProviderStep> ask_providers() override {
    stages.push_back("providers");
    co_return providers;
  }
  asio::awaitable<bool> stream_engine() override { co_return note("engine", streamed); }
  asio::awaitable<void> finish() override {
    stages.push_back("finish");
    co_return;
  }

 private:
  bool note(const char* stage, bool outcome) {
    stages.push_back(stage);
    return outcome;
  }
};

TEST(ChatTurnRun, RunsTheStagesInOrderAndStopsWhereOneEndsTheTurn) {
  using Stages = std::vector<std::string>;
  const Stages opening{"admit", "settle", "context", "side reads begin", "start", "providers"};
  const auto with = [&opening](Stages tail) {
    Stages all = opening;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  struct Case {
    const char* name;
    void (*set)(RecordingTransport&);
    Stages expected;
  } cases[] = {
      {"a local answer goes the whole road", [](RecordingTransport&) {},
       with({"engine", "finish", "side reads end"})},
      {"admission ends the turn", [](RecordingTransport& t) { t.admitted = false; }, {"admit"}},
      {"an answer without a model ends the turn",
       [](RecordingTransport& t) { t.settled = true; },
       {"admit", "settle"}},
      {"a refused context ends the turn",
       [](RecordingTransport& t) { t.context_ready = false; },
       {"admit", "settle", "context"}},
      {"a stale request ends the answer inside the side reads",
       [](RecordingTransport& t) { t.started = false; },
       {"admit", "settle", "context", "side reads begin", "start", "side reads end"}},
      {"a provider's answer skips the engine, not the finish",
       [](RecordingTransport& t) { t.providers = ProviderStep::answered; },
       with({"finish", "side reads end"})},
      {"the provider chain ends the turn", [](RecordingTransport& t) { t.providers = ProviderStep::ended; },
       with({"side reads end"})},
      {"an engine that gave nothing has nothing to finish", [](RecordingTransport& t) { t.streamed = false; },
       with({"engine", "side reads end"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTransport transport;
    c.set(transport);
    ChatTurnRun run(transport);
    testing::run_awaitable(run.run());
    EXPECT_EQ(transport.stages, c.expected);
  }
}

}  // namespace
}  // namespace sivo::chat
