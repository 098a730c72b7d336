// What the person sends mid-run: the steer queue's value read strictly, the directives folded
// into the transcript with their notices, and a kernel run whose next request carries a text
// taken after its first turn.
#include "operator/kernel/steer_queue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/operator_fixtures.h"
#include "operator/testing/scripted_kernel_ports.h"
#include "operator/testing/scripted_run_records.h"

namespace sivo::operator_::kernel {
namespace steer_tests {

using nlohmann::json;
namespace asio = boost::asio;

TEST(SteerQueue, OnlyAnArrayOfTextsIsAQueue) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"[]", {}},
      {"not json", {}},
      {R"({"a":1})", {}},
      {R"(["make it blue", "and bigger"])", {"make it blue", "and bigger"}},
      {R"(["text", 3])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_steer_queue(c.value), c.want) << c.value.value_or("<none>");
  EXPECT_EQ(steer_queue_key(42), "operator_steer_conv_42");
}

TEST(SteerQueue, DirectivesJoinTheTranscriptInOrderWithTheirNotices) {
  json transcript = json::array();
  std::vector<json> events;
  const EmitEvent emit = [&](json e) { events.push_back(std::move(e)); };
  const std::string long_text = "make   the\nbackground " + std::string(100, 'x');
  EXPECT_EQ(fold_inbox_updates(transcript, {"first", long_text}, emit), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["label"], "new instruction from the person; adapting: first");
  const std::string label = events[1]["label"];
  EXPECT_TRUE(label.ends_with("...")) << label;
  EXPECT_NE(label.find("make the background x"), std::string::npos) << label;
  EXPECT_EQ(fold_steer_queue(transcript, {}, 3, emit), 0u);
  EXPECT_EQ(events.size(), 2u) << "an empty queue says nothing";
  EXPECT_EQ(fold_steer_queue(transcript, {"a", "b"}, 3, emit), 2u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]["label"], "📨 Folding 2 live user update(s) into the current build.");
  ASSERT_EQ(transcript.size(), 4u);
  EXPECT_EQ(transcript[0]["content"], user_update_message("first"));
  EXPECT_EQ(
      transcript[3]["content"],
      "[User directive] USER UPDATE while you work - fold this into the CURRENT build before finishing: b");
}

TEST(SteerQueue, ATextPostedDuringTheFirstTurnReachesTheSecondRequest) {
  sivo::testing::TempDir dir;
  MapEnv env;
  KernelPorts ports;
  operator_::testing::KernelScript& scripted = operator_::testing::script_kernel_ports(ports);
  ports.env = &env;
  std::vector<json> bodies;
  std::vector<std::string> inbox, queue;
  operator_::testing::script_run_records(ports).take_inbox = [&] { return std::exchange(inbox, {}); };
  operator_::testing::script_run_records(ports).take_steer_queue = [&] { return std::exchange(queue, {}); };
  const std::string out = (dir.path() / "notes.txt").string();
  scripted.call_model = [&](json body) -> asio::awaitable<Result<json>> {
    bodies.push_back(body);
    if (bodies.size() == 1) {
      // Posted while the first turn works.
      inbox.push_back("use a green title");
      queue.push_back("and add a footer");
      co_return testing::tool_call_reply("w", "write_file", {{"path", out}, {"content", "hello"}});
    }
    co_return testing::tool_call_reply("d", "task_complete", {{"summary", "Wrote it."}});
  };
  // The write lands, so the requested file exists when the run claims it is done.
  scripted.execute_tool = [](std::shared_ptr<RunContext>, std::string tool,
                             json args) -> asio::awaitable<std::string> {
    if (tool == "write_file")
      std::ofstream(args["path"].get<std::string>()) << args["content"].get<std::string>();
    co_return "OK";
  };
  auto run = make_run_context(kOwnerAccountId, "write notes");
  run->events = std::make_shared<RunEventSender>(256);
  const KernelOutcome outcome = sivo::testing::run_awaitable(
      run_agent_kernel(ports, KernelRequest{.run = run, .raw_goal = "write " + out, .model = "m"}));
  EXPECT_EQ(outcome.status, "done");
  ASSERT_EQ(bodies.size(), 2u);
  const auto has = [](const json& body, const std::string& text) {
    for (const auto& m : body["messages"])
      if (m["content"].is_string() && m["content"].get<std::string>() == user_update_message(text))
        return true;
    return false;
  };
  EXPECT_FALSE(has(bodies[0], "use a green title"));
  EXPECT_TRUE(has(bodies[1], "use a green title"));
  EXPECT_TRUE(has(bodies[1], "and add a footer"));
}

}  // namespace steer_tests
}  // namespace sivo::operator_::kernel
