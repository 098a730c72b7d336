#include "operator/entry/kernel_route.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(KernelRoute, TheSwitchTakesOnlyItsExactWords) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},   {"true", true}, {"on", true},
      {"TRUE", false},       {" 1", false}, {"0", false}};
  for (const auto& [value, on] : cases) {
    MapEnv env;
    if (value) env.set("SIVO_KERNEL_ALL_BUILDS", *value);
    EXPECT_EQ(kernel_all_builds_enabled(env), on) << value.value_or("<unset>");
  }
}

TEST(KernelRoute, TheOutputIsTheFirstNamedFileStillToBeMade) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "old.py") << "x = 1\n";
  // A missing file is a candidate; so is an existing one the request mentions.
  EXPECT_EQ(kernel_output_path({"old.py", "new.py"}, "Use old.py to write new.py", dir.path()),
            dir.path() / "new.py");
  EXPECT_EQ(kernel_output_path({"old.py"}, "Update OLD.PY please", dir.path()), dir.path() / "old.py");
  // An existing file the request does not name by its file name is no candidate.
  fs::create_directories(dir.path() / "lib");
  std::ofstream(dir.path() / "lib" / "keep.py") << "y = 2\n";
  EXPECT_EQ(kernel_output_path({"lib/keep.py"}, "Tidy the library", dir.path()), std::nullopt);
  EXPECT_EQ(kernel_output_path({"/abs/tool.py"}, "Write /abs/tool.py", dir.path()), fs::path("/abs/tool.py"));
  EXPECT_EQ(kernel_output_path({}, "Write something", dir.path()), std::nullopt);
}

}  // namespace
}  // namespace sivo::operator_
