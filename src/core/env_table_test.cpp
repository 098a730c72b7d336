#include "core/env_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"

namespace sivo::env {
namespace {

// Each row is one the readers and the docs can use: a name in the shape of a variable, a meaning,
// a default inside its range, truth words only on switches, the first rows only settings.
TEST(EnvTable, EveryRowIsWellFormed) {
  size_t first = 0;
  for (const Variable& v : variables()) {
    SCOPED_TRACE(std::string(v.name));
    EXPECT_TRUE(std::ranges::all_of(
        v.name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }));
    EXPECT_FALSE(v.meaning.empty());
    if (v.clamp) {
      EXPECT_LE(v.clamp->lo, v.clamp->value);
      EXPECT_LE(v.clamp->value, v.clamp->hi);
      EXPECT_TRUE(v.kind == Kind::integer || v.kind == Kind::seconds || v.kind == Kind::milliseconds);
      EXPECT_GE(v.clamp->lo, v.clamp->digits_only ? 0 : std::numeric_limits<int64_t>::min());
      if (!v.clamp->digits_only) {
        EXPECT_EQ(v.clamp->below, Outside::clamp) << "a signed reading clamps";
        EXPECT_EQ(v.clamp->above, Outside::clamp) << "a signed reading clamps";
      }
    }
    EXPECT_EQ(v.kind == Kind::flag, v.truth.has_value());
    if (v.first) {
      EXPECT_EQ(v.use, Use::node);
      ++first;
    }
    EXPECT_EQ(find_variable(v.name), &v);
  }
  EXPECT_GE(first, 3u);
  EXPECT_LE(first, 10u) << "README.md keeps only a handful of rows";
}

TEST(EnvTable, AnUnlistedNameFailsLoudlyInTestsAndIsReportedInTheProcess) {
  const MapEnv e{{"SIVO_NOT_IN_THE_TABLE", "1"}};
  try {
    (void)e.get("SIVO_NOT_IN_THE_TABLE");
    ADD_FAILURE() << "an unlisted name was read";
  } catch (const std::logic_error& error) {
    EXPECT_NE(std::string(error.what()).find("src/core/env_table.cpp"), std::string::npos) << error.what();
  }
  EXPECT_THROW((void)env::flag(e, "SIVO_NOT_IN_THE_TABLE"), std::logic_error);
  EXPECT_THROW((void)variable("SIVO_NOT_IN_THE_TABLE"), std::logic_error);
  EXPECT_EQ(find_variable("SIVO_NOT_IN_THE_TABLE"), nullptr);
  // A name the person chose in their own configuration is theirs, read without the table.
  EXPECT_EQ(e.get_named_by_user("SIVO_NOT_IN_THE_TABLE"), "1");

  log::Capture capture;
  EXPECT_NO_THROW((void)ProcessEnv::instance().get("SIVO_NOT_IN_THE_TABLE"));
  EXPECT_TRUE(capture.contains(log::Stream::err, "SIVO_NOT_IN_THE_TABLE"));
  log::Capture listed;
  (void)ProcessEnv::instance().get("SIVO_HEADLESS");
  EXPECT_TRUE(listed.lines().empty());
}

// The readers take the default and the range from the row: SIVO_HTTP_HEADER_TIMEOUT_SECS is
// 10 within 1-300, SIVO_RENDER_PROBE_SETTLE_MS 4000 within 0-60000.
TEST(EnvTable, NumbersTakeTheirDefaultAndRangeFromTheRow) {
  const struct {
    const char* value;
    int64_t seconds;
  } cases[] = {{nullptr, 10}, {"20", 20}, {"0", 1}, {"5000", 300}, {"ten", 10}, {" 7 ", 7}};
  for (const auto& c : cases) {
    MapEnv e;
    if (c.value) e.set("SIVO_HTTP_HEADER_TIMEOUT_SECS", c.value);
    EXPECT_EQ(seconds(e, "SIVO_HTTP_HEADER_TIMEOUT_SECS"), std::chrono::seconds(c.seconds))
        << (c.value ? c.value : "unset");
    EXPECT_EQ(integer(e, "SIVO_HTTP_HEADER_TIMEOUT_SECS"), c.seconds);
  }
  EXPECT_EQ(milliseconds(MapEnv{}, "SIVO_RENDER_PROBE_SETTLE_MS"), std::chrono::milliseconds(4000));
  EXPECT_EQ(milliseconds(MapEnv{{"SIVO_RENDER_PROBE_SETTLE_MS", "90000"}}, "SIVO_RENDER_PROBE_SETTLE_MS"),
            std::chrono::milliseconds(60000));
}

// A reading of digits only: a sign makes a value unreadable, and a number outside the range gives
// the nearest bound or the default as the row says.
TEST(EnvTable, DigitsOnlyNumbersAndWhatLiesOutsideTheirRange) {
  const struct {
    const char* name;
    const char* value;
    int64_t expected;
  } cases[] = {
      {"SIVO_LLM_REQUEST_TIMEOUT_SECS", nullptr, 600},
      {"SIVO_LLM_REQUEST_TIMEOUT_SECS", "30", 60},
      {"SIVO_LLM_REQUEST_TIMEOUT_SECS", "99999", 3600},
      {"SIVO_LLM_REQUEST_TIMEOUT_SECS", "+100", 600},
      {"SIVO_LLM_REQUEST_TIMEOUT_SECS", " 120 ", 120},
      {"SIVO_PERMISSION_BYPASS_SECS", "0", 300},
      {"SIVO_PERMISSION_BYPASS_SECS", "301", 300},
      {"SIVO_PERMISSION_BYPASS_SECS", "5", 5},
      {"SIVO_MCP_STDIO_TIMEOUT_SECS", "4", 180},
      {"SIVO_MCP_STDIO_TIMEOUT_SECS", "100000", 86400},
      {"SIVO_MCP_STDIO_TIMEOUT_SECS", "-5", 180},
      {"SIVO_PROVIDER_CONCURRENCY", "0", 2},
      {"SIVO_PROVIDER_CONCURRENCY", "99", 16},
      {"SIVO_PROVIDER_CONCURRENCY", "18446744073709551616", 2},
  };
  for (const auto& c : cases) {
    MapEnv e;
    if (c.value) e.set(c.name, c.value);
    EXPECT_EQ(integer(e, c.name), c.expected) << c.name << "=" << (c.value ? c.value : "unset");
  }
  const std::string full = full_table_markdown();
  EXPECT_NE(full.find("| 1-300; outside gives the default; digits only |"), std::string::npos);
  EXPECT_NE(full.find("| 5-86400; below gives the default; digits only |"), std::string::npos);
}

TEST(EnvTable, SwitchesReadTheirRowsTruthWords) {
  const struct {
    const char* name;
    const char* value;
    bool on;
  } cases[] = {
      // The common rules.
      {"SIVO_HEADLESS", nullptr, false},
      {"SIVO_HEADLESS", " Yes ", true},
      {"SIVO_HEADLESS", "2", false},
      {"SIVO_CLEAN_BUILD_LOOP", nullptr, true},
      {"SIVO_CLEAN_BUILD_LOOP", "OFF", false},
      {"SIVO_CLEAN_BUILD_LOOP", "maybe", true},
      {"SIVO_TOOL_LOOP", nullptr, true},
      {"SIVO_TOOL_LOOP", " Disabled ", false},
      {"SIVO_TOOL_LOOP", "0", false},
      {"SIVO_TOOL_LOOP", "2", true},
      {"SIVO_P2P", " 1 ", true},
      {"SIVO_P2P", "true", false},
      {"SIVO_DISABLE_GENAI", "", true},
      {"SIVO_DISABLE_GENAI", nullptr, false},
      // Words matched as they are: no trimming, no folding.
      {"SIVO_TEST_FIRST", "1", true},
      {"SIVO_TEST_FIRST", " 1", false},
      {"SIVO_AGENTIC_STEER", "off", false},
      {"SIVO_AGENTIC_STEER", "OFF", true},
      // Trimmed but of exact case.
      {"SIVO_BIND_LAN", " yes ", true},
      {"SIVO_BIND_LAN", "Yes", false},
      // Untrimmed but of any case.
      {"SIVO_STRICT_ARTIFACT_GATE", "TRUE", true},
      {"SIVO_STRICT_ARTIFACT_GATE", "true ", false},
      // On when unset, and on only for its words once set.
      {"SIVO_CHAT_TOOL_LOOP", nullptr, true},
      {"SIVO_CHAT_TOOL_LOOP", "Enabled", true},
      {"SIVO_CHAT_TOOL_LOOP", "maybe", false},
      // Off when unset, and a blank value is one of its off words.
      {"SIVO_FILE_AND_VISION_TOOLS", nullptr, false},
      {"SIVO_FILE_AND_VISION_TOOLS", "  ", false},
      {"SIVO_FILE_AND_VISION_TOOLS", "maybe", true},
  };
  for (const auto& c : cases) {
    MapEnv e;
    if (c.value) e.set(c.name, c.value);
    EXPECT_EQ(on(e, c.name), c.on) << c.name << "=" << (c.value ? c.value : "unset");
  }
}

// The docs print a switch's words from the same rule the reader uses.
TEST(EnvTable, SwitchWordsArePrintedFromTheRule) {
  const std::string full = full_table_markdown();
  EXPECT_NE(
      full.find(
          "| `SIVO_TEST_FIRST` | switch | off |  | on: 1 (untrimmed, exact case); any other value off |"),
      std::string::npos);
  EXPECT_NE(full.find("off: blank, 0, false, no, off (exact case); any other value on"), std::string::npos);
  EXPECT_NE(full.find("| `SIVO_DISABLE_GENAI` | switch | off |  | on: any value |"), std::string::npos);
}

TEST(EnvTable, AReaderOfAnotherKindThrows) {
  const MapEnv e;
  EXPECT_THROW((void)on(e, "SIVO_OPERATOR_WORKTREE_ISOLATION"), std::logic_error) << "a word, not a switch";
  EXPECT_THROW((void)integer(e, "SIVO_HEADLESS"), std::logic_error);
  EXPECT_THROW((void)integer(e, "SIVO_OPERATOR_WORKER_SLOTS"), std::logic_error) << "no range of its own";
  EXPECT_THROW((void)seconds(e, "SIVO_RENDER_PROBE_SETTLE_MS"), std::logic_error);
  EXPECT_THROW((void)milliseconds(e, "SIVO_HTTP_HEADER_TIMEOUT_SECS"), std::logic_error);
  EXPECT_THROW((void)path(e, "SIVO_COMPUTE_DEVICES"), std::logic_error);
  EXPECT_EQ(path(MapEnv{{"SIVO_BRAIN_DIR", " /srv/brain "}}, "SIVO_BRAIN_DIR"),
            std::filesystem::path("/srv/brain"));
  EXPECT_EQ(text(MapEnv{{"SIVO_COMPUTE_DEVICES", "  "}}, "SIVO_COMPUTE_DEVICES"), std::nullopt);
}

TEST(EnvDocs, TheFullTableHasOneLinePerRowAndTheFirstRowsAreMarked) {
  const std::string full = full_table_markdown();
  for (const Variable& v : variables())
    EXPECT_NE(full.find("| `" + std::string(v.name) + "` |"), std::string::npos) << v.name;
  const std::string first = first_rows_markdown();
  for (const Variable& v : variables())
    EXPECT_EQ(first.find("| `" + std::string(v.name) + "` |") != std::string::npos, v.first) << v.name;
  // The default of a clamped number and its range are printed from the clamp.
  EXPECT_NE(full.find("| `SIVO_HTTP_HEADER_TIMEOUT_SECS` | seconds | 10 | 1-300 |"), std::string::npos);
}

TEST(EnvDocs, TheReadmeKeepsItsTextAroundTheMarkers) {
  const std::string readme = "# Title\n\nintro\n" + std::string(kFirstRowsBegin) + "\nold rows\n" +
                             std::string(kFirstRowsEnd) + "\nafter\n";
  const auto printed = readme_with_first_rows(readme);
  ASSERT_TRUE(printed);
  EXPECT_EQ(*printed, "# Title\n\nintro\n" + std::string(kFirstRowsBegin) + "\n" + first_rows_markdown() +
                          std::string(kFirstRowsEnd) + "\nafter\n");
  EXPECT_EQ(readme_with_first_rows(*printed), printed) << "printing again changes nothing";
  EXPECT_EQ(readme_with_first_rows("no markers\n"), std::nullopt);
  EXPECT_EQ(readme_with_first_rows(std::string(kFirstRowsEnd) + "\n" + std::string(kFirstRowsBegin)),
            std::nullopt);
}

// What the env_docs test runs: a fresh tree differs, a written one does not, and a README row
// edited by hand differs again.
TEST(EnvDocs, DifferencesAreFoundAndWritten) {
  testing::TempDir root;
  root.write("README.md",
             "# Sivora\n" + std::string(kFirstRowsBegin) + "\n" + std::string(kFirstRowsEnd) + "\n");
  EXPECT_EQ(env_docs_differences(root.path(), false),
            (std::vector<std::string>{"docs/environment.md", "README.md"}));
  EXPECT_EQ(env_docs_differences(root.path(), true).size(), 2u);
  EXPECT_TRUE(env_docs_differences(root.path(), false).empty());
  EXPECT_EQ(read_whole_file(root.path() / "docs" / "environment.md"), full_table_markdown());

  std::string readme = *read_whole_file(root.path() / "README.md");
  readme.replace(readme.find("| off |"), 7, "| on |");
  root.write("README.md", readme);
  EXPECT_EQ(env_docs_differences(root.path(), false), std::vector<std::string>{"README.md"});
  root.write("README.md", "no markers\n");
  EXPECT_EQ(env_docs_differences(root.path(), false),
            std::vector<std::string>{"README.md (its markers are missing)"});
}

}  // namespace
}  // namespace sivo::env
