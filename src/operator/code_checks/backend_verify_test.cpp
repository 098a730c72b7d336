#include "operator/code_checks/backend_verify.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>

#include "core/env.h"
#include "core/json.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/testing/installed.h"
#include "core/testing/source_paths.h"
#include "core/testing/temp_dir.h"
#include "core/text.h"
#include "operator/code_checks/tool_checks.h"
#include "operator/testing/put_file.h"
#include "operator/verify/browser_probe.h"
#include "sandbox/sandbox.h"

namespace sivo::operator_::code_checks {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BackendVerify, TheReportIsReadFromTheLastLine) {
  struct Case {
    const char* output;
    const char* detail;
    bool ok;
    bool exercised;
  };
  const Case cases[] = {
      {"npm notice\n{\"ok\": true, \"detail\": \"backend boots + answers: GET / -> HTTP 200\"}\n",
       "backend boots + answers: GET / -> HTTP 200", true, true},
      {"{\"ok\": false, \"detail\": \"server crashed on startup: x\"}", "server crashed on startup: x", false,
       true},
      {"{\"ok\": true, \"detail\": \"no Node entry file -> not a backend; skipped run-check\"}",
       "no Node entry file -> not a backend; skipped run-check", true, false},
      {"{\"detail\": \"entry has no server; skipped run-check\"}", "entry has no server; skipped run-check",
       true, false},
      {"{\"detail\": \"odd\"}", "backend verifier report missing the ok verdict: odd", false, true},
      {"{\"ok\": false}", "the backend failed to run", false, true},
      {"Traceback (most recent call last)",
       "backend verifier produced an unreadable report (not JSON): Traceback "
       "(most recent call last)",
       false, true},
      {"", "backend verifier produced an unreadable report (not JSON): ", false, true},
  };
  for (const auto& c : cases) {
    const BackendVerdict verdict = read_backend_report(c.output);
    EXPECT_EQ(verdict.detail, c.detail) << c.output;
    EXPECT_EQ(verdict.ok, c.ok) << c.output;
    EXPECT_EQ(verdict.exercised, c.exercised) << c.output;
  }
}

TEST(BackendVerify, OnlyTheRunsOwnStagedFilesAreRemoved) {
  sivo::testing::TempDir dir;
  const fs::path p = dir.path() / "project";
  put_file(p / "__sivo_verify_entry_T.js", "x");
  put_file(p / "src" / "__sivo_verify_entry_T.js", "x");
  put_file(p / "src" / "__sivo_verify_entry_OTHER.js", "another run's");
  put_file(p / "node_modules" / "__sivo_verify_entry_T.js", "inside dependencies");
  put_file(p / "server.js", "mine");
  put_file(dir.path() / "outside" / "__sivo_verify_entry_T.js", "behind a link");
  fs::create_directory_symlink(dir.path() / "outside", p / "linked");
  remove_staged_verify_files(p, {"__sivo_verify_entry_T.js"});
  EXPECT_FALSE(fs::exists(p / "__sivo_verify_entry_T.js"));
  EXPECT_FALSE(fs::exists(p / "src" / "__sivo_verify_entry_T.js"));
  EXPECT_TRUE(fs::exists(p / "src" / "__sivo_verify_entry_OTHER.js"));
  EXPECT_TRUE(fs::exists(p / "node_modules" / "__sivo_verify_entry_T.js"));
  EXPECT_TRUE(fs::exists(p / "server.js"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "__sivo_verify_entry_T.js"));
  EXPECT_TRUE(has_node_project_files(p));
  EXPECT_FALSE(has_node_project_files(p / "src"));
}

// Express packed with its dependencies bundled, so `npm install` needs no network: the project
// names the package file as a `file:` dependency. The package file's name is returned.
std::string vendor_express(const fs::path& project, const fs::path& work, const Env& env) {
  const fs::path modules = SIVO_CHECKS_NODE_MODULES;
  const fs::path express = work / "express";
  fs::create_directories(express.parent_path());
  fs::copy(modules / "express", express, fs::copy_options::recursive);
  std::set<std::string> seen;
  std::deque<std::string> queue{"express"};
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    if (!seen.insert(name).second) continue;
    const auto manifest = parse_json(slurp(modules / name / "package.json"));
    if (!manifest) return "unreadable manifest of " + name;
    if (manifest->contains("dependencies"))
      for (const auto& [dep, _] : (*manifest)["dependencies"].items()) queue.push_back(dep);
    if (name != "express" && !fs::exists(express / "node_modules" / name)) {
      fs::create_directories((express / "node_modules" / name).parent_path());
      fs::copy(modules / name, express / "node_modules" / name, fs::copy_options::recursive);
    }
  }
  auto manifest = *parse_json(slurp(express / "package.json"));
  manifest.erase("devDependencies");
  nlohmann::json bundled = nlohmann::json::array();
  for (const auto& [dep, _] : manifest["dependencies"].items()) bundled.push_back(dep);
  manifest["bundleDependencies"] = bundled;
  put_file(express / "package.json", manifest.dump(1));
  fs::create_directories(project / "vendor");
  ProcessSpec pack;
  pack.program = *find_program("npm", env);
  pack.args = {"pack", "--silent", "--offline", "--pack-destination", (project / "vendor").string()};
  pack.working_dir = express;
  pack.time_limit = std::chrono::seconds(120);
  const auto packed = run_process(pack);
  if (!packed || packed->exit_code != 0) return "npm pack failed";
  return std::string(text::trim(text::split_lines(text::trim(packed->out)).back()));
}

struct BackendRun : ::testing::Test {
  sivo::testing::TempDir dir;
  MapEnv env{{"PATH", ProcessEnv::instance().get("PATH").value_or("")},
             {"HOME", ProcessEnv::instance().get("HOME").value_or("/root")}};
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  BackendVerifyServices services{env};
  fs::path project = dir.path() / "work" / "app";

  void SetUp() override {
    fs::create_directories(dir.path() / "data");
    fs::create_directories(project);
    sandbox =
        std::make_unique<sandbox::ShellSandbox>(env, dir.path() / "data", env.get("HOME").value_or("/root"));
    services.sandbox = shell_sandbox_wrap(*sandbox, 1, env);
    services.temp_dir = *ensure_private_temp_root(dir.path() / "data");
    if (!sandbox->layout_for(project, 1, false)) GTEST_SKIP() << sandbox->unavailable_reason();
    SIVO_SKIP_UNLESS_INSTALLED(find_program("node", env) && find_program("npm", env)) << "no node and npm on PATH";
  }
  std::set<std::string> project_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(project)) out.insert(e.path().filename().string());
    return out;
  }
};

constexpr std::string_view kExpressServer =
    "const express = require('express');\n"
    "const app = express();\n"
    "const items = [{ id: 1, title: 'first' }];\n"
    "app.get('/api/items', (req, res) => res.json(items));\n"
    "app.get('/ping', (req, res) => res.type('text/plain').send('pong\\n'));\n"
    "app.listen(process.env.PORT || 3000);\n";

TEST_F(BackendRun, AnExpressBackendBootsInTheSandboxAndAnswers) {
  const std::string package = vendor_express(project, dir.path() / "bundle", env);
  ASSERT_TRUE(package.ends_with(".tgz")) << package;
  put_file(project / "package.json", R"({"name":"app","version":"1.0.0","scripts":{"start":"node server.js"},)"
                                R"("dependencies":{"express":"file:./vendor/)" +
                                    package + R"("}})");
  // The port written in the file is replaced by a free one.
  std::string server(kExpressServer);
  server.replace(server.find("process.env.PORT || 3000"), 24, "3000");
  put_file(project / "server.js", server);
  const auto before = project_files();
  const auto verdict = run_backend_verifier(services, project, true, std::nullopt);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->ok) << verdict->detail;
  EXPECT_TRUE(verdict->exercised);
  EXPECT_TRUE(verdict->detail.starts_with("backend boots + answers: GET /api/items -> HTTP 200 (free port "))
      << verdict->detail;
  // What the run staged is gone; what npm installed stays, as it would for the user.
  auto after = project_files();
  after.erase("node_modules");
  after.erase("package-lock.json");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::is_directory(project / "node_modules" / "express"));
  EXPECT_EQ(fs::directory_iterator(services.temp_dir) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(services.temp_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("sivo_backend_verify_")) << e.path();

  // A contract: the exact body, and every other route answering 404.
  BackendRouteContract contract{.route = "/ping", .status = 200, .body = "pong"};
  const auto body = run_backend_verifier(services, project, true, contract);
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->ok);
  EXPECT_EQ(body->detail, "required GET /ping returned body 'pong\\n', expected exactly 'pong'");
  contract = {.route = "/ping", .status = 200, .other_status = 404};
  const auto other = run_backend_verifier(services, project, true, contract);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->detail,
            "unmatched GET /api/items returned HTTP 200, expected exactly HTTP 404 for every other route");
}

TEST_F(BackendRun, ABrokenOrMissingServerIsNamed) {
  struct Case {
    const char* package;
    const char* server;
    const char* detail;  // the beginning of the detail
    bool ok;
    bool exercised;
  };
  const Case cases[] = {
      // express is not declared, and nothing is installed: node cannot find it.
      {R"({"name":"app","version":"1.0.0"})", kExpressServer.data(),
       "server crashed: cannot find npm package 'express'.", false, true},
      {R"({"name":"app","version":"1.0.0","dependencies":{"express":"file:./missing"}})",
       "const express = require('express');\nconst app = express();\napp.get('/', (q, r) => r.send('x'));\n",
       "server entry server.js has NO app.listen()/http.createServer() but package.json declares a server",
       false, true},
      {R"({"name":"app","version":"1.0.0"})", "console.log('a script, not a server');\n",
       "entry has no server .listen() -> not a long-running backend; skipped run-check", true, false},
      {R"({"name":"app","version":"1.0.0"})",
       "require('http').createServer((q, r) => { r.statusCode = 404; r.end(); }).listen(process.env.PORT);\n",
       "no route answered successfully - every probed route returned 404 or errored (/ -> HTTP 404)", false,
       true},
      {R"({"name":"app","version":"1.0.0"})",
       "require('./lib/routes');\nrequire('http').createServer().listen(1);\n",
       "server crashed: missing local project module './lib/routes' (expected near server.js).", false, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(project);
    put_file(project / "package.json", c.package);
    put_file(project / "server.js", c.server);
    const auto verdict = run_backend_verifier(services, project, true, std::nullopt);
    ASSERT_TRUE(verdict) << c.server;
    EXPECT_TRUE(verdict->detail.starts_with(c.detail)) << verdict->detail;
    EXPECT_EQ(verdict->ok, c.ok) << verdict->detail;
    EXPECT_EQ(verdict->exercised, c.exercised) << verdict->detail;
  }
  // node comes from the configured program or PATH only: a configured one that is missing is not
  // replaced by one found elsewhere.
  fs::remove_all(project);
  put_file(project / "server.js",
      "require('http').createServer((q, r) => r.end('x')).listen(process.env.PORT);\n");
  env.set("SIVO_NODE", (dir.path() / "no-such-node").string());
  const auto no_node = run_backend_verifier(services, project, true, std::nullopt);
  ASSERT_TRUE(no_node);
  EXPECT_EQ(no_node->detail, "node is not available to start the server");
  env.unset("SIVO_NODE");
  const auto plain = run_backend_verifier(services, project, true, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->ok) << plain->detail;

  fs::remove_all(project);
  put_file(project / "index.html", "<p>only a page</p>");
  EXPECT_FALSE(run_backend_verifier(services, project, true, std::nullopt));
}

// The server's clean-up reaches a process it started in a session of its own: the kernel's child
// lists name it, so it is asked to stop (and gets to say so) before anything is killed.
TEST_F(BackendRun, ADetachedProcessOfTheServerIsEndedWithIt) {
  put_file(project / "server.js",
           "const { spawn } = require('child_process');\n"
           "spawn(process.execPath, ['-e', \"process.on('SIGTERM', () => { require('fs').writeFileSync("
           "'ended-by-term', '1'); process.exit(0); }); setInterval(() => {}, 1000);\"],\n"
           "  { detached: true, stdio: 'ignore', cwd: __dirname });\n"
           "require('http').createServer((q, r) => r.end('x')).listen(process.env.PORT);\n");
  const auto verdict = run_backend_verifier(services, project, true, std::nullopt);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->ok) << verdict->detail;
  EXPECT_TRUE(fs::exists(project / "ended-by-term")) << "the detached process was not asked to stop";
}

// A cancelled run gives no verdict and leaves nothing staged behind.
TEST_F(BackendRun, ACancelledRunGivesNoVerdict) {
  put_file(project / "server.js",
      "require('http').createServer((q, r) => r.end('x')).listen(process.env.PORT);\n");
  services.cancel = std::make_shared<CancelToken>();
  services.cancel->cancel();
  EXPECT_FALSE(run_backend_verifier(services, project, true, std::nullopt));
  for (const auto& e : fs::directory_iterator(services.temp_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("sivo_backend_")) << e.path();
  services.cancel.reset();
  const auto verdict = run_backend_verifier(services, project, true, std::nullopt);
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->ok) << verdict->detail;
}

// A small server without dependencies: its own router object (so the route scan sees GET and
// POST /api/items), the list kept in items.json, the page at "/".
constexpr std::string_view kListServer =
    "const http = require('http');\n"
    "const fs = require('fs');\n"
    "const path = require('path');\n"
    "const file = path.join(__dirname, 'items.json');\n"
    "const load = () => JSON.parse(fs.readFileSync(file, 'utf8'));\n"
    "const handlers = {};\n"
    "const app = { get: (p, h) => { handlers['GET ' + p] = h; }, post: (p, h) => { handlers['POST ' + p] = "
    "h; } "
    "};\n"
    "const send = (res, status, value) => { res.writeHead(status, { 'Content-Type': 'application/json' }); "
    "res.end(JSON.stringify(value)); };\n"
    "app.get('/api/items', (req, res) => send(res, 200, load()));\n"
    "app.post('/api/items', (req, res, body) => { const items = load(); items.push({ title: "
    "String(body.title "
    "|| 'x') }); fs.writeFileSync(file, JSON.stringify(items)); send(res, 201, items[items.length - 1]); "
    "});\n"
    "http.createServer((req, res) => {\n"
    "  const url = req.url.split('?')[0];\n"
    "  const h = handlers[req.method + ' ' + url];\n"
    "  if (h) { let data = ''; req.on('data', (c) => { data += c; }); req.on('end', () => { let body = {}; "
    "try "
    "{ body = JSON.parse(data || '{}'); } catch (e) {} h(req, res, body); }); return; }\n"
    "  if (req.method === 'GET' && url === '/') { res.writeHead(200, { 'Content-Type': 'text/html' }); "
    "return "
    "res.end(fs.readFileSync(path.join(__dirname, 'index.html'))); }\n"
    "  res.writeHead(404); res.end();\n"
    "}).listen(process.env.PORT || 3000);\n";

// The page talks to the server at an absolute localhost address, as pages often do; the browser
// layer sends such calls to the page's own origin.
std::string list_page(std::string_view script) {
  return "<!doctype html><html><body><form id=\"f\"><input id=\"t\" name=\"title\"><button "
         "type=\"submit\">Add</button></form><ul id=\"list\"></ul><script>\n" +
         std::string(script) + "\n</script></body></html>\n";
}
constexpr std::string_view kWiredScript =
    "const api = 'http://localhost:3000/api/items';\n"
    "async function refresh() { const items = await (await fetch(api)).json(); "
    "document.getElementById('list').innerHTML = items.map((i) => '<li>' + i.title + '</li>').join(''); }\n"
    "document.getElementById('f').addEventListener('submit', async (e) => { e.preventDefault(); await "
    "fetch(api, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ "
    "title: document.getElementById('t').value }) }); refresh(); });\n"
    "refresh();\n";

struct FullStackRun : BackendRun {
  std::unique_ptr<verify::BrowserProbes> probes;
  std::vector<BackendVerdict> recorded;

  void SetUp() override {
    BackendRun::SetUp();
    if (IsSkipped()) return;
    SIVO_SKIP_UNLESS_INSTALLED(fs::exists("/usr/bin/chromium")) << "no chromium";
    auto config = verify::browser_probe_config(env, dir.path() / "data", SIVO_CHECKS_NODE_MODULES);
    ASSERT_TRUE(config) << config.error().message;
    probes = std::make_unique<verify::BrowserProbes>(std::move(*config));
    services.sandbox = shell_sandbox_wrap(*sandbox, 1, env, {SIVO_CHECKS_NODE_MODULES});
    services.probes = probes.get();
    services.browser_settle = std::chrono::milliseconds(200);
    services.browser_click = std::chrono::milliseconds(300);
    services.record_pass = [this](const BackendVerdict& v) { recorded.push_back(v); };
    put_file(project / "package.json", R"({"name":"app","version":"1.0.0","scripts":{"start":"node server.js"}})");
    put_file(project / "server.js", kListServer);
    put_file(project / "items.json", R"([{"title":"first"}])");
  }
};

TEST_F(FullStackRun, ThePageIsLoadedAgainstTheRunningServer) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> details;  // parts of the detail, the first its beginning
    bool ok;
  };
  const Case cases[] = {
      {"wired",
       std::string(kWiredScript),
       {"FULL STACK works: server boots + page loads in-browser with no JS errors + ",
        "frontend API call(s) succeeded (GET /api/items -> HTTP 200; 2 route(s))",
        " [write-path OK: add round-trips to the API]",
        " [api lifecycle OK: POST /api/items -> 201, list 1->2]"},
       true},
      // A form that adds nothing is only an advisory: the run still passes.
      {"a form that posts nothing",
       "fetch('/api/items').then((r) => r.json()).catch(() => {});\n"
       "document.getElementById('f').addEventListener('submit', (e) => e.preventDefault());\n",
       {"FULL STACK works: server boots + page loads in-browser with no JS errors + 1/1 frontend API call(s) "
        "succeeded",
        " [advisory: a generic add-via-UI attempt didn't change GET /api/items count - verify the form POSTs "
        "+ "
        "refreshes]"},
       true},
      {"throws",
       "refreshList();\n",
       {"full-stack check: the page threw JS error(s) talking to the backend: ",
        "refreshList is not defined"},
       false},
      {"calls a missing route",
       "fetch('/api/todos').then((r) => r.json()).catch(() => {});\n",
       {"full-stack check: the frontend's API call(s) FAILED (e.g. /api/todos -> 404) - the frontend and "
        "backend "
        "are not wired together"},
       false},
  };
  for (const auto& c : cases) {
    put_file(project / "index.html", list_page(c.script));
    recorded.clear();
    const auto verdict = run_backend_verifier(services, project, /*light=*/false, std::nullopt);
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_EQ(verdict->ok, c.ok) << c.name << ": " << verdict->detail;
    EXPECT_TRUE(verdict->exercised) << c.name;
    EXPECT_TRUE(verdict->detail.starts_with(c.details[0])) << c.name << ": " << verdict->detail;
    for (const auto& part : c.details)
      EXPECT_NE(verdict->detail.find(part), std::string::npos) << c.name << ": " << verdict->detail;
    // Only a pass is recorded; the items the probes and the form added are gone again.
    EXPECT_EQ(recorded.size(), c.ok ? 1u : 0u) << c.name;
    if (!recorded.empty()) {
      EXPECT_EQ(recorded[0].detail, verdict->detail);
    }
    EXPECT_EQ(slurp(project / "items.json"), R"([{"title":"first"}])") << c.name;
  }
  for (const auto& e : fs::directory_iterator(services.temp_dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("sivo_backend_")) << e.path();
  EXPECT_TRUE(probes->take_permit(nullptr).has_value()) << "the run gave its permit back";
}

TEST_F(FullStackRun, WithoutTheBrowserTheFullRunStopsAtTheServer) {
  put_file(project / "index.html", list_page("refreshList();\n"));
  struct Case {
    const char* name;
    bool light;
    bool with_probes;
  };
  for (const Case c : {Case{"light", true, true}, Case{"no probes", false, false}}) {
    services.probes = c.with_probes ? probes.get() : nullptr;
    const auto verdict = run_backend_verifier(services, project, c.light, std::nullopt);
    ASSERT_TRUE(verdict) << c.name;
    EXPECT_TRUE(verdict->ok) << c.name << ": " << verdict->detail;
    EXPECT_TRUE(verdict->detail.starts_with("backend boots + answers: GET /api/items -> HTTP 200"))
        << c.name << ": " << verdict->detail;
    EXPECT_EQ(verdict->detail.find("FULL STACK"), std::string::npos) << c.name;
  }
  EXPECT_EQ(slurp(project / "items.json"), R"([{"title":"first"}])");
}

}  // namespace
}  // namespace sivo::operator_::code_checks
