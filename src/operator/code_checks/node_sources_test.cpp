#include "operator/code_checks/node_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sivo::operator_::code_checks {
namespace {

TEST(NodeSources, BlankingKeepsLengthAndLines) {
  const std::string source = "const u = \"http://x\"; // note\n/* a\nb */ x('s//t');";
  const std::string blanked = blank_js_comments(source);
  EXPECT_EQ(blanked.size(), source.size());
  EXPECT_EQ(blanked, "const u = \"http://x\";        \n    \n     x('s//t');");
  EXPECT_EQ(blank_js_comments_and_strings("a('x\\'y') // c\n`t`"), "a('    ')     \n` `");
}

TEST(NodeSources, LocalRequires) {
  const auto site = find_local_require("// require('./util')\nconst u = require ( './Util.js' );", "util");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->binding, "u");
  EXPECT_EQ(site->start, 31u);
  EXPECT_EQ(find_local_require("const a = '\"require(\\'./util\\')'; myrequire('./util'); requireX('./util')",
                               "util"),
            std::nullopt);
  EXPECT_EQ(find_local_require("const u = require('../util');", "util"), std::nullopt);
  const auto in_object = find_local_require("module.exports = { db: require('./db') };", "./db.js");
  ASSERT_TRUE(in_object);
  EXPECT_EQ(in_object->binding, std::nullopt);
  EXPECT_EQ(find_local_require("require('./a", "a"), std::nullopt);
}

TEST(NodeSources, BindingsListenAndCalls) {
  EXPECT_EQ(http_server_bindings(
                {"const server =\n  http.createServer(app)", "let x = 1", "server.createServer()"}),
            (std::vector<std::string>{"server"}));
  EXPECT_EQ(factory_bindings({"const app = express()", "const r = new Router()", "const y = other()"},
                             {"express", "Router"}),
            (std::vector<std::string>{"app", "r"}));
  EXPECT_TRUE(contains_standalone_call("app.use(a,b);\nrun(x,y)", "run", "x", "y"));
  EXPECT_FALSE(contains_standalone_call("rerun(x,y)", "run", "x", "y"));
  EXPECT_FALSE(contains_standalone_call("run(x,y); if(0){}", "run", "x", "y"));
}

TEST(NodeSources, EntryFiles) {
  EXPECT_EQ(find_entry_file({"lib/db.js", "src/main.js", "server.js"}), "src/main.js");
  EXPECT_EQ(entry_file_rank("SERVER.JS"), 2);
  EXPECT_EQ(entry_file_rank("package.json"), 0);
  EXPECT_EQ(entry_file_rank("routes.js"), 1);
  // The file name is the last component after "/"; a backslash is part of a Linux file name.
  EXPECT_EQ(entry_file_rank("web/Server.js"), 2);
  EXPECT_EQ(entry_file_rank("web\\server.js"), 1);
  EXPECT_EQ(find_entry_file({"src\\main.js", "app.cjs"}), "app.cjs");
  std::vector<std::string> bundle = {"server.js", "routes.js", "package.json", "db.js"};
  std::stable_sort(bundle.begin(), bundle.end(),
                   [](const std::string& a, const std::string& b) { return entry_file_order(a, b); });
  EXPECT_EQ(bundle, (std::vector<std::string>{"package.json", "routes.js", "db.js", "server.js"}));
}

TEST(NodeSources, SmallReaders) {
  EXPECT_EQ(extract_value_after_keyword("make an app named \"Tide Log\" today", {"named"}, false),
            "Tide Log");
  EXPECT_EQ(extract_value_after_keyword("make an app named: Tide.", {"named"}, false), "Tide");
  EXPECT_EQ(extract_value_after_keyword("named Tide", {"called", "named"}, true), std::nullopt);
  EXPECT_EQ(extract_value_after_keyword("called 'x and named y", {"called", "named"}, false), "y");
  // Form feed and vertical tab are white space too: skipped before the value, ending an unquoted one.
  EXPECT_EQ(extract_value_after_keyword("named\f\v\"Tide Log\"", {"named"}, false), "Tide Log");
  EXPECT_EQ(extract_value_after_keyword("named Tide\vtoday", {"named"}, false), "Tide");
}

}  // namespace
}  // namespace sivo::operator_::code_checks
