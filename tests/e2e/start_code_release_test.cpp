// The node drops the resident pages of the code and constants its start ran, a while after it
// begins serving, and goes on serving with its code coming back from the file as it runs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/code_pages.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;

// Resident kB of the node's program code (its executable's read-and-run mapping).
uint64_t resident_program_code_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::ostringstream text;
  text << in.rdbuf();
  uint64_t total = 0;
  for (const MappedRegion& region : parse_smaps(text.str()))
    if (region.perms == "r-xp" && region.path.ends_with("/sivora")) total += region.rss_kb;
  return total;
}

TEST(StartCodeRelease, TheNodeDropsItsStartCodeAndServesOnAsBefore) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port, 0, {{"SIVO_START_CODE_RELEASE_MS", "300"}}),
                   work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 20s)) << node.output();
  ASSERT_TRUE(node.wait_for_line("[Sivo] start code released: ", 20s)) << node.output();

  std::smatch figures;
  const std::string output = node.output();
  ASSERT_TRUE(std::regex_search(
      output, figures,
      std::regex(R"(start code released: (\d+) kB resident in (\d+) code and constant segments, (\d+) kB after)")))
      << output;
  const uint64_t before = std::stoull(figures[1]), segments = std::stoull(figures[2]),
                 after = std::stoull(figures[3]);
  // The program and the libraries each have a code and a constant segment.
  EXPECT_GE(segments, 4u);
  EXPECT_LT(after, before / 2) << output;
  // Read from outside, the program's code is far below what its segments held before.
  const uint64_t code_now = resident_program_code_kb(node.pid());
  EXPECT_GT(code_now, 0u);
  EXPECT_LT(code_now, before) << output;

  // Served after the release, a UI file, /health and a refusal come out whole.
  std::ifstream script_file(std::string(SIVO_SOURCE_DIR) + "/server/ui/main.js", std::ios::binary);
  const std::string script_bytes((std::istreambuf_iterator<char>(script_file)), {});
  const auto script = http_get(port, "/main.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, script_bytes);
  const auto health = http_get(port, "/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"ok\":true"), std::string::npos) << health->body;
  const auto refused = http_get(port, "/api/providers");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace sivo::e2e
