// Reading MCP definitions: the document shapes, the merge of files and box, where environment
// references are expanded, and the choice of one server.
#include "tools/mcp/mcp_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string mcpcfg_names(const std::vector<McpServer>& servers) {
  std::string out;
  for (const auto& s : servers) out += (out.empty() ? "" : ",") + s.name;
  return out;
}

void mcpcfg_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(McpConfig, DocumentShapesYieldTheirServers) {
  struct Case {
    const char* document;
    const char* names;
  };
  const Case cases[] = {
      // A map is read in key order.
      {R"({"mcpServers": {"zeta": {"command": "z"}, "alpha": {"command": "a"}}})", "alpha,zeta"},
      // A member that is not an object still names a server once one member has a command.
      {R"({"servers": {"fs": {"command": "x"}, "note": "plain"}})", "fs,note"},
      {R"({"mcpServers": {"only": {"type": "stdio"}}})", ""},
      {R"({"mcp": true, "mcpServers": {"a": {"command": "a"}}})", ""},
      {R"({"mcp": [{"name": "one", "url": "http://h/mcp"}, {"url": "x"}, {"name": "   "}]})", "one"},
      {R"([{"name": " two ", "command": "t"}])", "two"},
      {R"({"  ": {"command": "c"}, "b": {"url": "u"}})", "b"},
      {R"("text")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcpcfg_names(parse_mcp_servers(json::parse(c.document), nullptr)), c.names) << c.document;
  }
  const auto note = parse_mcp_servers(json::parse(cases[1].document), nullptr)[1];
  EXPECT_EQ(note.server_type, "local");
  EXPECT_TRUE(note.enabled);
  EXPECT_FALSE(note.url || note.command);
}

TEST(McpConfig, EntryMembers) {
  MapEnv env{{"TOKEN", "t0k"}};
  const json entry = json::parse(R"({
    "url": "${UNSET}/mcp", "args": ["${TOKEN}", 3, "${open"], "type": " Remote ",
    "env": {"B": "${TOKEN}", "A": 1}, "headers": {"Authorization": "Bearer ${TOKEN}"},
    "cwd": " /srv ", "tools": {"t": {}}, "enabled": "false"})");
  const auto s = parse_mcp_server_entry("x", entry, &env);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, "/mcp");
  EXPECT_EQ(s->args, (std::vector<std::string>{"t0k", "${open"}));
  EXPECT_EQ(s->server_type, " Remote ");
  EXPECT_EQ(s->env, (NameValueList{{"B", "t0k"}}));
  EXPECT_EQ(s->headers, (NameValueList{{"Authorization", "Bearer t0k"}}));
  EXPECT_EQ(s->cwd, "/srv");
  EXPECT_TRUE(s->enabled);  // the string "false" is not a boolean
  ASSERT_EQ(s->tools.size(), 1u);
  EXPECT_EQ(s->tools[0].description, "");
  EXPECT_EQ(s->tools[0].input_schema, json({{"type", "object"}}));
  // Without an environment nothing is expanded.
  EXPECT_EQ(parse_mcp_server_entry("x", entry, nullptr)->headers[0].second, "Bearer ${TOKEN}");

  struct Flags {
    const char* entry;
    bool enabled;
  };
  for (const auto& f :
       {Flags{R"({"enabled": false, "disabled": false})", false}, Flags{R"({"disabled": true})", false},
        Flags{R"({"enabled": true, "disabled": true})", false}, Flags{R"({})", true}}) {
    EXPECT_EQ(parse_mcp_server_entry("x", json::parse(f.entry), nullptr)->enabled, f.enabled) << f.entry;
  }
  EXPECT_FALSE(parse_mcp_server_entry("  ", json::object(), nullptr));
}

TEST(McpConfig, ExpandEnvRefs) {
  MapEnv env{{"A", "1"}, {"B", "two"}};
  const std::pair<const char*, const char*> cases[] = {{"${A}-${B}", "1-two"},
                                                       {"x${MISSING}y", "xy"},
                                                       {"a${A", "a${A"},
                                                       {"${A}${", "1${"},
                                                       {"plain", "plain"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(expand_env_refs(in, env), want) << in;
}

TEST(McpConfig, FilesAndBoxMergeFirstDefinitionWins) {
  sivo::testing::TempDir dir;
  const fs::path project = dir.path() / "project", home = dir.path() / "home";
  MapEnv env{{"SECRET", "from-env"}};
  mcpcfg_write(project / ".mcp.json", R"({"mcpServers": {"shared": {"command": "project-${SECRET}"}}})");
  mcpcfg_write(project / "opencode.json", "{\"mcp\": { // comment\n}}");
  mcpcfg_write(home / ".sivo/mcp.json",
               R"({"mcpServers": {"shared": {"command": "home"}, "mine": {"command": "m-${SECRET}"}}})");
  const std::string box =
      R"({"mcpServers": {"mine": {"command": "box"}, "boxed": {"url": "http://h/${SECRET}"}}})";

  const auto servers = load_mcp_servers({project.string(), home}, box, env);
  ASSERT_EQ(mcpcfg_names(servers), "shared,mine,boxed");
  // Project files are taken as written; the user's own files and the box are expanded.
  EXPECT_EQ(servers[0].command, "project-${SECRET}");
  EXPECT_TRUE(servers[0].from_project);
  EXPECT_EQ(servers[0].source, (project / ".mcp.json").string());
  EXPECT_EQ(servers[1].command, "m-from-env");
  EXPECT_FALSE(servers[1].from_project);
  EXPECT_EQ(servers[2].url, "http://h/from-env");
  EXPECT_FALSE(servers[2].from_project);

  // A blank project path reads the home files alone; a box that is not JSON adds nothing.
  EXPECT_EQ(mcpcfg_names(load_mcp_servers({"  ", home}, "{nope", env)), "mine,shared");
}

TEST(McpConfig, SelectServer) {
  std::vector<McpServer> servers;
  EXPECT_EQ(select_mcp_server(servers, "").error().message,
            "No MCP servers are set up yet. Add one in Settings > Connections, or write .sivo/mcp.json in "
            "the project.");
  servers = parse_mcp_servers(
      json::parse(R"({"a": {"command": "a", "enabled": false}, "b": {"command": "b"}})"), nullptr);
  EXPECT_EQ(select_mcp_server(servers, " b ")->name, "b");
  EXPECT_EQ(select_mcp_server(servers, "")->name, "b");
  EXPECT_EQ(select_mcp_server(servers, "a").error().message, "MCP server `a` is disabled.");
  EXPECT_EQ(select_mcp_server(servers, " c ").error().message, "MCP server `c` is not configured.");
  servers[1].enabled = false;
  EXPECT_EQ(select_mcp_server(servers, "").error().message,
            "MCP servers are configured, but none are enabled.");
}

}  // namespace
}  // namespace sivo::tools
