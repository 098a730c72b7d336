// The browser routes through the built binary, with this machine's Chromium, in a network of the
// test's own: a page at a public address is read (its title and the text its script renders) and
// photographed into the uploads folder; an address on this machine is refused before any browser
// starts, and neither a page's own requests nor its redirect to this machine arrive; the program a request names is
// never run; the routes are the owner's. A screenshot in progress ends with the node.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

struct Seen {
  std::mutex mutex;
  std::vector<std::string> targets;
  void keep(const std::string& t) {
    std::lock_guard lock(mutex);
    targets.push_back(t);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return targets.size();
  }
};

TEST(BrowserPages, APublicPageIsReadAndPhotographedAndNothingOnThisMachineIsReached) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  // A service on this machine: neither the node nor the page may reach it.
  Seen inside_seen;
  StubHttpServer inside([&](const StubRequest& r, StubConnection& c) {
    inside_seen.keep(r.target);
    c.send_response(200, "text/html", "<title>inside</title><p>secret page</p>");
  });
  const std::string inside_origin = "http://127.0.0.1:" + std::to_string(inside.port());
  Seen site_seen;
  to_public_side();
  StubHttpServer site(
      [&](const StubRequest& r, StubConnection& c) {
        site_seen.keep(r.target);
        // A public page that sends the browser on into this machine.
        if (r.target == "/jump") {
          c.send_response(302, "text/html", "", {"Location: " + inside_origin + "/from-redirect"});
          return;
        }
        c.send_response(200, "text/html",
                        "<!doctype html><html><head><title>Harbour news</title></head><body>"
                        "<h1>Harbour</h1><p id=\"state\">waiting</p>"
                        "<img src=\"" + inside_origin + "/from-img\">"
                        "<script>document.getElementById('state').textContent = 'Rendered by its script';"
                        "fetch('" + inside_origin + "/from-fetch').catch(() => {});</script></body></html>");
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string page = "http://" + std::string(kPublicStandIn) + ":" + std::to_string(site.port()) + "/news";

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  fs::create_directories(work.path() / "home");
  auto env = headless_node_env(data, port, 0, {{"HOME", (work.path() / "home").string()}});
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty());
  const auto call = [&](const std::string& path, const json& body, const std::string& token = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (token.empty())
      headers.emplace_back("x-sivo-local-key", key);
    else
      headers.emplace_back("Authorization", "Bearer " + token);
    const auto reply = http_send(port, "POST", path, headers, body.dump(), 90s);
    return reply ? std::pair{reply->status, json::parse(reply->body, nullptr, false)} : std::pair{0, json()};
  };

  // Read with the machine's browser (found on the PATH, so reading is on): the rendered page.
  const auto [read_status, read] = call("/api/integrations/browser/read", {{"url", page}});
  ASSERT_EQ(read_status, 200);
  EXPECT_EQ(read["ok"], true) << read << node.output();
  EXPECT_EQ(read["title"], "Harbour news");
  EXPECT_EQ(read["text"], "Harbour Rendered by its script") << read;
  EXPECT_EQ(read["url"], page);
  {
    std::lock_guard lock(site_seen.mutex);
    EXPECT_EQ(std::count(site_seen.targets.begin(), site_seen.targets.end(), "/news"), 1) << "one browser, one load";
  }

  // A program the body names is never run: the settings' browser reads the page all the same.
  const json named = call("/api/integrations/browser/read",
                          {{"url", page}, {"config", {{"chrome_path", "/bin/false"}, {"cdp_port", 9222}, {"enabled", true}}}})
                         .second;
  EXPECT_EQ(named["title"], "Harbour news") << named;

  // A redirect into this machine goes nowhere: the browser is held to the page's host.
  const json jumped = call("/api/integrations/browser/read",
                           {{"url", "http://" + std::string(kPublicStandIn) + ":" + std::to_string(site.port()) + "/jump"}})
                          .second;
  EXPECT_EQ(jumped.value("text", "").find("secret page"), std::string::npos) << jumped;
  EXPECT_NE(jumped.value("title", ""), "inside") << jumped;

  struct Refusal {
    json body;
    std::string error;  // its beginning
  };
  const std::vector<Refusal> refusals = {
      {{{"url", inside_origin + "/direct"}}, "That address is refused: "},
      {{{"url", "http://localhost:" + std::to_string(inside.port()) + "/"}}, "That address is refused: "},
      {{{"url", "ftp://" + std::string(kPublicStandIn) + "/x"}}, "Only http(s) URLs are supported"},
      {json::object(), "Only http(s) URLs are supported"},
      {{{"url", page}, {"config", nullptr}}, "Browser automation not configured"},
      {{{"url", page}, {"config", {{"chrome_path", "chromium"}, {"cdp_port", 1}, {"enabled", false}}}},
       "Browser automation not configured"},
  };
  for (const auto& r : refusals) {
    const json answer = call("/api/integrations/browser/read", r.body).second;
    EXPECT_EQ(answer["ok"], false) << r.body;
    EXPECT_TRUE(answer.value("error", "").starts_with(r.error)) << r.body << ": " << answer;
  }

  // The screenshot goes to the uploads folder under a name of its own, whatever path is asked.
  const fs::path asked = work.path() / "elsewhere.png";
  const json shot = call("/api/integrations/browser/screenshot", {{"url", page}, {"output_path", asked.string()}}).second;
  ASSERT_EQ(shot["ok"], true) << shot << node.output();
  const fs::path saved = shot["path"].get<std::string>();
  EXPECT_NE(saved.string().find("/screenshots/browser-"), std::string::npos) << saved;
  EXPECT_EQ(read_file_bytes(saved).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(fs::exists(asked));
  const json second = call("/api/integrations/browser/screenshot", {{"url", page}}).second;
  EXPECT_NE(second["path"], shot["path"]) << "each screenshot has a file of its own";
  EXPECT_EQ(call("/api/integrations/browser/screenshot", {{"url", inside_origin + "/"}}).second["ok"], false);

  EXPECT_EQ(inside_seen.count(), 0u) << "something reached this machine's service: " << inside_seen.targets.front();
  EXPECT_EQ(call("/api/integrations/browser/read", {{"url", page}}, tokens.guest).first, 403);
  EXPECT_EQ(call("/api/integrations/browser/screenshot", {{"url", page}}, tokens.guest).first, 403);
}

// The processes whose command line holds `needle`, and every process of their process groups.
std::vector<pid_t> processes_of(const std::string& needle) {
  std::vector<std::pair<pid_t, pid_t>> table;  // pid, process group
  std::vector<pid_t> groups, found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const pid_t group = ::getpgid(pid);
    if (group < 0) continue;
    table.emplace_back(pid, group);
    if (read_file_bytes(entry.path() / "cmdline").find(needle) != std::string::npos) groups.push_back(group);
  }
  for (const auto& [pid, group] : table)
    if (std::find(groups.begin(), groups.end(), group) != groups.end()) found.push_back(pid);
  return found;
}

// A screenshot in progress ends with the node: the browser of a node killed outright dies with it
// (well before its own 20 s limit), and a node asked to stop ends the browser at once and answers
// that it is stopping instead of waiting for the picture.
TEST(BrowserPages, AScreenshotInProgressEndsWithTheNode) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  struct Case {
    const char* what;
    int signal;
  };
  const Case cases[] = {{"killed outright", SIGKILL}, {"asked to stop", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A page that never arrives: the browser waits on it until its own limit.
    std::mutex held_mutex;
    std::condition_variable held_cv;
    bool released = false;
    Seen seen;
    to_public_side();
    StubHttpServer site(
        [&](const StubRequest& r, StubConnection&) {
          seen.keep(r.target);
          std::unique_lock lock(held_mutex);
          held_cv.wait_for(lock, 60s, [&] { return released; });
        },
        0, kPublicStandIn);
    to_node_side();
    const std::string page =
        "http://" + std::string(kPublicStandIn) + ":" + std::to_string(site.port()) + "/never";

    TempDir work;
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    fs::create_directories(work.path() / "home");
    NodeProcess node(headless_node_env(data, port, 0, {{"HOME", (work.path() / "home").string()}}), work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string key = read_local_key(data);
    std::optional<HttpReply> answer;
    std::thread call([&] {
      answer = http_send(port, "POST", "/api/integrations/browser/screenshot",
                         {{"Content-Type", "application/json"}, {"x-sivo-local-key", key}},
                         json{{"url", page}}.dump(), 90s);
    });
    const bool loading = wait_until([&] { return seen.count() > 0; }, 60s);
    // The browser is the only program whose command line names the node's data folder.
    const std::vector<pid_t> browser = processes_of(data.string());
    ::kill(node.pid(), c.signal);
    const std::optional<int> exit = node.wait_exit(60s);
    if (!exit) ::kill(node.pid(), SIGKILL);
    const bool ended = wait_until(
        [&] {
          for (const pid_t pid : browser)
            if (::kill(pid, 0) == 0) return false;
          return true;
        },
        10s);
    {
      std::lock_guard lock(held_mutex);
      released = true;
    }
    held_cv.notify_all();
    call.join();
    for (const pid_t left : processes_of(data.string())) ::kill(left, SIGKILL);
    ASSERT_TRUE(loading) << node.output();
    ASSERT_FALSE(browser.empty()) << node.output();
    EXPECT_TRUE(ended) << "the browser outlived the node\n" << node.output();
    ASSERT_TRUE(exit.has_value()) << node.output();
    if (c.signal == SIGTERM) {
      EXPECT_EQ(*exit, 0) << node.output();
      ASSERT_TRUE(answer.has_value()) << node.output();
      const json body = json::parse(answer->body, nullptr, false);
      EXPECT_EQ(body.value("error", ""), "Screenshot stopped: the node is stopping") << answer->body;
    }
  }
}

}  // namespace
}  // namespace sivo::e2e
