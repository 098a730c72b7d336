// A desktop run's reply behind a dialog or panel: the device's one answering call takes the place
// of the reply's acting calls, the model's history pairs a result with that call alone and the
// model is told why; tool searches stay, and a reply claiming completion or another kind of run
// is never asked about.
#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "operator/kernel/agent_kernel.h"
#include "operator/testing/kernel_run_kit.h"
#include "operator/testing/scripted_kernel_ports.h"
#include "operator/testing/scripted_model_turns.h"

namespace sivo::operator_::kernel {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

constexpr const char* kNote =
    "A visible desktop dialog/panel is in front, so the next action was redirected: why";

// The device: the first reply it is asked about is answered with a click on the panel; what it
// was asked and which calls it checked are kept.
struct PanelDevice final : DeviceWatch {
  std::vector<std::string> asked_first_calls;
  std::vector<std::string> checked_calls;
  asio::awaitable<std::optional<CallInstead>> desktop_reply_instead(std::string, std::string tool, json,
                                                                    uint32_t) override {
    asked_first_calls.push_back(tool);
    if (asked_first_calls.size() > 1) co_return std::nullopt;
    co_return CallInstead{"computer_click", {{"x", 388}, {"y", 280}, {"button", 1}}, kNote};
  }
  asio::awaitable<std::optional<CallInstead>> desktop_call_instead(std::string, std::string tool, json args,
                                                                   uint32_t) override {
    checked_calls.push_back(tool + args.dump());
    co_return std::nullopt;
  }
};

// A reply whose calls are tool_use blocks of its content, as a provider's native calls arrive.
json native_reply(const std::vector<std::tuple<std::string, std::string, json>>& calls) {
  json blocks = json::array({{{"type", "text"}, {"text", "Working on it."}}});
  for (const auto& [id, name, input] : calls)
    blocks.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
  return {{"message", {{"role", "assistant"}, {"content", "Working on it."}, {"content_blocks", blocks}}}};
}

struct DesktopRun : operator_::testing::KernelRunKit {
  std::vector<json> script;
  std::vector<json> bodies;
  std::vector<std::string> executed;
  std::shared_ptr<PanelDevice> device = std::make_shared<PanelDevice>();

  explicit DesktopRun(const std::string& makes) : KernelRunKit("make a cube model in this window", 4096) {
    RequestRead read;
    read.makes = makes;
    run->set_request_read(read);
    ports.device = device;
    scripted.call_model = [this](json body) -> asio::awaitable<Result<json>> {
      if (auto reply = operator_::testing::scripted_turn(body, script, bodies, {})) co_return *reply;
      co_return json{{"message", {{"role", "assistant"}, {"content", "done"}}}};
    };
    scripted.execute_tool = [this](std::shared_ptr<RunContext>, std::string tool,
                                   json args) -> asio::awaitable<std::string> {
      executed.push_back(tool + args.dump());
      co_return "ok";
    };
  }
  KernelOutcome go() {
    return sivo::testing::run_awaitable(run_agent_kernel(
        ports, KernelRequest{.run = run, .raw_goal = "make a cube model in this window", .model = "m"}));
  }
};

const json kClick = {{"x", 40}, {"y", 960}};
const json kKey = {{"keys", "ctrl+s"}};
const json kPanelClick = {{"button", 1}, {"x", 388}, {"y", 280}};

TEST(KernelPanelRoute, EveryActingCallOfADesktopReplyBecomesTheDevicesOneAnsweringCall) {
  DesktopRun r("drive_this_computer");
  r.script = {native_reply({{"s1", "tool_search", {{"query", "computer_click"}}},
                            {"c1", "computer_click", kClick},
                            {"k1", "computer_key", kKey}}),
              operator_::testing::kernel_turn(
                  {operator_::testing::tool_call("d", "task_complete", {{"summary", "clicked"}})})};
  const KernelOutcome out = r.go();
  // The device was asked about the first acting call, once for the reply that acted (the closing
  // reply claims completion and is not asked about).
  EXPECT_EQ(r.device->asked_first_calls, std::vector<std::string>{"computer_click"});
  // The panel's click ran, through the per-call check like any call; the model's click and key
  // never did.
  EXPECT_EQ(r.executed, std::vector<std::string>{"computer_click" + kPanelClick.dump()});
  EXPECT_EQ(r.device->checked_calls, std::vector<std::string>{"computer_click" + kPanelClick.dump()});
  // History: the reply's words with the search and the panel's click as its calls, each with its
  // one result, then the note.
  const json& t = out.transcript;
  const auto reply = std::ranges::find_if(t, [](const json& m) {
    return m.value("role", "") == "assistant" &&
           m["content"].dump().find("Working on it.") != std::string::npos;
  });
  ASSERT_NE(reply, t.end()) << t.dump();
  std::vector<std::string> used;
  for (const auto& block : (*reply)["content"])
    if (block.value("type", "") == "tool_use")
      used.push_back(block.value("name", "") + ":" + block.value("id", ""));
  ASSERT_EQ(used.size(), 2u) << reply->dump();
  EXPECT_EQ(used[0], "tool_search:s1");
  EXPECT_TRUE(used[1].starts_with("computer_click:desktop_panel_")) << used[1];
  ASSERT_LT(reply + 2, t.end());
  std::vector<std::string> answered;
  for (const auto& block : (*(reply + 1))["content"]) answered.push_back(block.value("tool_use_id", ""));
  EXPECT_EQ(answered, (std::vector<std::string>{"s1", used[1].substr(used[1].find(':') + 1)}));
  EXPECT_EQ((reply + 2)->value("role", ""), "user");
  EXPECT_EQ((reply + 2)->value("content", ""), kNote);
}

TEST(KernelPanelRoute, AReplyClaimingCompletionOrAnotherRunsReplyIsNeverAskedAbout) {
  const struct {
    const char* why;
    const char* makes;
    std::vector<json> script;
  } cases[] = {
      {"a desktop reply that claims completion",
       "drive_this_computer",
       {operator_::testing::kernel_turn(
           {operator_::testing::tool_call("c1", "computer_click", kClick),
            operator_::testing::tool_call("d", "task_complete", {{"summary", "clicked"}})})}},
      {"a page run's reply",
       "web_page",
       {operator_::testing::kernel_turn({operator_::testing::tool_call("c1", "computer_click", kClick)}),
        operator_::testing::kernel_turn(
            {operator_::testing::tool_call("d", "task_complete", {{"summary", "clicked"}})})}},
      {"a desktop reply of searches alone",
       "drive_this_computer",
       {operator_::testing::kernel_turn(
            {operator_::testing::tool_call("s1", "tool_search", {{"query", "computer_click"}})}),
        operator_::testing::kernel_turn(
            {operator_::testing::tool_call("d", "task_complete", {{"summary", "looked"}})})}},
  };
  for (const auto& c : cases) {
    DesktopRun r(c.makes);
    r.script = c.script;
    (void)r.go();
    EXPECT_TRUE(r.device->asked_first_calls.empty()) << c.why;
    for (const auto& ran : r.executed) EXPECT_NE(ran, "computer_click" + kPanelClick.dump()) << c.why;
  }
}

}  // namespace
}  // namespace sivo::operator_::kernel
