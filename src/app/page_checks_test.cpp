// The node's render check as the page build loop calls it: the request-specifics gate runs on the
// page before any browser, and each run has its own count of the renders that gate failed, so
// one run's refusals do not use up another's. The page also has an inline script that does not
// parse: a render the gate lets through is refused by the syntax check, still without a browser.
#include <gtest/gtest.h>

#include <string>

#include "app/operator_wiring.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "http/blocking_pool.h"
#include "operator/builder/web_repair.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::app {
namespace {

using operator_::builder::CheckResult;

constexpr const char* kRoomsRequest = "a page that lists rooms 101, 102, 103 and 104";
constexpr const char* kRoomsPage =
    "<!doctype html>\n<html><body><h1>Rooms</h1>\n<script>\nfunction go( {\n}\n</script></body></html>\n";

class NodeRenderCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    state_ = std::make_shared<server::AppState>(std::move(init));
    state_->blocking_pool = &blocking_;
    checks_ = node_page_checks(*state_, dir_.path());
    page_ = work_.write("site/index.html", kRoomsPage);
  }

  CheckResult render(const std::string& run_id) {
    return sivo::testing::run_awaitable(
        checks_.checks->render(page_, false, true, kRoomsRequest, run_id, nullptr));
  }

  sivo::testing::TempDir dir_, work_;
  http::BlockingPool blocking_{"sivo-test-block", 1 << 20, 2, {}};
  std::shared_ptr<server::AppState> state_;
  NodePageChecks checks_;
  std::filesystem::path page_;
};

bool specifics_refused(const CheckResult& result) {
  return result.failed() && result.detail.find("does not contain what was asked for") != std::string::npos;
}

TEST_F(NodeRenderCheck, EachRunHasItsOwnRequestSpecificsCount) {
  ASSERT_TRUE(checks_.checks->has(operator_::builder::WebCheck::render));
  for (int i = 0; i < 2; ++i) {
    const CheckResult refused = render("run-one");
    EXPECT_TRUE(specifics_refused(refused)) << "render " << i << ": " << refused.detail;
  }
  const CheckResult third = render("run-one");
  EXPECT_TRUE(third.failed());
  EXPECT_FALSE(specifics_refused(third)) << "the gate fails a run's page at most twice: " << third.detail;
  EXPECT_NE(third.detail.find("function go"), std::string::npos) << third.detail;

  // Another run starts with its own count.
  for (int i = 0; i < 2; ++i) {
    const CheckResult refused = render("run-two");
    EXPECT_TRUE(specifics_refused(refused)) << "render " << i << " of the second run: " << refused.detail;
  }
  EXPECT_FALSE(specifics_refused(render("run-two")));
}

TEST_F(NodeRenderCheck, ARenderWithoutTheGateAskedSkipsIt) {
  const CheckResult rendered = sivo::testing::run_awaitable(
      checks_.checks->render(page_, false, false, kRoomsRequest, "run-one", nullptr));
  EXPECT_TRUE(rendered.failed());
  EXPECT_FALSE(specifics_refused(rendered)) << rendered.detail;
}

}  // namespace
}  // namespace sivo::app
