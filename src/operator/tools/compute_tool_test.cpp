#include "operator/tools/compute_tool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/python_runner.h"
#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"
#include "db/testing/db_fixtures.h"
#include "operator/testing/tool_run_kit.h"
#include "operator/tools/tool_executor.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ComputeFixture : ::testing::Test, operator_::testing::ToolRunKit {
  ComputeFixture() : ToolRunKit("compute things", false) {}
  sivo::testing::TempDir work;
  fs::path data = work.path() / "data";
  fs::path bin = work.path() / "bin";

  void SetUp() override {
    env.set("PATH", "/usr/bin:/bin");
    SIVO_SKIP_UNLESS_INSTALLED(is_python_on_path(env)) << "no python3";
    fs::create_directories(data);
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/python3", bin / "python3");
    run->project_folder = work.path();
    services.data_dir = data;
  }
  json compute(json args) {
    const std::string out = exec("compute", std::move(args));
    json parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }
};

TEST_F(ComputeFixture, RunsSnippetsAndReportsARecord) {
  ::setenv("OPENAI_API_KEY", "sk-not-for-snippets", 1);
  const json r = compute({{"code",
                           "import os, sys\nprint(sys.stdin.read().upper(), os.environ.get('OPENAI_API_KEY', "
                           "'absent'), os.getcwd())"},
                          {"stdin", "hello"}});
  ::unsetenv("OPENAI_API_KEY");
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(r["exit_code"], 0) << r.dump();
  EXPECT_EQ(r["timed_out"], false);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["cleanup_ok"], true);
  const std::string workdir = r["workdir"];
  // The work folder is named, and the run measured, on the node's clock (the kit's manual one).
  const std::string nanos = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch()).count());
  EXPECT_NE(workdir.find("-" + nanos + "-"), std::string::npos) << workdir;
  EXPECT_EQ(r["duration_ms"], 0) << "no time passed on the node's clock";
  EXPECT_TRUE(workdir.starts_with((data / "tmp" / "sivo-compute-").string())) << workdir;
  EXPECT_FALSE(fs::exists(workdir));
  const std::string level = r["isolation_level"];
  if (level == compute_isolation_label(0)) {
    EXPECT_EQ(r["stdout"], "HELLO absent /work\n");
  } else {
    EXPECT_EQ(r["stdout"], "HELLO absent " + workdir + "\n");
  }
}

TEST_F(ComputeFixture, TimesOutCapsOutputAndRefusesBadCalls) {
  const json loop = compute({{"code", "print('started', flush=True)\nwhile True: pass"}, {"timeout_sec", 1}});
  EXPECT_EQ(loop["timed_out"], true) << loop.dump();
  EXPECT_EQ(loop["exit_code"], -1);
  EXPECT_EQ(loop["stdout"], "started\n");
  EXPECT_EQ(loop["cleanup_ok"], true);

  const json big = compute({{"code", "import sys\nsys.stdout.write('x' * 100000)"}});
  EXPECT_EQ(big["truncated"], true);
  const std::string out = big["stdout"];
  EXPECT_EQ(out, std::string(kComputeStreamCap, 'x') + "\n[truncated: compute output cap reached]");

  const json exact = compute({{"code", "import sys\nsys.stdout.write('y' * 65536)"}});
  EXPECT_EQ(exact["truncated"], false);

  const json lang = compute({{"code", "x"}, {"language", "ruby"}});
  EXPECT_EQ(lang["exit_code"], 2);
  EXPECT_EQ(lang["isolation_level"], "not_run");
  EXPECT_EQ(lang["stderr"], "unsupported compute language; only python is enabled");
  EXPECT_EQ(lang["workdir"], "");

  ToolExecution e{*run, "operator", std::nullopt};
  EXPECT_EQ(run_compute_tool({{"code", "  "}}, data, *run, clock, env), "Error: code is required");
  env.set("PATH", "/nonexistent");
  EXPECT_EQ(execute_operator_tool(services, e, ToolCall{"python", {{"code", "print(1)"}}}),
            std::string(kPythonUnavailableText));
  EXPECT_EQ(kPythonUnavailableText.size(), 118u);
}

TEST_F(ComputeFixture, IsolationLevelFollowsWhatIsOnPath) {
  // Only the interpreter on PATH: no sandbox, the caveat heads stderr, limits still apply.
  env.set("PATH", bin.string());
  const json bare = compute({{"code", "import sys; sys.stderr.write('e')"}});
  EXPECT_EQ(bare["isolation_level"], compute_isolation_label(3)) << bare.dump();
  EXPECT_EQ(bare["stderr"], std::string(kComputeIsolationCaveat) + "e");
  EXPECT_EQ(kComputeIsolationCaveat.size(), 192u);

  const json network =
      json::parse(run_compute_tool({{"code", "print(1)"}, {"network", true}}, data, *run, clock, env));
  EXPECT_EQ(network["isolation_level"], compute_isolation_label(4));

  env.set("PATH", "/usr/bin:/bin");
  SIVO_SKIP_UNLESS_INSTALLED(find_program("bwrap", env)) << "no bubblewrap";
  // A listening socket on our loopback: the sandboxed snippet cannot reach it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const json boxed =
      compute({{"code", "import socket\ntry:\n    socket.create_connection(('127.0.0.1', " + port +
                            "), timeout=2)\n    print('reached')\nexcept OSError:\n    print('blocked')"}});
  EXPECT_EQ(boxed["isolation_level"], compute_isolation_label(0)) << boxed.dump();
  EXPECT_EQ(boxed["stdout"], "blocked\n");

  // A snippet allowed the network reaches the socket, but still sees nothing of the data folder
  // its work folder lies in.
  const fs::path secret = data / "secret.txt";
  { std::ofstream(secret) << "key"; }
  const std::string reach_and_read =
      "import socket\ntry:\n    socket.create_connection(('127.0.0.1', " + port +
      "), timeout=2)\n    print('reached')\nexcept OSError:\n    print('blocked')\ntry:\n    print(open('" +
      secret.string() + "').read())\nexcept OSError:\n    print('hidden')";
  const json opened =
      json::parse(run_compute_tool({{"code", reach_and_read}, {"network", true}}, data, *run, clock, env));
  ::close(listener);
  EXPECT_EQ(opened["isolation_level"], compute_isolation_label(4)) << opened.dump();
  EXPECT_EQ(opened["stdout"], "reached\nhidden\n") << opened.dump();
}

TEST_F(ComputeFixture, NetworkNeedsApproval) {
  ToolExecution e{*run, "operator", std::nullopt};
  const std::string held =
      execute_operator_tool(services, e, ToolCall{"compute", {{"code", "print(1)"}, {"network", true}}});
  EXPECT_TRUE(
      held.starts_with("[compute] HELD FOR SAFETY: this action requires approval (run a Python snippet with "
                       "network access"))
      << held;
}

}  // namespace
}  // namespace sivo::operator_
