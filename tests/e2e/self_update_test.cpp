// Self-update through the built binaries: under sivora-launcher the owner installs a signed newer
// build and the node comes back running it, proved by its trial; a signed build that cannot start
// is rolled back; unsigned and wrongly signed builds are held, and so is an older one (or one whose
// statement names no version) until the owner names it; nobody but the owner may ask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string run(const std::string& command) {
  const std::string out = command_output(command + " 2>&1; echo \"rc=$?\"");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << command << "\n" << out;
  return out;
}

std::string sha256_of(const fs::path& file) {
  const std::string out = command_output("sha256sum " + shell_quoted(file.string()));
  return out.substr(0, 64);
}

// `file`.sig: the key's statement about the file, made with openssl: "version <version>" and the
// base64 of its Ed25519 signature over the update message of the file and that version; without a
// version, the first form (the signature alone, over the message that names none).
void sign(const fs::path& file, const fs::path& key, const std::string& version) {
  const fs::path message = file.string() + ".msg";
  if (version.empty())
    std::ofstream(message) << "sivora-update-v1\n" << sha256_of(file) << "\n";
  else
    std::ofstream(message) << "sivora-update-v2\n" << sha256_of(file) << "\n" << version << "\n";
  run("openssl pkeyutl -sign -inkey " + shell_quoted(key.string()) + " -rawin -in " +
      shell_quoted(message.string()) + " -out " + shell_quoted(file.string() + ".bin"));
  if (!version.empty()) std::ofstream(file.string() + ".sig") << "version " << version << "\n";
  run("base64 -w0 " + shell_quoted(file.string() + ".bin") + " >> " + shell_quoted(file.string() + ".sig"));
  fs::remove(message);
  fs::remove(file.string() + ".bin");
  ::chmod((file.string() + ".sig").c_str(), 0600);
}

// The node's program copied to `to` without its debug information: the tests stage several
// builds, and a debug build is nearly 2 GB apiece. A plain copy when objcopy cannot strip it.
void copy_program(const fs::path& to) {
  const std::string out = command_output("objcopy --strip-debug " + shell_quoted(SIVO_BINARY) + " " +
                                         shell_quoted(to.string()) + " 2>&1; echo \"rc=$?\"");
  if (out.find("rc=0") == std::string::npos || !fs::exists(to)) fs::copy_file(SIVO_BINARY, to);
}

TEST(SelfUpdate, ASignedBuildIsInstalledProvedOrRolledBackAndAnythingElseIsHeld) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path bin = work.path() / "bin";
  const fs::path keys = work.path() / "keys";
  const fs::path staged = work.path() / "staged";
  for (const auto& folder : {bin, keys, staged}) fs::create_directories(folder);
  ::chmod(keys.c_str(), 0700);
  const fs::path program = bin / "sivora";
  copy_program(program);
  ::chmod(program.c_str(), 0755);
  run("openssl genpkey -algorithm ed25519 -out " + shell_quoted((work.path() / "release.pem").string()));
  run("openssl genpkey -algorithm ed25519 -out " + shell_quoted((work.path() / "stranger.pem").string()));
  run("openssl pkey -in " + shell_quoted((work.path() / "release.pem").string()) + " -pubout -out " +
      shell_quoted((keys / "release.pub").string()));
  ::chmod((keys / "release.pub").c_str(), 0600);

  // The newer build: the same program with bytes appended, signed by the trusted key as a version
  // above any this program has.
  const fs::path newer = staged / "sivora";
  fs::copy_file(program, newer);
  std::ofstream(newer, std::ios::app) << "\nappended by the self-update test\n";
  ::chmod(newer.c_str(), 0755);
  sign(newer, work.path() / "release.pem", "99.0.0");
  // Signed by a key nobody trusts, and not signed at all.
  const fs::path foreign = staged / "foreign";
  fs::copy_file(newer, foreign);
  sign(foreign, work.path() / "stranger.pem", "99.0.0");
  // Signed as a version below this program's, and signed in the first form, which names no version.
  const fs::path older = staged / "older";
  fs::copy_file(program, older);
  std::ofstream(older, std::ios::app) << "\nan older build, as the self-update test stages it\n";
  ::chmod(older.c_str(), 0755);
  sign(older, work.path() / "release.pem", "0.0.1");
  const fs::path unversioned = staged / "unversioned";
  fs::copy_file(newer, unversioned);
  std::ofstream(unversioned, std::ios::app) << "\nsigned without a version\n";
  sign(unversioned, work.path() / "release.pem", "");
  const fs::path unsigned_build = staged / "unsigned";
  fs::copy_file(newer, unsigned_build);
  // A signed build that cannot start, padded to the size of a build.
  const fs::path broken = staged / "broken";
  {
    std::ofstream script(broken, std::ios::binary);
    script << "#!/bin/sh\nexit 3\n";
    const std::string padding(1024 * 1024, '#');
    for (int i = 0; i < 21; ++i) script << padding << "\n";
  }
  ::chmod(broken.c_str(), 0755);
  sign(broken, work.path() / "release.pem", "99.0.1");
  // The running build again, signed in the first form: that it runs already is what holds it.
  const fs::path same = staged / "same";
  fs::copy_file(program, same);
  sign(same, work.path() / "release.pem", "");

  const uint16_t port = free_port();
  std::map<std::string, std::string> env =
      headless_node_env(data, port, free_port(),
                        {{"SIVO_SELF_UPDATE_KEYS_DIR", keys.string()}, {"SIVO_SELF_UPDATE_TRIAL_SECS", "3"}});
  const fs::path launcher = fs::path(SIVO_BINARY).parent_path() / "sivora-launcher";
  NodeProcess node(env, work.path(), {launcher.string(), program.string()});
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  // The candidate (and its signature, when it has one) staged in the updates folder beside the
  // program, under the program's name.
  const fs::path updates = bin / "updates";
  auto stage = [&](const fs::path& candidate) {
    fs::create_directories(updates);
    fs::copy_file(candidate, updates / "sivora", fs::copy_options::overwrite_existing);
    fs::remove(updates / "sivora.sig");
    if (fs::exists(candidate.string() + ".sig")) fs::copy_file(candidate.string() + ".sig", updates / "sivora.sig");
  };
  auto install = [&](const std::string& body = "") {
    return post_json_with_local_key(port, key, "/api/self_update/install", body);
  };
  auto held_with = [&](const std::string& reason) {
    auto held = install();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->status, 200) << held->body;
    EXPECT_EQ(json::parse(held->body), json({{"holding", reason}, {"ok", false}, {"restarting", false}})) << held->body;
  };
  auto running = [&] {
    auto got = http_request(port, "GET", "/api/self_update", {{"x-sivo-local-key", key}});
    return got && got->status == 200 ? json::parse(got->body) : json();
  };
  const std::string first_fingerprint = sha256_of(program).substr(0, 16);
  EXPECT_EQ(running()["fingerprint"], first_fingerprint);
  EXPECT_EQ(running()["under_launcher"], true);

  auto anonymous = http_send(port, "POST", "/api/self_update/install", {}, "");
  ASSERT_TRUE(anonymous.has_value());
  EXPECT_EQ(anonymous->status, 401);
  held_with("no_candidate");
  stage(same);
  held_with("already_running");
  for (const auto& candidate : {unsigned_build, foreign}) {
    stage(candidate);
    held_with("candidate_unsigned");
  }
  // An older build, or one whose statement names no version, is held as a downgrade, and the
  // answer says how to ask for it; naming another version does not let it in.
  struct Downgrade {
    fs::path candidate;
    std::string body;
    std::string told;
  } const downgrades[] = {
      {older, "", "the staged build is version 0.0.1, older than the running "},
      {older, R"({"allow_downgrade_to":"0.0.2"})", "(allow_downgrade_to \"0.0.1\")"},
      {older, R"({"allow_downgrade_to":")" + sha256_of(older).substr(0, 16) + R"("})", "version 0.0.1"},
      {unversioned, "", "names no version"},
      {unversioned, R"({"allow_downgrade_to":"99.0.0"})",
       "(allow_downgrade_to \"" + sha256_of(unversioned).substr(0, 16) + "\")"},
  };
  for (const Downgrade& d : downgrades) {
    SCOPED_TRACE(d.candidate.filename().string() + " " + d.body);
    stage(d.candidate);
    auto refused = install(d.body);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 200) << refused->body;
    const json answer = json::parse(refused->body);
    EXPECT_EQ(answer["holding"], "downgrade") << refused->body;
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(answer.value("error", "").find(d.told), std::string::npos) << refused->body;
  }
  auto blank = install(R"({"allow_downgrade_to":"  "})");
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->status, 400) << blank->body;
  EXPECT_EQ(sha256_of(program).substr(0, 16), first_fingerprint) << "a held build changes nothing";

  stage(newer);
  auto installed = install();
  ASSERT_TRUE(installed && installed->status == 200) << (installed ? installed->body : node.output());
  const json put = json::parse(installed->body);
  EXPECT_EQ(put["ok"], true) << put.dump();
  EXPECT_EQ(put["restarting"], true);
  EXPECT_EQ(put["installed"]["installed_sha256"], sha256_of(newer).substr(0, 16)) << put.dump();
  EXPECT_EQ(put["installed"]["proved_healthy"], false);
  ASSERT_TRUE(node.wait_for_line("[Launcher] the new build answered for its whole trial", 60s))
      << node.output();
  const json after = running();
  EXPECT_EQ(after["state"], "running");
  EXPECT_EQ(after["fingerprint"], sha256_of(newer).substr(0, 16)) << after.dump();
  EXPECT_EQ(after["receipt"]["proved_healthy"], true) << after.dump();
  EXPECT_EQ(after["receipt"]["previous_sha256"], first_fingerprint);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms(0755));

  // A build that exits at start never passes its trial: the kept build comes back.
  stage(broken);
  auto doomed = install();
  ASSERT_TRUE(doomed && doomed->status == 200) << (doomed ? doomed->body : node.output());
  EXPECT_EQ(json::parse(doomed->body)["ok"], true) << doomed->body;
  ASSERT_TRUE(node.wait_for_line("[Launcher] rolled back to the kept build", 60s)) << node.output();
  ASSERT_TRUE(wait_until([&] { return running()["fingerprint"] == sha256_of(newer).substr(0, 16); }, 30s))
      << node.output();
  EXPECT_EQ(count_of(node.output(), "[Sivo Server] Headless node running"), 3u);

  // The owner names the older build by its version: it goes in and passes its trial.
  stage(older);
  auto named = install(R"({"allow_downgrade_to":"0.0.1"})");
  ASSERT_TRUE(named && named->status == 200) << (named ? named->body : node.output());
  EXPECT_EQ(json::parse(named->body)["ok"], true) << named->body;
  ASSERT_TRUE(wait_until([&] { return running()["fingerprint"] == sha256_of(older).substr(0, 16); }, 60s))
      << node.output();
  ASSERT_TRUE(wait_until(
      [&] { return count_of(node.output(), "[Launcher] the new build answered for its whole trial") == 2u; },
      30s))
      << node.output();
}

// A signed newer build staged in the "updates" folder beside the program goes in on the node's own
// check once the owner switches self-update on, and the node comes back running it.
TEST(SelfUpdate, AStagedSignedBuildIsInstalledByTheNodesOwnCheckOnlyOnceTheOwnerSwitchesItOn) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const fs::path bin = work.path() / "bin";
  const fs::path keys = work.path() / "keys";
  for (const auto& folder : {bin, keys, bin / "updates"}) fs::create_directories(folder);
  ::chmod(keys.c_str(), 0700);
  const fs::path program = bin / "sivora";
  copy_program(program);
  ::chmod(program.c_str(), 0755);
  run("openssl genpkey -algorithm ed25519 -out " + shell_quoted((work.path() / "release.pem").string()));
  run("openssl pkey -in " + shell_quoted((work.path() / "release.pem").string()) + " -pubout -out " +
      shell_quoted((keys / "release.pub").string()));
  ::chmod((keys / "release.pub").c_str(), 0600);
  const fs::path staged = bin / "updates" / "sivora";
  fs::copy_file(program, staged);
  std::ofstream(staged, std::ios::app) << "\nstaged by the self-update test\n";
  ::chmod(staged.c_str(), 0755);
  sign(staged, work.path() / "release.pem", "99.0.0");
  std::ofstream(bin / "updates" / "sivora.commit") << "4e1f2a9c\n";

  const uint16_t port = free_port();
  const auto env = headless_node_env(data, port, free_port(),
                                     {{"SIVO_SELF_UPDATE_KEYS_DIR", keys.string()},
                                      {"SIVO_SELF_UPDATE_TRIAL_SECS", "3"},
                                      {"SIVO_SELF_UPDATE_CHECK_SECS", "1"}});
  const fs::path launcher = fs::path(SIVO_BINARY).parent_path() / "sivora-launcher";
  NodeProcess node(env, work.path(), {launcher.string(), program.string()});
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  auto running = [&] {
    auto got = http_request(port, "GET", "/api/self_update", {{"x-sivo-local-key", key}});
    return got && got->status == 200 ? json::parse(got->body) : json();
  };
  const std::string first = sha256_of(program).substr(0, 16);
  // Off until the owner says so: several checks pass and nothing is installed.
  EXPECT_FALSE(node.wait_for_line("[SelfUpdate] installed", 4s));
  EXPECT_EQ(sha256_of(program).substr(0, 16), first);
  const json offered = running();
  EXPECT_EQ(offered["enabled"], false) << offered.dump();
  EXPECT_EQ(offered["show"], "ask_to_install") << offered.dump();
  EXPECT_EQ(offered["staged"]["sha256"], sha256_of(staged).substr(0, 16)) << offered.dump();
  EXPECT_EQ(offered["running"], first);
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_update_enabled", "on"));
  // The line names the installed build's commit and where it was staged, and the build it replaced.
  ASSERT_TRUE(node.wait_for_line("[SelfUpdate] installed 4e1f2a9c (from ", 60s)) << node.output();
  EXPECT_NE(node.output().find("/updates/sivora), keeping " + first + " at "), std::string::npos)
      << node.output();
  ASSERT_TRUE(node.wait_for_line("[Launcher] the new build answered for its whole trial", 60s)) << node.output();
  // The restarted node answers its status once it is listening again.
  json after;
  ASSERT_TRUE(wait_until([&] { return (after = running()).is_object(); }, 30s)) << node.output();
  EXPECT_EQ(after["fingerprint"], sha256_of(staged).substr(0, 16)) << after.dump();
  EXPECT_EQ(after["receipt"]["proved_healthy"], true) << after.dump();
  EXPECT_EQ(after["receipt"]["previous_sha256"], first);
  // The receipt on disk names the commit the build was staged with.
  const std::string receipt_text = read_file_bytes(bin / "sivo-update-receipt.json");
  EXPECT_EQ(json::parse(receipt_text, nullptr, false)["installed_commit"], "4e1f2a9c") << receipt_text;
  // The page reports the person; the staged build is now the running one, so nothing is offered.
  auto seen = http_request(port, "GET", "/api/self_update?idle=0&visible=1", {{"x-sivo-local-key", key}});
  ASSERT_TRUE(seen && seen->status == 200);
  EXPECT_EQ(json::parse(seen->body)["show"], "nothing") << seen->body;
  EXPECT_EQ(json::parse(seen->body)["staged"], nullptr) << seen->body;
  // The staged build is now the running one: later checks leave it be.
  EXPECT_FALSE(node.wait_for_line("holding: AlreadyRunning", 3s));
  EXPECT_EQ(count_of(node.output(), "[SelfUpdate] installed"), 1u);
}

// A staged build waits while the person is active by any of the node's clocks: the page's report,
// a request for operator work, a chat turn; one who was last seen long ago holds nothing.
TEST(SelfUpdate, AStagedBuildWaitsWhileThePersonIsActiveAnywhere) {
  TempDir work;
  const fs::path drop = work.path() / "drop";
  fs::create_directories(drop);
  // Large enough to be a build, and not the running one; only the decision reads it here.
  {
    std::ofstream staged(drop / fs::path(SIVO_BINARY).filename(), std::ios::binary);
    staged << std::string(21 * 1024 * 1024, '\x7f');
  }
  ::chmod((drop / fs::path(SIVO_BINARY).filename()).c_str(), 0755);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    const char* show;
    json holding;
    const char* switch_value = "on";
  };
  const Case cases[] = {
      {"nobody seen", "", "", "", "ask_to_install", nullptr},
      {"the page's report", "GET", "/api/self_update?idle=5", "", "will_install_itself", "someone_is_here"},
      {"the page, past the idle window", "GET", "/api/self_update?idle=45", "", "ask_to_install", nullptr},
      {"the page, long ago", "GET", "/api/self_update?idle=900", "", "ask_to_install", nullptr},
      {"a hidden page", "GET", "/api/self_update?idle=0&visible=false", "", "ask_to_install", nullptr},
      // Only the exact words hide the page.
      {"visible as False", "GET", "/api/self_update?idle=5&visible=False", "", "will_install_itself", "someone_is_here"},
      {"an idle count reaching before 1970", "GET", "/api/self_update?idle=99999999999", "", "ask_to_install", nullptr},
      {"an idle count that is no number", "GET", "/api/self_update?idle=5s", "", "ask_to_install", nullptr},
      // Switched off, the build that would wait for the person is offered to them instead.
      {"the page's report, switched off", "GET", "/api/self_update?idle=5", "", "ask_to_install", nullptr, "off"},
      {"a request for operator work", "POST", "/api/operator", "{}", "will_install_itself", "someone_is_here"},
      {"a chat turn", "POST", "/api/chat", R"({"message":"hello"})", "will_install_itself", "someone_is_here"},
  };
  for (const Case& c : cases) {
    TempDir node_work;
    const fs::path data = node_work.path() / "data";
    const uint16_t port = free_port();
    // The idle window is a setting, short here: a page idle past it holds nothing.
    NodeProcess node(headless_node_env(data, port, free_port(), {{"SIVO_SELF_UPDATE_IDLE_SECS", "30"}}),
                     node_work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_update_enabled", c.switch_value));
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_update_watch_dirs", drop.string()));
    const std::string key = read_local_key(data);
    const std::vector<std::pair<std::string, std::string>> headers = {{"x-sivo-local-key", key},
                                                                      {"Content-Type", "application/json"}};
    // The request's answer does not matter (a chat turn without a lane may still be waiting on
    // it): what it left on the node's clocks does.
    if (*c.method) (void)http_send(port, c.method, c.path, headers, c.body, 5s);
    auto got = http_request(port, "GET", "/api/self_update", {{"x-sivo-local-key", key}});
    ASSERT_TRUE(got && got->status == 200) << c.name;
    const json view = json::parse(got->body);
    EXPECT_EQ(view["show"], c.show) << c.name << ": " << view.dump();
    EXPECT_EQ(view["holding"], c.holding) << c.name << ": " << view.dump();
    EXPECT_EQ(view["staged"]["size_bytes"], 21 * 1024 * 1024) << c.name << ": " << view.dump();
    EXPECT_EQ(view["enabled"], std::string(c.switch_value) == "on") << c.name << ": " << view.dump();
  }
}

// Without a build that could go in, the page is shown nothing: no staged build at all gives the
// short answer (with the switch as the owner set it), and one too small to be a build the full
// answer with nothing staged.
TEST(SelfUpdate, ThePageIsShownNothingWithoutABuildThatCouldGoIn) {
  struct Case {
    const char* name;
    const char* switch_value;
    size_t staged_bytes;  // 0: nothing staged
    bool full_form;
  };
  const Case cases[] = {
      {"nothing staged, switched off", "off", 0, false},
      {"nothing staged, switched on", "on", 0, false},
      {"a ten-megabyte file", "on", 10 * 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    TempDir work;
    const fs::path drop = work.path() / "drop";
    fs::create_directories(drop);
    if (c.staged_bytes) {
      const fs::path staged = drop / fs::path(SIVO_BINARY).filename();
      std::ofstream(staged, std::ios::binary) << std::string(c.staged_bytes, '\x7f');
      ::chmod(staged.c_str(), 0755);
    }
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    NodeProcess node(headless_node_env(data, port, free_port()), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_update_enabled", c.switch_value));
    ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "self_update_watch_dirs", drop.string()));
    auto got = http_request(port, "GET", "/api/self_update?idle=5", {{"x-sivo-local-key", read_local_key(data)}});
    ASSERT_TRUE(got && got->status == 200) << c.name;
    const json view = json::parse(got->body);
    EXPECT_EQ(view["ok"], true) << c.name << ": " << view.dump();
    EXPECT_EQ(view["show"], "nothing") << c.name << ": " << view.dump();
    EXPECT_EQ(view["version"], "1.3.6") << c.name << ": " << view.dump();
    EXPECT_EQ(view["enabled"], std::string(c.switch_value) == "on") << c.name << ": " << view.dump();
    EXPECT_EQ(view.contains("staged"), c.full_form) << c.name << ": " << view.dump();
    EXPECT_EQ(view.contains("holding"), c.full_form) << c.name << ": " << view.dump();
    if (!c.full_form) continue;
    EXPECT_EQ(view["staged"], nullptr) << c.name << ": " << view.dump();
    EXPECT_EQ(view["holding"], nullptr) << c.name << ": " << view.dump();
    EXPECT_EQ(view["running"].get<std::string>().size(), 16u) << c.name << ": " << view.dump();
  }
}

}  // namespace
}  // namespace sivo::e2e
