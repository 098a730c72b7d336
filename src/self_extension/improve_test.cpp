// Improving a tool already in the tools folder, on the real sandbox with a stand-in engine that
// answers the new version: what is read before anything changes, and how the old version comes
// back when the switch is turned off once the new one is in place.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http_client.h"
#include "core/private_temp.h"
#include "core/testing/installed.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "db/database.h"
#include "sandbox/sandbox.h"
#include "self_extension/tool_package.h"
#include "self_extension/worker.h"

namespace sivo::self_extension {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using sivo::testing::TempDir;
using sivo::testing::write_file;

constexpr const char* kAdder = "import sys\nprint(sum(int(a) for a in sys.argv[1:]))\n";
constexpr const char* kCheck =
    "import subprocess, sys\nout = subprocess.run([sys.executable, 'main.py', '2', '3'], "
    "capture_output=True, "
    "text=True).stdout.strip()\nprint('checked 2+3 ->', out)\nsys.exit(0 if out == '5' else 1)\n";

// The switch is on until the tools folder holds the improved version (its extra.py), then off.
class SwitchOffOnceReplaced final : public Env {
 public:
  explicit SwitchOffOnceReplaced(fs::path marker) : marker_(std::move(marker)) {}

 protected:
  std::optional<std::string> read(std::string_view name) const override {
    if (name != "SIVO_SELF_EXTENSION_ENABLED") return ProcessEnv::instance().get(name);
    std::error_code ec;
    return fs::exists(marker_, ec) ? "0" : "1";
  }

 private:
  fs::path marker_;
};

class ToolImprovement : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    db = *db::Database::open((data / "s.db").string());
    services.db = db.get();
    services.env = &env;
    services.host.temp_root = *ensure_private_temp_root(data);
    services.host.env = &ProcessEnv::instance();
    sandbox = std::make_unique<sandbox::ShellSandbox>(ProcessEnv::instance(), data,
                                                      ProcessEnv::instance().get("HOME").value_or(""));
    services.host.sandbox = sandbox.get();
    services.builder = {.http = &http, .keys = nullptr, .port = engine.port()};
    services.tools_folder = tools;
    make_old_tool();
  }
  // The version in place: an adder with its check in its own file.
  void make_old_tool() {
    fs::remove_all(tools / "adder");
    const BuilderAnswer old{"adds numbers",
                            {},
                            {"python", "main.py"},
                            {"python", "selftest.py"},
                            {{"main.py", kAdder}, {"selftest.py", kCheck}}};
    ASSERT_TRUE(std::holds_alternative<ToolManifest>(write_tool_package(tools / "adder", "adder", job, old)));
  }
  SelfExtensionAttempt improve() { return run_self_extension_job(services, job); }
  bool has_sandbox() { return sandbox->layout_for(services.host.temp_root, 1, false).has_value(); }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path tools = dir.path() / "tools";
  SwitchOffOnceReplaced env{tools / "adder" / "extra.py"};
  std::shared_ptr<db::Database> db;
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  HttpClient http;
  // The new version: the same start words, the old program plus a helper file, the same check.
  sivo::testing::StubHttpServer engine{
      [](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
        const std::string answer = std::string(
                                       "SUMMARY: adds and explains numbers\nRUN: python main.py\nSELFTEST: "
                                       "python selftest.py\nFILE: main.py\n") +
                                   kAdder + "END\nFILE: extra.py\nNOTE = 'sums'\nEND\nFILE: selftest.py\n" +
                                   kCheck + "END\n";
        c.send_response(
            200, "application/json",
            json{{"choices", json::array({{{"message", {{"content", answer}}}, {"finish_reason", "stop"}}})}}
                .dump());
      }};
  SelfExtensionTask job{.fingerprint = "capgap:adder",
                        .app = "Files",
                        .missing_capability = "explain sums",
                        .goal = "g",
                        .upgrade_of = "adder"};
  WorkerServices services;
};

TEST_F(ToolImprovement, WhatCannotBeReadSaysWhyBeforeAnythingIsAsked) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { write_file(tools / "adder" / "tool.json", "{\"name\":"); },
       "could not read adder to improve it: tool.json is not a manifest: "},
      {[&] { fs::remove(tools / "adder" / "selftest.py"); },
       "could not read adder to improve it: cannot read the check selftest.py: "},
  };
  for (const auto& [spoil, want] : cases) {
    make_old_tool();
    spoil();
    const SelfExtensionAttempt attempt = improve();
    EXPECT_TRUE(attempt.reason.starts_with(want)) << attempt.reason;
    EXPECT_GT(attempt.reason.size(), want.size())
        << "the reason the read failed is named: " << attempt.reason;
    EXPECT_FALSE(attempt.built);
  }
  EXPECT_EQ(engine.request_count(), 0u);
}

TEST_F(ToolImprovement, TheSwitchTurnedOffOnceTheNewVersionIsInPlacePutsTheOldOneBack) {
  SIVO_SKIP_UNLESS_INSTALLED(has_sandbox()) << "bubblewrap cannot run here";
  const SelfExtensionAttempt attempt = improve();
  EXPECT_FALSE(attempt.built);
  EXPECT_TRUE(attempt.reason.starts_with("self_extension_enabled is off (environment says so); nothing was started"))
      << attempt.reason;
  EXPECT_TRUE(attempt.reason.ends_with(", so the old adder was put back")) << attempt.reason;
  EXPECT_EQ(engine.request_count(), 1u);
  EXPECT_FALSE(fs::exists(tools / "adder" / "extra.py")) << "the old version is back";
  EXPECT_TRUE(fs::exists(tools / "adder" / "main.py"));
  EXPECT_TRUE(fs::exists(tools / "adder" / "tool.json"));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(services.host.temp_root, ec))
    EXPECT_EQ(e.path().filename().string().find("sivo-self-extension-upgrade-adder-"), std::string::npos)
        << "the work folder goes once the old version is back: " << e.path();
}

}  // namespace
}  // namespace sivo::self_extension
