// The fixture of the browser tests: a headless node serving the UI folder of the source tree,
// with the tiny model installed (not yet loaded) and its sign-in link read from its output, and
// a runner for a browser check script (playwright-core in Debian's chromium) that hands the
// script the node's address, the sign-in link, the check names and the measured pace of one
// short answer (the scripts' waits grow with it), and returns what each check saw, keyed by name.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {

inline const std::filesystem::path kBrowserSourceDir = SIVO_SOURCE_DIR;

// Where the screenshots go: SIVO_UI_SCREENSHOT_DIR, else build/ui-screenshots in the source tree.
inline std::filesystem::path ui_screenshot_dir() {
  if (const char* dir = std::getenv("SIVO_UI_SCREENSHOT_DIR"); dir && *dir) return dir;
  return kBrowserSourceDir / "build" / "ui-screenshots";
}

class BrowserNodeTest : public ::testing::Test {
 protected:
  // Starts the node; `npm_packages` must be installed under node_modules, `more_env` adds to the
  // node's environment.
  void start_browser_node(const std::vector<std::string>& npm_packages,
                          const std::map<std::string, std::string>& more_env = {}) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    SIVO_REQUIRE_LLAMA_ASSETS();
    for (const auto& package : npm_packages)
      ASSERT_TRUE(fs::exists(kBrowserSourceDir / "node_modules" / package / "package.json"))
          << package << " is missing - run scripts/setup";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
    ASSERT_TRUE(
        fs::exists(kBrowserSourceDir / "server" / "ui" / "vendor" / "lib" / "marked" / "marked.esm.js"))
        << "the UI's vendored libraries are missing - run scripts/setup";
    const fs::path data = data_folder_with_tiny_model(work_.path());
    port_ = lanes::test_ports::quiet_free_port();
    lane_ = lanes::test_ports::quiet_free_port();
    std::map<std::string, std::string> env = {
        {"SIVO_UI_DIR", (kBrowserSourceDir / "server" / "ui").string()},
        {"SIVO_LLAMA_SERVER_BIN", one_thread_engine(data.parent_path(), engine_args_).string()}};
    for (const auto& [name, value] : more_env) env[name] = value;
    node_ = std::make_unique<NodeProcess>(headless_node_env(data, port_, lane_, env), work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 30s)) << node_->output();
    std::smatch link;
    const std::string output = node_->output();
    ASSERT_TRUE(
        std::regex_search(output, link, std::regex(R"(http://127\.0\.0\.1:\d+/auth/auto\?key=[0-9a-f]{64})")))
        << output;
    sign_in_ = link[0].str();
  }

  bool lane_ready() { return lane_reported_ready(port_, lane_); }

  // Loads the tiny model on the main lane the way a script would, for the checks that chat.
  void load_tiny_model() {
    using namespace std::chrono_literals;
    auto signed_in = http_get(port_, sign_in_.substr(sign_in_.find("/auth/")));
    ASSERT_TRUE(signed_in && signed_in->status == 200);
    const std::string token = nlohmann::json::parse(signed_in->body)["access_token"];
    auto switched = http_send(port_, "POST", "/api/models/switch",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                              R"({"model_name":"tiny-llama.gguf","load":true})", 10s);
    ASSERT_TRUE(switched && switched->status == 200) << (switched ? switched->body : "no answer");
    ASSERT_TRUE(wait_until([&] { return lane_ready(); }, 180s)) << node_->output();
    // One short answer measures this machine's pace; the check scripts scale their waits by it.
    const auto asked = std::chrono::steady_clock::now();
    auto answered =
        http_send(port_, "POST", "/v1/chat/completions",
                  {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                  R"({"messages":[{"role":"user","content":"Say hello."}],"max_tokens":8})", 300s);
    ASSERT_TRUE(answered && answered->status == 200) << (answered ? answered->body : "no answer");
    pace_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  }

  // Runs the named checks of tests/e2e/`script` in the browser; what each one saw, by name. A
  // check that did not run or reported an error fails the test.
  nlohmann::json run_browser_checks(const std::string& script, const std::vector<std::string>& checks) {
    using nlohmann::json;
    const json config = {{"base", "http://127.0.0.1:" + std::to_string(port_)},
                         {"signIn", sign_in_},
                         {"checks", checks},
                         {"screenshots", ui_screenshot_dir().string()},
                         {"paceMs", pace_.count()}};
    const std::filesystem::path path = kBrowserSourceDir / "tests" / "e2e" / script;
    const std::string out =
        command_output("node " + shell_quoted(path.string()) + " " + shell_quoted(config.dump()) + " 2>&1");
    const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const std::string line = last == std::string::npos ? out : out.substr(last + 1);
    json seen = json::parse(line, nullptr, false);
    EXPECT_TRUE(seen.is_object()) << out << "\n" << node_->output();
    for (const auto& name : checks) {
      EXPECT_TRUE(seen.contains(name)) << name << " did not run: " << out;
      if (seen.contains(name) && seen[name].contains("error"))
        ADD_FAILURE() << name << ": " << seen[name]["error"];
    }
    return seen.is_object() ? seen : json::object();
  }

  TempDir work_;
  // Arguments the engine gets behind its own, set before start_browser_node.
  std::vector<std::string> engine_args_;
  // How long one short answer of the loaded model took (zero until load_tiny_model).
  std::chrono::milliseconds pace_{0};
  uint16_t port_ = 0;
  uint16_t lane_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string sign_in_;
};

}  // namespace sivo::e2e
