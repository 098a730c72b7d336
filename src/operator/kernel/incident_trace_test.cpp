#include "operator/kernel/incident_trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(IncidentTrace, TracesArePrivateClippedAndCapped) {
  sivo::testing::TempDir dir;
  const fs::path folder = dir.path() / "incidents";
  PairingReport report;
  report.duplicate_tool_use_ids = {"a"};
  report.raw_tool_result_blocks =
      json::array({{{"type", "tool_result"}, {"tool_use_id", "a"}, {"content", std::string(50000, 's')}}});
  const std::string fingerprint = pairing_fingerprint(report, "some/model.gguf");
  EXPECT_EQ(fingerprint, "tool_result_bijection:v1:missing=0:duplicate=1:orphan=0:model=some/model.gguf");
  const json trace = pairing_trace(report, {{"a", "read_file", {}}}, json::array(), "some/model.gguf");
  const std::optional<fs::path> path = write_incident_trace(folder, fingerprint, trace);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->filename().string().starts_with(
      "tool_result_bijection_v1_missing_0_duplicate_1_orphan_0_model_some_model_gguf_"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(*path);
  std::stringstream text;
  text << in.rdbuf();
  const json stored = json::parse(text.str());
  const std::string kept = stored["input"]["raw_tool_result_blocks"][0]["content"];
  EXPECT_LT(kept.size(), 2100u) << "the raw result is clipped";
  // A character of several bytes is one character of the name, so one "_".
  const std::optional<fs::path> accented = write_incident_trace(folder, "model=m\u00f6del", trace);
  ASSERT_TRUE(accented);
  EXPECT_TRUE(accented->filename().string().starts_with("model_m_del_")) << accented->filename();
  fs::remove(*accented);
  for (size_t i = 0; i < kTracesKept + 5; ++i) ASSERT_TRUE(write_incident_trace(folder, fingerprint, trace));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.path().extension() == ".json";
  EXPECT_EQ(files, kTracesKept);
}

}  // namespace
}  // namespace sivo::operator_::kernel
