// A page's design decided before the first turn, through the built binary: a request for a cafe's
// site reads as "food and drink", and the model's first request already carries the palette, the
// section order for a cafe and the photographs paragraph. The node asks the image search the
// owner's setting names (a stand-in on this machine, reached through the one outbound fetcher as
// the only loopback origin it lets through) for the cafe's photographs, with its own User-Agent;
// a result whose download fails leaves the page with the "none could be sourced" advice, and one
// found over HTTPS (a stand-in with a test CA the node is told to trust) is saved beside the page.
// A tool page gets the palette and type alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kDesignModel = "scripted-operator.gguf";

// The cafe's site built through the node with the scripted model: the page written, then claimed
// done. `extra` joins the node's environment (the image search's address and what it trusts).
struct CafeSite {
  std::unique_ptr<NodeProcess> node;
  std::vector<json> turns;
  bool ended = false;
  json done;

  CafeSite(const fs::path& work, const std::map<std::string, std::string>& extra) {
    const std::string page =
        "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Bean "
        "There</title>\n"
        "<style>body { font-family: sans-serif; margin: 0 auto; max-width: 40rem; padding: 1rem; color: "
        "#111; "
        "background: #fff; }</style>\n</head>\n<body>\n<h1>Bean There cafe</h1>\n"
        "<p>Espresso, filter coffee and cardamom buns, every day from eight.</p>\n</body>\n</html>\n";
    // A site read as more than a small page: the model builds it (a small plain page would be
    // written from the website template before any turn).
    const json read = {{"makes", "web_page"},      {"interactive", false},
                       {"changes_files", true},    {"needs_tools", true},
                       {"how_much", "feature"},    {"answerable_from_the_message_alone", false},
                       {"say", "I made the page."}};
    ScriptedOperatorLane lane(kDesignModel,
                              {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                   "w", "write_file", {{"path", "index.html"}, {"content", page}})}),
                               ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                   "d", "task_complete", {{"summary", "Made the cafe site."}})})},
                              read);
    const uint16_t port = free_port();
    auto env = operator_node_env(work / "data", port, lane.port());
    env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    for (const auto& [key, value] : extra) env[key] = value;
    node = std::make_unique<NodeProcess>(env, work);
    if (!node->wait_for_line("[Sivo Server] Headless node running", 30s)) return;
    const auto tokens = sign_in_owner_and_guest(port, node->output());
    const OperatorNode n{port};
    const auto queued = n.call(
        "POST", "/api/operator", tokens.owner,
        json{{"task", "make a website index.html for the Bean There cafe"}, {"model", kDesignModel}}.dump());
    if (queued.first != 200) return;
    std::tie(ended, done) = n.wait_job_end(queued.second, tokens.owner, 300s);
    turns = lane.completions();
  }
};

TEST(OperatorRoad, APageRequestGetsItsSiteDesignAndAPhotographSearchBeforeTheFirstTurn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  std::mutex mutex;
  std::vector<sivo::testing::StubRequest> searched;
  uint16_t search_port = 0;
  sivo::testing::StubHttpServer search([&](const sivo::testing::StubRequest& req,
                                           sivo::testing::StubConnection& conn) {
    {
      std::lock_guard lock(mutex);
      searched.push_back(req);
    }
    // One result, on an https address this plain stand-in cannot serve: its download fails.
    const json results = {
        {"results", json::array({{{"url", "https://127.0.0.1:" + std::to_string(search_port) + "/cafe.jpg"},
                                  {"creator", "Ana"}}})}};
    conn.send_response(200, "application/json", results.dump());
  });
  search_port = search.port();

  TempDir work;
  const CafeSite site(work.path(), {{"SIVO_OPENVERSE_URL",
                                     "http://127.0.0.1:" + std::to_string(search_port) + "/v1/images/"}});
  NodeProcess& node = *site.node;
  ASSERT_TRUE(site.ended) << site.done.dump() << node.output();

  // The first turn's system text carries the design decided for a cafe.
  const std::vector<json>& turns = site.turns;
  ASSERT_FALSE(turns.empty()) << node.output();
  const std::string system = turns[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("SITE DESIGN - already decided for you, before you write a line."), std::string::npos)
      << system;
  EXPECT_NE(system.find("subject: food and drink | palette: "), std::string::npos) << system;
  EXPECT_NE(system.find("SECTION ORDER for a restaurant or cafe"), std::string::npos) << system;
  EXPECT_NE(system.find("PHOTOGRAPHS: none could be sourced for this build."), std::string::npos) << system;
  EXPECT_TRUE(node.wait_for_line("[agent_kernel] site design injected (", 1s)) << node.output();

  // The search was asked for the cafe's photographs, licence-filtered first, as the node.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(searched.empty()) << node.output();
  EXPECT_EQ(searched[0].target.rfind("/v1/images/?q=cafe%20interior%20tables&page_size=5&page=", 0), 0u)
      << searched[0].target;
  EXPECT_NE(searched[0].target.find("&mature=false&license=cc0%2Cpdm%2Cby"), std::string::npos)
      << searched[0].target;
  EXPECT_EQ(searched[0].header("user-agent"), "Sivora/1.3 (site image sourcing)");
  const auto searches = std::ranges::count_if(
      searched, [](const sivo::testing::StubRequest& r) { return r.target.starts_with("/v1/images/"); });
  EXPECT_EQ(searches, 3) << "one search a query: each found a result, none downloadable";
  EXPECT_TRUE(
      node.wait_for_line("[site_design] no image for \"cafe interior tables\": nothing downloadable", 1s))
      << node.output();
}

// The photographs of a site come over HTTPS: the image search is a stand-in on this machine that
// serves TLS with a certificate of a CA made for the test, which the node trusts through the
// owner's setting. Its result is downloaded into the page's images folder and the first turn is
// told to use the file, with its alt text and credit; the request carries the node's User-Agent.
TEST(OperatorRoad, APhotographFoundOverHttpsIsDownloadedBesideThePageAndNamedInTheFirstTurn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path certs = work.path() / "certs";
  fs::create_directories(certs);
  // Debian's own Python, which holds the mail sink's certificate maker (python3-aiosmtpd).
  const std::string scripts = std::string(SIVO_SOURCE_DIR) + "/tests/e2e/";
  ASSERT_EQ(std::system(("/usr/bin/python3 -W ignore '" + scripts + "smtp_tls_sink.py' certs '" +
                         certs.string() + "'")
                            .c_str()),
            0);
  const fs::path port_file = work.path() / "search.port";
  const fs::path log_file = work.path() / "search.jsonl";
  const std::string pid =
      command_output("/usr/bin/python3 '" + scripts + "https_image_sink.py' '" + certs.string() + "' '" +
                     port_file.string() + "' '" + log_file.string() + "' > '" +
                     (work.path() / "sink.log").string() + "' 2>&1 & echo $!");
  ASSERT_FALSE(pid.empty());
  struct SinkStop {
    std::string pid;
    ~SinkStop() { (void)std::system(("kill " + pid + " 2>/dev/null").c_str()); }
  } stop{std::to_string(std::stoll(pid))};
  ASSERT_TRUE(wait_until([&] { return fs::exists(port_file); }, 10s))
      << read_file_bytes(work.path() / "sink.log");
  const std::string search_port = read_file_bytes(port_file);

  const CafeSite site(work.path(),
                      {{"SIVO_OPENVERSE_URL", "https://127.0.0.1:" + search_port + "/v1/images/"},
                       {"SIVO_HTTP_CA_FILE", (certs / "ca.pem").string()}});
  NodeProcess& node = *site.node;
  ASSERT_TRUE(site.ended) << site.done.dump() << node.output();

  const std::vector<json>& turns = site.turns;
  ASSERT_FALSE(turns.empty()) << node.output();
  const std::string system = turns[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("real image file(s) have ALREADY been downloaded into this folder."),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("<img src=\"images/cafe-interior-tables.jpg\" alt=\"Cafe interior tables\">"),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("photograph by Ana via openverse (CC BY)"), std::string::npos) << system;
  EXPECT_TRUE(node.wait_for_line("[site_design] image images/cafe-interior-tables.jpg (20000 bytes)", 1s))
      << node.output();
  // The file is on disk beside the page the run builds.
  std::vector<fs::path> photos;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work.path() / "data", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() == "cafe-interior-tables.jpg") photos.push_back(it->path());
  ASSERT_EQ(photos.size(), 1u) << node.output();
  EXPECT_EQ(fs::file_size(photos[0]), 20000u);
  EXPECT_EQ(photos[0].parent_path().filename(), "images");
  const std::string log = read_file_bytes(log_file);
  EXPECT_NE(log.find("\"path\": \"/photo.jpg\", \"agent\": \"Sivora/1.3 (site image sourcing)\""),
            std::string::npos)
      << log;
}

// A page that is a tool, not a site (a calculator), gets the palette and type in its first
// request, without a section order, and no photograph is looked for: the search is never asked.
TEST(OperatorRoad, AToolPageGetsThePaletteWithoutASectionOrderOrAPhotographSearch) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  std::mutex mutex;
  std::vector<sivo::testing::StubRequest> searched;
  sivo::testing::StubHttpServer search(
      [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
        {
          std::lock_guard lock(mutex);
          searched.push_back(req);
        }
        conn.send_response(200, "application/json", json{{"results", json::array()}}.dump());
      });
  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Adder</title>\n"
      "</head>\n<body>\n<h1>Adder</h1>\n<p>Two plus two is four.</p>\n</body>\n</html>\n";
  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  ScriptedOperatorLane lane(kDesignModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "w", "write_file", {{"path", "calc.html"}, {"content", page}})}),
                             ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "d", "task_complete", {{"summary", "Made the calculator."}})})},
                            read);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OPENVERSE_URL"] = "http://127.0.0.1:" + std::to_string(search.port()) + "/v1/images/";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "make a calculator calc.html that adds two numbers"}, {"model", kDesignModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  ASSERT_TRUE(ended) << done.dump() << node.output();

  const std::vector<json> turns = lane.completions();
  ASSERT_FALSE(turns.empty()) << node.output();
  const std::string system = turns[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("SITE DESIGN - already decided for you, before you write a line."), std::string::npos)
      << system;
  EXPECT_NE(system.find("subject: other | palette: "), std::string::npos) << system;
  EXPECT_NE(system.find("  --accent: "), std::string::npos) << system;
  EXPECT_NE(system.find("  --body-font: "), std::string::npos) << system;
  EXPECT_EQ(system.find("SECTION ORDER"), std::string::npos) << system;
  EXPECT_EQ(system.find("have ALREADY been downloaded"), std::string::npos) << system;
  EXPECT_NE(system.find("PHOTOGRAPHS: none could be sourced for this build."), std::string::npos) << system;
  EXPECT_TRUE(node.wait_for_line("(site_shaped=false)", 1s)) << node.output();
  EXPECT_TRUE(node.wait_for_line("[agent_kernel] site design injected (", 1s)) << node.output();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(searched.empty()) << "a tool page looks for no photograph";
  ASSERT_EQ(done["files_changed"].size(), 1u) << done.dump();
  EXPECT_FALSE(fs::exists(fs::path(done["files_changed"][0].get<std::string>()).parent_path() / "images"));
}

}  // namespace
}  // namespace sivo::e2e
