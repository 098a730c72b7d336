// The entry file's port contract: the port the request names must reach listen(), directly or
// through a variable declared from it; a mention elsewhere, or in a comment, is not enough.
#include "operator/builder/bundles/node_entry_checks.h"

#include <gtest/gtest.h>

namespace sivo::operator_::bundles {
namespace {

TEST(NodeEntryChecks, ThePortTheRequestNamesReachesListen) {
  constexpr const char* kTask = "A server.js that listens on process.env.PORT";
  const std::string kDefect =
      "Node entry contract: server.js must pass process.env.PORT (or a variable derived from it) to listen() "
      "exactly as requested";
  struct Case {
    const char* name;
    const char* task;
    const char* source;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"direct", kTask, "app.listen(process.env.PORT || 3000);\n", true},
      {"spaced and parsed", kTask, "server.listen( parseInt( process.env.PORT, 10 ) );\n", true},
      {"declared from it", kTask, "const port = process.env.PORT || 3000;\napp.listen(port, () => {});\n", true},
      {"declared through Number", kTask, "let portNumber = Number(process.env.PORT);\nserver.listen(portNumber);\n", true},
      {"fixed port", kTask, "app.listen(3000);\n", false},
      {"mentioned, not passed", kTask, "console.log(process.env.PORT);\napp.listen(3000);\n", false},
      {"only in a comment", kTask, "// app.listen(process.env.PORT)\napp.listen(3000);\n", false},
      {"a longer name", kTask, "const port = process.env.PORT;\nconst port2 = 8080;\napp.listen(port2);\n", false},
      {"assigned, not declared", kTask, "port = process.env.PORT;\napp.listen(port);\n", false},
      {"request names no port", "A small server.js", "app.listen(3000);\n", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> defect = node_entry_port_defect(c.task, "server.js", c.source);
    if (c.ok) {
      EXPECT_EQ(defect, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(defect, kDefect) << c.name;
    }
  }
}

}  // namespace
}  // namespace sivo::operator_::bundles
