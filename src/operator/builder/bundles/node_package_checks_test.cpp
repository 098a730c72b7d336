// The package.json of a Node bundle against what its request says about dependencies, module
// type and the start script.
#include "operator/builder/bundles/node_package_checks.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::operator_::bundles {
namespace {

using nlohmann::json;

TEST(NodePackageChecks, HoldThePackageToItsRequest) {
  const std::vector<std::string> files = {"/p/package.json", "/p/server.js", "/p/routes.js"};
  struct Case {
    const char* name;
    const char* task;
    const char* package;
    std::optional<std::string> defect;
  };
  const std::vector<Case> cases = {
      {"not an object", "a node app", "[]", "package.json must be a JSON object"},
      {"sibling file as a dependency", "a node app", R"({"dependencies":{"routes":"file:./routes"}})",
       "package.json lists local project file routes as an npm dependency (file:./routes); use a relative "
       "require/import instead"},
      {"dependencies not an object", "a node app", R"({"devDependencies":["x"]})",
       "package.json devDependencies must be a JSON object when present"},
      {"version not a string", "a node app", R"({"dependencies":{"cors":2}})",
       "package.json dependency cors must have a real version string"},
      {"no dependencies, empty map", "no external dependencies please", R"({"dependencies":{}})", std::nullopt},
      {"no dependencies, bundled true", "no external dependencies please", R"({"bundleDependencies":true})",
       "package.json invents dependencies even though the task explicitly requires none"},
      {"bundled blank name", "a node app", R"({"bundledDependencies":[" "]})",
       "package.json bundledDependencies must contain only non-empty package names"},
      {"bundled wrong type", "a node app", R"({"bundledDependencies":"x"})",
       "package.json bundledDependencies must be an array of package names or a boolean when present"},
      {"express missing", "an express api", R"({"dependencies":{}})",
       "package.json must list the requested Express runtime in dependencies"},
      {"express listed", "an express api", R"({"dependencies":{"express":"^4.19.0"}})", std::nullopt},
      {"module type without require", "a node app", R"({"type":"module"})", std::nullopt},
      {"module type with require", "server.js requires ./routes", R"({"type":"module"})",
       "package.json cannot set type=module when the task explicitly requires CommonJS require(...) wiring"},
      {"start launches the entry", "it must start", R"({"scripts":{"start":"node server.js"}})", std::nullopt},
      {"start launches a module", "it must start", R"({"scripts":{"start":"node routes.js"}})",
       "package.json scripts.start must launch the explicitly declared Node entry file"},
      {"start empty", "it must start", R"({"scripts":{"start":"  "}})",
       "package.json needs a non-empty scripts.start command because the task says the app must start"},
      {"start not exactly", "start script exactly \"node ./server.js\"", R"({"scripts":{"start":"node server.js"}})",
       "package.json scripts.start is node server.js, but the task requires exactly node ./server.js"},
      {"start exactly", "## Operator request\nstart script exactly \"node server.js\"",
       R"({"scripts":{"start":"node server.js"}})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(node_package_json_defect(c.task, json::parse(c.package), files), c.defect) << c.name;
}

}  // namespace
}  // namespace sivo::operator_::bundles
