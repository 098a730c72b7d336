// The attempts of a page written whole by the model-directed build loop: a fresh attempt after one
// that did not converge while the budget lasts, the progress lines that say so, the build handed
// back to its other way when no attempt could run cleanly, and the same model error twice ending it.
#include "operator/builder/model_build.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "operator/testing/scripted_kernel_ports.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json call_reply(const std::string& tool, json args) {
  json calls = json::array(
      {{{"id", "c0"}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", args.dump()}}}}});
  return {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}}};
}

class FixedRender final : public BrowserChecks {
 public:
  explicit FixedRender(CheckResult verdict) : verdict_(std::move(verdict)) {}
  bool has(WebCheck) const override { return true; }
  boost::asio::awaitable<CheckResult> render(fs::path, bool, bool, std::string, std::string,
                                             std::shared_ptr<CancelToken>) const override {
    co_return verdict_;
  }

 private:
  CheckResult verdict_;
};

// A build whose model either writes a page the render check always fails, or fails every call
// with one error.
struct AttemptRig {
  sivo::testing::TempDir dir;
  MapEnv env;
  ManualClock clock;
  kernel::KernelPorts ports;
  std::shared_ptr<RunContext> run = make_run_context(1, "a notes page");
  std::optional<std::string> model_error;
  size_t calls = 0;

  std::optional<OperatorResult> build(std::string budget) {
    env.set("SIVO_BUILD_BEST_OF_N", std::move(budget));
    env.set("SIVO_OPERATOR_MODEL_RETRY_BACKOFF_MS", "1");
    run->events = std::make_shared<RunEventSender>(4096);
    testing::KernelScript& s = testing::script_kernel_ports(ports);
    ports.env = &env;
    ports.clock = &clock;
    s.call_model = [this](json) -> boost::asio::awaitable<Result<json>> {
      ++calls;
      if (model_error) co_return fail(*model_error);
      if (calls % 2 == 1)
        co_return call_reply("write_file", {{"content", "<!doctype html>\n<html><body><p>notes</p></body></html>\n"}});
      co_return call_reply("run_and_verify", json::object());
    };
    s.execute_tool = [](std::shared_ptr<RunContext>, std::string tool, json args) -> boost::asio::awaitable<std::string> {
      if (tool == "write_file") std::ofstream(args["path"].get<std::string>()) << args["content"].get<std::string>();
      co_return "written";
    };
    ModelLoopPorts loop{ports, std::make_shared<const FixedRender>(CheckResult::fail("the page stays blank")), {}};
    const PageBuildRequest page{.task = "a notes page", .model = "m", .target = dir.path() / "index.html"};
    return sivo::testing::run_awaitable(run_model_directed_build(loop, ModelBuildRequest{.run = run,
                                                                                         .model = "m",
                                                                                         .request = "a notes page",
                                                                                         .target = page.target,
                                                                                         .page = &page,
                                                                                         .env = &env}));
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const json& e : run->events->drain())
      if (e.value("type", "") == "op_thinking") out.push_back(e.value("label", ""));
    return out;
  }
};

size_t starting_with(const std::vector<std::string>& labels, std::string_view start) {
  return static_cast<size_t>(std::ranges::count_if(labels, [&](const std::string& l) { return l.starts_with(start); }));
}

TEST(ModelBuildAttempts, AnAttemptThatDidNotConvergeIsFollowedByAFreshOneUntilTheBudgetIsSpent) {
  struct Row {
    const char* budget;
    size_t attempts;  // progress lines and attempts made
  } rows[] = {{"2", 2}, {"0", 1}};
  for (const Row& row : rows) {
    AttemptRig rig;
    const std::optional<OperatorResult> built = rig.build(row.budget);
    ASSERT_TRUE(built) << row.budget;
    EXPECT_EQ(built->status, "incomplete") << row.budget;
    EXPECT_TRUE(built->summary.starts_with("MODEL_DIRECTED_BUILD_INCOMPLETE:")) << built->summary;
    const std::vector<std::string> labels = rig.labels();
    // A budget of one attempt says nothing of best-of-N; a larger one announces every attempt.
    EXPECT_EQ(starting_with(labels, "best-of-N build (budget: "), row.attempts == 1 ? 0 : row.attempts)
        << row.budget;
    if (row.attempts > 1) {
      EXPECT_EQ(starting_with(labels, "best-of-N build (budget: 2): fresh authoring attempt 2 - keeping the "
                                      "first that passes the verify gate;"),
                1u);
      EXPECT_EQ(starting_with(labels, "Attempt 1 did not converge (MODEL_DIRECTED_BUILD_INCOMPLETE:"), 1u);
    }
    EXPECT_EQ(starting_with(labels, "Attempt " + std::to_string(row.attempts) + " did not converge"), 0u)
        << "the last attempt's failure is the build's";
  }
}

TEST(ModelBuildAttempts, AnAttemptThatCouldNotRunHandsTheBuildBackOrEndsItWhenTheErrorRepeats) {
  {
    AttemptRig rig;
    rig.model_error = "HTTP 503: the lane is loading";
    EXPECT_FALSE(rig.build("1")) << "the page is then built its other way";
    EXPECT_EQ(starting_with(rig.labels(), "Model-directed build loop could not run cleanly (model-directed build "
                                          "tool-loop call failed: HTTP 503: the lane is loading); falling back to "
                                          "the legacy full-file authoring path."),
              1u);
  }
  {
    AttemptRig rig;
    rig.model_error = "HTTP 503: the lane is loading";
    const std::optional<OperatorResult> built = rig.build("3");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->status, "error");
    const std::vector<std::string> labels = rig.labels();
    EXPECT_EQ(starting_with(labels, "Attempt 1 could not run cleanly (model-directed build tool-loop call failed: "
                                    "HTTP 503"),
              1u);
    EXPECT_EQ(starting_with(labels, "Attempt 2 could not run cleanly"), 0u) << "the same error twice ends it";
  }
}

}  // namespace
}  // namespace sivo::operator_::builder
