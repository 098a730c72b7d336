#include "chat/turn/operator_api_handoff.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace sivo::chat {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A node's API as a script: each path answers its queued bodies in turn (the last one again), and
// every call is recorded.
struct ScriptedApi {
  std::map<std::string, std::vector<std::optional<std::string>>> answers;
  std::vector<LocalApiCall> calls;
  uint32_t pauses = 0;

  LocalApi api(bool keyed = true) {
    LocalApi out;
    out.exchange = [this](LocalApiCall call) -> asio::awaitable<std::optional<std::string>> {
      calls.push_back(call);
      auto& queue = answers[call.path];
      if (queue.empty()) co_return std::nullopt;
      std::optional<std::string> next = queue.front();
      if (queue.size() > 1) queue.erase(queue.begin());
      co_return next;
    };
    out.pause = [this](std::chrono::milliseconds) -> asio::awaitable<void> {
      ++pauses;
      co_return;
    };
    if (keyed) out.token_headers = {{"x-sivo-local-key", "k"}};
    out.busy_checks = 4;
    return out;
  }
  size_t calls_to(const std::string& path) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.path == path ? 1 : 0;
    return n;
  }
};

template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  return future.get();
}

constexpr const char* kToken = R"({"access_token":"tok"})";

TEST(OperatorApiHandoff, AMediaRequestBecomesAJobWithItsTemplate) {
  ScriptedApi node;
  node.answers["/api/auth/auto"] = {kToken};
  node.answers["/api/operator"] = {R"({"job_id":7,"status":"queued"})"};
  const std::string request(600, 'x');
  EXPECT_EQ(run(dispatch_media_job_over_local_api(node.api(), 3, request)), 7);
  ASSERT_EQ(node.calls.size(), 2u);
  EXPECT_EQ(node.calls[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-sivo-local-key", "k"}}));
  const json body = json::parse(node.calls[1].body);
  EXPECT_EQ(body["auto_accept"], true);
  EXPECT_EQ(body["task"],
            "Create the 3D asset with the create_3d_asset tool and deliver the file as the artifact. "
            "The request: " +
                std::string(500, 'x'));
  EXPECT_EQ(node.calls[1].headers[0].second, "Bearer tok");
  EXPECT_EQ(media_dispatch_note(3, 7)["content"].get<std::string>().rfind(
                "You DO have local 3D model generation. A 3D model-generation job (#7)", 0),
            0u);
}

TEST(OperatorApiHandoff, NothingIsPostedWithoutAKindATokenOrAJobNumber) {
  ScriptedApi none;
  EXPECT_FALSE(run(dispatch_media_job_over_local_api(none.api(), 0, "a picture")));
  EXPECT_TRUE(none.calls.empty()) << "kind 0 sends no request";

  ScriptedApi guest;
  EXPECT_FALSE(run(dispatch_workspace_job_over_local_api(guest.api(false), "fix ./a.py")));
  EXPECT_TRUE(guest.calls.empty()) << "a turn that cannot prove the owner's key asks for no token";

  ScriptedApi refused;
  refused.answers["/api/auth/auto"] = {R"({"detail":"no"})"};
  EXPECT_FALSE(run(dispatch_media_job_over_local_api(refused.api(), 1, "a cat")));
  EXPECT_EQ(refused.calls_to("/api/operator"), 0u);

  ScriptedApi texty;
  texty.answers["/api/auth/auto"] = {kToken};
  texty.answers["/api/operator"] = {R"({"job_id":"12"})"};
  EXPECT_FALSE(run(dispatch_media_job_over_local_api(texty.api(), 2, "a clip"))) << "a job id held as text";
}

TEST(OperatorApiHandoff, AWorkspaceJobWaitsWhileTheOperatorIsBusy) {
  ScriptedApi busy;
  busy.answers["/api/auth/auto"] = {kToken};
  busy.answers["/api/operator/status"] = {R"({"status":"Running"})", R"({"status":"running"})",
                                          R"({"status":"completed with error"})"};
  busy.answers["/api/operator"] = {R"({"job_id":3})"};
  const std::string task = std::string(2100, 'y');
  EXPECT_EQ(run(dispatch_workspace_job_over_local_api(busy.api(), task)), 3);
  EXPECT_EQ(busy.calls_to("/api/operator/status"), 3u);
  EXPECT_EQ(busy.pauses, 2u);
  EXPECT_EQ(json::parse(busy.calls.back().body)["task"], std::string(2000, 'y'));

  ScriptedApi silent;
  silent.answers["/api/auth/auto"] = {kToken};
  silent.answers["/api/operator/status"] = {R"({"lane_busy":true})"};
  silent.answers["/api/operator"] = {R"({"job_id":4})"};
  EXPECT_EQ(run(dispatch_workspace_job_over_local_api(silent.api(), "t")), 4);
  EXPECT_EQ(silent.calls_to("/api/operator/status"), 1u) << "a status answer without status posts at once";

  ScriptedApi stuck;
  stuck.answers["/api/auth/auto"] = {kToken};
  stuck.answers["/api/operator/status"] = {R"({"status":"running"})"};
  stuck.answers["/api/operator"] = {R"({"job_id":5})"};
  EXPECT_EQ(run(dispatch_workspace_job_over_local_api(stuck.api(), "t")), 5);
  EXPECT_EQ(stuck.calls_to("/api/operator/status"), 4u)
      << "after the last check it posts whatever the status";
  EXPECT_EQ(stuck.pauses, 3u);

  for (const char* free : {"idle", "IDLE", "done", "cancelled", "failed"})
    EXPECT_TRUE(operator_status_is_free(free));
  EXPECT_FALSE(operator_status_is_free("Running"));
  EXPECT_NE(workspace_job_note(9)["content"].get<std::string>().find("A workspace job (#9) is now RUNNING"),
            std::string::npos);
}

}  // namespace
}  // namespace sivo::chat
