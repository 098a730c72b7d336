// The folder server every browser probe holds its page to, asked directly with node: only its own
// Host, never a dot-file, never anything outside the folder, and never another origin when the
// browser uses it as its proxy.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "core/usable_cores.h"
#include "operator/verify/browser_probe.h"

namespace sivo::operator_::verify {
namespace {

constexpr const char* kAsker = R"(import http from 'node:http';
import { serveFolder } from './probe_common.mjs';
const { server, origin } = await serveFolder(process.argv[2]);
const own = origin.slice('http://'.length);
const ask = (path, host) => new Promise((resolve) => {
  const req = http.request({ host: '127.0.0.1', port: new URL(origin).port, path, headers: { Host: host ?? own } },
                           (res) => { res.resume(); resolve(res.statusCode); });
  req.on('error', () => resolve(-1));
  req.end();
});
const out = {
  page: await ask('/index.html'), folder_index: await ask('/sub/'), other_host: await ask('/index.html', 'evil.example'),
  other_name: await ask('/index.html', own.replace('127.0.0.1', 'localhost')), dotfile: await ask('/.env'),
  dot_folder: await ask('/.git/config'), parent: await ask('/../secret.txt'), encoded_parent: await ask('/%2e%2e/secret.txt'),
  symlink_out: await ask('/link.txt'), other_origin: await ask('http://127.0.0.1:9/x'), own_absolute: await ask(origin + '/index.html'),
};
server.close();
console.log(JSON.stringify(out));
)";

TEST(ProbeServer, ServesOnlyItsFolderToItsOwnHost) {
  sivo::testing::TempDir data, outside;
  const auto secret = outside.write("secret.txt", "secret");
  sivo::testing::TempDir site;
  site.write("index.html", "<p>x</p>");
  site.write("sub/index.html", "<p>sub</p>");
  site.write(".env", "KEY=1");
  site.write(".git/config", "[core]");
  std::filesystem::create_symlink(secret, site.path() / "link.txt");
  auto config = browser_probe_config(ProcessEnv::instance(), data.path(), built_modules_dir());
  ASSERT_TRUE(config.has_value());
  BrowserProbes probes(*config);
  auto staged = probes.stage("asker.mjs", kAsker);
  ASSERT_TRUE(staged.has_value()) << staged.error().message;
  ProcessSpec spec;
  spec.program = config->node;
  spec.args = {staged->script.string(), site.path().string()};
  spec.allow_listed_env = true;
  spec.time_limit = std::chrono::seconds(30);
  const auto ran = run_process(spec);
  ASSERT_TRUE(ran.has_value());
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  const auto got = nlohmann::json::parse(ran->out);
  const std::pair<const char*, int> expected[] = {
      {"page", 200},        {"folder_index", 200}, {"other_host", 421},   {"other_name", 421},
      {"dotfile", 404},     {"dot_folder", 404},   {"parent", 404},       {"encoded_parent", 404},
      {"symlink_out", 404}, {"other_origin", 403}, {"own_absolute", 200},
  };
  for (const auto& [name, status] : expected) EXPECT_EQ(got.value(name, 0), status) << name;
  std::error_code ec;
  std::filesystem::remove_all(staged->folder, ec);
}

TEST(BrowserProbes, StagesScriptsReadOnlyInAPrivateFolder) {
  sivo::testing::TempDir data;
  auto config = browser_probe_config(ProcessEnv::instance(), data.path(), built_modules_dir());
  ASSERT_TRUE(config.has_value());
  BrowserProbes probes(*config);
  auto staged = probes.stage("probe.mjs", "console.log(1)");
  ASSERT_TRUE(staged.has_value());
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(staged->folder).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(std::filesystem::status(staged->script).permissions() & perms::all, perms::owner_read);
  EXPECT_EQ(std::filesystem::status(staged->folder / "probe_common.mjs").permissions() & perms::all,
            perms::owner_read);
  EXPECT_TRUE(staged->folder.string().starts_with((data.path() / "tmp").string()));
  std::error_code ec;
  std::filesystem::remove_all(staged->folder, ec);
}

TEST(BrowserProbeConfig, ReadsTheBrowserAndItsLimitsFromTheEnvironment) {
  sivo::testing::TempDir data;
  // The cores this process may use (its affinity and quota), as the code counts them: under
  // taskset they are fewer than the machine's.
  const auto cores = usable_cores();
  const size_t per_cores = std::max<size_t>(1, cores / 2);
  const struct {
    std::map<std::string, std::string> vars;
    std::string chromium;
    size_t concurrency;
    int64_t settle_ms;
  } cases[] = {
      {{}, "/usr/bin/chromium", std::min<size_t>(2, per_cores), 4000},
      {{{"SIVO_CHROMIUM_PATH", " /opt/c/chrome "}, {"SIVO_RENDER_PROBE_SETTLE_MS", "250"}},
       "/opt/c/chrome",
       std::min<size_t>(2, per_cores),
       250},
      {{{"SIVO_CHROMIUM_PROBE_CONCURRENCY", "0"}, {"SIVO_RENDER_PROBE_SETTLE_MS", "999999"}},
       "/usr/bin/chromium",
       std::min<size_t>(2, per_cores),
       60000},
      {{{"SIVO_CHROMIUM_PROBE_CONCURRENCY", "64"}, {"SIVO_CHROMIUM_PATH", "  "}},
       "/usr/bin/chromium",
       per_cores,
       4000},
      {{{"SIVO_CHROMIUM_PROBE_CONCURRENCY", "1"}}, "/usr/bin/chromium", 1, 4000},
  };
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    const auto config = browser_probe_config(env, data.path(), "/m");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->chromium, c.chromium);
    EXPECT_EQ(config->concurrency, c.concurrency);
    EXPECT_EQ(config->render_settle.count(), c.settle_ms);
    EXPECT_EQ(config->modules_dir, "/m");
  }
}

// The waits before the gameplay and behaviour checks play a loaded page, the length of the
// gameplay and behaviour checks' play windows, the behaviour check's wait after each click, the
// walkthrough's waits after the load and after each activation, the page check's waits and the
// browser inspection's wait after the load: the defaults, values in range, past the ends and a
// word; each reaches the probe's script through its environment.
TEST(BrowserProbeConfig, TheGameAndBehaviorSettlesReachTheProbeScripts) {
  sivo::testing::TempDir data;
  const struct {
    std::map<std::string, std::string> vars;
    int64_t gameplay_ms, behavior_ms;
    int play_percent;
    int64_t fresh_ms = 1400;  // the behaviour check's settle on a fresh page
    int64_t walk_settle_ms = 900, walk_click_ms = 700;
    int page_quality_percent = 100;
    int64_t behavior_click_ms = 650;
    int behavior_play_percent = 100;
    int64_t inspect_settle_ms = 1500;
  } cases[] = {
      {{}, 2500, 2200, 100},
      {{{"SIVO_GAMEPLAY_PROBE_SETTLE_MS", "300"},
        {"SIVO_BEHAVIOR_PROBE_SETTLE_MS", "0"},
        {"SIVO_GAMEPLAY_PROBE_PLAY_PERCENT", "50"},
        {"SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS", "300"},
        {"SIVO_WALKTHROUGH_SETTLE_MS", "150"},
        {"SIVO_WALKTHROUGH_CLICK_MS", "0"},
        {"SIVO_PAGE_QUALITY_WAIT_PERCENT", "50"},
        {"SIVO_BEHAVIOR_PROBE_CLICK_MS", "250"},
        {"SIVO_BEHAVIOR_PROBE_PLAY_PERCENT", "30"},
        {"SIVO_INSPECT_PROBE_SETTLE_MS", "300"}},
       300,
       0,
       50,
       300,
       150,
       0,
       50,
       250,
       30,
       300},
      {{{"SIVO_GAMEPLAY_PROBE_SETTLE_MS", "999999"},
        {"SIVO_BEHAVIOR_PROBE_SETTLE_MS", "soon"},
        {"SIVO_GAMEPLAY_PROBE_PLAY_PERCENT", "3"},
        {"SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS", "999999"},
        {"SIVO_WALKTHROUGH_SETTLE_MS", "999999"},
        {"SIVO_WALKTHROUGH_CLICK_MS", "later"},
        {"SIVO_PAGE_QUALITY_WAIT_PERCENT", "3"},
        {"SIVO_BEHAVIOR_PROBE_CLICK_MS", "999999"},
        {"SIVO_BEHAVIOR_PROBE_PLAY_PERCENT", "3"},
        {"SIVO_INSPECT_PROBE_SETTLE_MS", "999999"}},
       60000,
       2200,
       10,
       60000,
       60000,
       700,
       10,
       60000,
       10,
       60000},
      {{{"SIVO_GAMEPLAY_PROBE_PLAY_PERCENT", "250"},
        {"SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS", "-5"},
        {"SIVO_WALKTHROUGH_CLICK_MS", "-5"},
        {"SIVO_PAGE_QUALITY_WAIT_PERCENT", "250"},
        {"SIVO_BEHAVIOR_PROBE_CLICK_MS", "a while"},
        {"SIVO_BEHAVIOR_PROBE_PLAY_PERCENT", "250"},
        {"SIVO_INSPECT_PROBE_SETTLE_MS", "-5"}},
       2500,
       2200,
       100,
       0,
       900,
       0,
       100,
       650,
       100,
       0},
  };
  for (const auto& c : cases) {
    MapEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    const auto config = browser_probe_config(env, data.path(), "/m");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->gameplay_settle.count(), c.gameplay_ms);
    EXPECT_EQ(config->behavior_settle.count(), c.behavior_ms);
    const auto child = BrowserProbes(*config).child_environment(data.path());
    EXPECT_EQ(child.at("SIVO_PROBE_GAMEPLAY_SETTLE_MS"), std::to_string(c.gameplay_ms));
    EXPECT_EQ(child.at("SIVO_PROBE_BEHAVIOR_SETTLE_MS"), std::to_string(c.behavior_ms));
    EXPECT_EQ(config->gameplay_play_percent, c.play_percent);
    EXPECT_EQ(child.at("SIVO_PROBE_GAMEPLAY_PLAY_PERCENT"), std::to_string(c.play_percent));
    EXPECT_EQ(config->behavior_fresh_settle.count(), c.fresh_ms);
    EXPECT_EQ(child.at("SIVO_PROBE_BEHAVIOR_FRESH_SETTLE_MS"), std::to_string(c.fresh_ms));
    EXPECT_EQ(config->walkthrough_settle.count(), c.walk_settle_ms);
    EXPECT_EQ(child.at("SIVO_PROBE_WALKTHROUGH_SETTLE_MS"), std::to_string(c.walk_settle_ms));
    EXPECT_EQ(config->walkthrough_click.count(), c.walk_click_ms);
    EXPECT_EQ(child.at("SIVO_PROBE_WALKTHROUGH_CLICK_MS"), std::to_string(c.walk_click_ms));
    EXPECT_EQ(config->page_quality_wait_percent, c.page_quality_percent);
    EXPECT_EQ(child.at("SIVO_PROBE_PAGE_QUALITY_WAIT_PERCENT"), std::to_string(c.page_quality_percent));
    EXPECT_EQ(config->behavior_click.count(), c.behavior_click_ms);
    EXPECT_EQ(child.at("SIVO_PROBE_BEHAVIOR_CLICK_MS"), std::to_string(c.behavior_click_ms));
    EXPECT_EQ(config->behavior_play_percent, c.behavior_play_percent);
    EXPECT_EQ(child.at("SIVO_PROBE_BEHAVIOR_PLAY_PERCENT"), std::to_string(c.behavior_play_percent));
    EXPECT_EQ(config->inspect_settle.count(), c.inspect_settle_ms);
    EXPECT_EQ(child.at("SIVO_PROBE_INSPECT_SETTLE_MS"), std::to_string(c.inspect_settle_ms));
  }
}

}  // namespace
}  // namespace sivo::operator_::verify
