// One file of a Node bundle as it lies on disk: which kinds are checked, the package rules, the
// entry's port and local-module wiring, and node's own syntax check (with the built-in reader
// where node is not installed).
#include "operator/builder/bundles/node_bundle_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/env.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_::bundles {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

constexpr const char* kRequiresRoutes =
    "Create a Node http server: server.js requires ./routes and serves its handler, with package.json, "
    "server.js and routes.js.";
constexpr const char* kRequireLine = "const http = require('http');\nconst routes = require('./routes');\n";

struct Bundle {
  TempDir dir;
  MapEnv env;
  std::vector<std::string> files;
  Bundle() {
    env.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const char* f : {"package.json", "server.js", "routes.js"}) files.push_back((dir.path() / f).string());
  }
  std::string put(const std::string& name, const std::string& text) const {
    const fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  std::optional<std::string> check(const std::string& task, const std::string& name, const std::string& text) {
    return validate_node_bundle_file(task, files, put(name, text), env);
  }
};

TEST(NodeBundleFile, EachKindOfFileIsHeldToItsOwnChecks) {
  Bundle b;
  struct Case {
    const char* task;
    const char* name;
    std::string text;
    std::optional<std::string> defect;  // the text the problem begins with; none: acceptable
  };
  const std::vector<Case> cases = {
      {"anything", "notes.json", "{\"whatever\": [1, 2]}", std::nullopt},
      {"anything", "notes.json", "{", "notes.json is not valid JSON: "},
      {"anything", "index.html", "<html></html>", "unsupported Node bundle file type: index.html"},
      {"anything", "package.json", R"({"dependencies":{"routes":"file:./routes"}})",
       "package.json lists local project file routes as an npm dependency (file:./routes)"},
      {"no external dependencies", "package.json", R"({"dependencies":{}})", std::nullopt},
      {"no external dependencies", "package.json", R"({"bundleDependencies":true})",
       "package.json invents dependencies even though the task explicitly requires none"},
      {"use express", "package.json", R"({"dependencies":{"express":"^4.19.0"}})", std::nullopt},
      {"use express", "package.json", R"({"dependencies":{}})",
       "package.json must list the requested Express runtime in dependencies"},
      {"it must start", "package.json", R"({"scripts":{"start":"node server.js"}})", std::nullopt},
      {"it must start", "package.json", R"({"scripts":{"start":"node routes.js"}})",
       "package.json scripts.start must launch the explicitly declared Node entry file"},
      {"it must start", "package.json", R"({"scripts":{"start":" "}})",
       "package.json needs a non-empty scripts.start command"},
      {"listen on process.env.PORT", "server.js", "require('http').createServer(() => {}).listen(process.env.PORT || 3000);\n",
       std::nullopt},
      {"listen on process.env.PORT", "server.js",
       "const port = process.env.PORT || 3000;\nrequire('http').createServer(() => {}).listen(port);\n", std::nullopt},
      {"listen on process.env.PORT", "server.js", "require('http').createServer(() => {}).listen(3000);\n",
       "Node entry contract: server.js must pass process.env.PORT (or a variable derived from it) to listen()"},
      // A module that is not an entry is only parsed.
      {"listen on process.env.PORT", "routes.js", "module.exports = (req, res) => res.end('ok');\n", std::nullopt},
      {"anything", "routes.js", "module.exports = function (\n", "JavaScript syntax validation failed for routes.js: "},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> defect = b.check(c.task, c.name, c.text);
    if (!c.defect) {
      EXPECT_EQ(defect, std::nullopt) << c.name << ": " << c.text;
      continue;
    }
    ASSERT_TRUE(defect.has_value()) << c.name << ": " << c.text;
    EXPECT_TRUE(defect->starts_with(*c.defect)) << *defect;
  }
  EXPECT_EQ(validate_node_bundle_file("anything", b.files, (b.dir.path() / "gone.js").string(), b.env),
            "could not read gone.js: No such file or directory");
}

TEST(NodeBundleFile, TheEntryMustRequireAndReallyUseTheModulesTheTaskNames) {
  Bundle b;
  const std::string must_require = "Node entry contract: server.js must require the declared local module ./routes.js";
  const std::string never = "Node entry contract: server.js requires ./routes.js but never delegates requests to it";
  struct Case {
    const char* what;
    std::string entry;
    std::optional<std::string> defect;
  };
  const std::vector<Case> cases = {
      {"no require at all", "require('http').createServer(() => {}).listen(3000);\n", must_require},
      {"the handler handed to the server", std::string(kRequireLine) + "http.createServer(routes).listen(3000);\n",
       std::nullopt},
      {"required and never called", std::string(kRequireLine) + "http.createServer((req, res) => res.end()).listen(1);\n",
       never},
      {"called from an inline handler",
       std::string(kRequireLine) + "http.createServer((req, res) => routes(req, res)).listen(3000);\n", std::nullopt},
      {"called only in dead code",
       std::string(kRequireLine) +
           "http.createServer((req, res) => { if (false) { routes(req, res); } res.end(); }).listen(3000);\n",
       never},
      {"a named handler that calls it",
       std::string(kRequireLine) +
           "function handle(request, response) { routes(request, response); }\n"
           "http.createServer(handle).listen(3000);\n",
       std::nullopt},
      {"the export handed straight to the server",
       "const http = require('http');\nhttp.createServer(require('./routes')).listen(3000);\n", std::nullopt},
      {"required without a binding, then dropped", "require('./routes');\nrequire('http').createServer(() => {}).listen(1);\n",
       never},
      {"mounted on an express app",
       "const express = require('express');\nconst routes = require('./routes');\nconst app = express();\n"
       "app.use('/api', routes);\napp.listen(3000);\n",
       std::nullopt},
      {"a request listener of the server",
       std::string(kRequireLine) + "const server = http.createServer();\nserver.on('request', routes);\nserver.listen(3000);\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> defect = b.check(kRequiresRoutes, "server.js", c.entry);
    if (!c.defect) {
      EXPECT_EQ(defect, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(defect.has_value()) << c.what;
    EXPECT_TRUE(defect->starts_with(*c.defect)) << c.what << ": " << *defect;
  }
  // A task that never speaks of requiring modules asks nothing of the wiring.
  EXPECT_EQ(b.check("Create a Node http server with package.json, server.js and routes.js", "server.js",
                    "require('http').createServer(() => {}).listen(3000);\n"),
            std::nullopt);
}

TEST(NodeBundleFile, WithoutNodeTheBuiltInReaderJudgesTheSyntax) {
  Bundle b;
  b.env.set("PATH", (b.dir.path() / "no-node-here").string());
  const std::optional<std::string> broken = b.check("anything", "routes.js", "module.exports = {;\n");
  ASSERT_TRUE(broken.has_value());
  EXPECT_TRUE(broken->starts_with("JavaScript syntax validation failed for routes.js: line 1: ")) << *broken;
  EXPECT_EQ(b.check("anything", "routes.js", "module.exports = {};\n"), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_::bundles
