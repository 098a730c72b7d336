// Which configured MCP servers run on this device.
#include "tools/mcp/mcp_server.h"

#include <gtest/gtest.h>

namespace sivo::tools {
namespace {

TEST(McpServerRunsHere, NeedsACommandAndNoUrl) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt url, command;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/mcp", "npx server", false},  // the url wins
      {"   ", "npx server", true},
      {"", "npx server", true},
      {std::nullopt, "npx server", true},
      {std::nullopt, " \t ", false},
      {std::nullopt, std::nullopt, false},
      {"http://127.0.0.1:9000/mcp", std::nullopt, false},
  };
  for (const auto& c : cases) {
    McpServer s;
    s.name = "x";
    s.url = c.url;
    s.command = c.command;
    EXPECT_EQ(mcp_server_runs_here(s), c.want)
        << c.url.value_or("<none>") << " / " << c.command.value_or("<none>");
  }
}

}  // namespace
}  // namespace sivo::tools
