#include "core/python_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "core/testing/installed.h"
#include "core/testing/temp_dir.h"

namespace sivo {
namespace {

namespace fs = std::filesystem;

void write_pyrunner_exe(const fs::path& p, const std::string& body) {
  std::ofstream(p) << body;
  fs::permissions(p, fs::perms::owner_all);
}

TEST(PythonLookup, OverrideThenPython3ThenPython) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  fs::create_directories(dir.path() / "a" / "python3");  // a folder, passed over
  write_pyrunner_exe(dir.path() / "b" / "python", "#!/bin/sh\n");
  write_pyrunner_exe(dir.path() / "b" / "python3", "#!/bin/sh\n");
  write_pyrunner_exe(dir.path() / "mine", "#!/bin/sh\n");
  const std::string path_value = (dir.path() / "a").string() + ":" + (dir.path() / "b").string();

  struct Case {
    const char* what;
    std::optional<std::string> override_value;
    bool drop_python3;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"python3 before python", std::nullopt, false, dir.path() / "b" / "python3"},
      {"python when python3 is missing", std::nullopt, true, dir.path() / "b" / "python"},
      {"override path", (dir.path() / "mine").string(), false, dir.path() / "mine"},
      {"override name on PATH", "python", false, dir.path() / "b" / "python"},
      {"blank override ignored", "   ", false, dir.path() / "b" / "python3"},
      {"override that is missing finds nothing", "/nonexistent/py", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.drop_python3) fs::remove(dir.path() / "b" / "python3");
    MapEnv env{{"PATH", path_value}};
    if (c.override_value) env.set("SIVO_PYTHON", *c.override_value);
    EXPECT_EQ(find_python(env), c.expected);
    EXPECT_EQ(is_python_on_path(env), c.expected.has_value());
    if (c.drop_python3) write_pyrunner_exe(dir.path() / "b" / "python3", "#!/bin/sh\n");
  }
}

TEST(PythonRunner, ReportsOutputsExitCodeAndErrors) {
  MapEnv none{{"PATH", "/nonexistent"}};
  const auto missing = run_python_process({"-c", "print(1)"}, {}, none);
  ASSERT_TRUE(std::holds_alternative<PythonRunError>(missing));
  EXPECT_EQ(describe_python_run_error(missing), python_unavailable_error());
  // An interpreter that cannot be started is told as a command that failed to start.
  testing::TempDir not_runnable;
  std::ofstream(not_runnable.path() / "python3") << "not a program\n";
  PythonRunOptions unstartable;
  unstartable.interpreter = not_runnable.path() / "python3";
  const std::string refused = describe_python_run_error(run_python_process({"-c", "print(1)"}, unstartable, none));
  EXPECT_TRUE(refused.starts_with("could not start python: failed to start command: ")) << refused;

  EXPECT_FALSE(python_available(none));

  MapEnv system{{"PATH", "/usr/bin:/bin"}};
  SIVO_SKIP_UNLESS_INSTALLED(is_python_on_path(system)) << "no python3";
  EXPECT_TRUE(python_available(system));
  testing::TempDir broken;
  write_pyrunner_exe(broken.path() / "python3", "#!/bin/sh\nexit 1\n");
  EXPECT_FALSE(python_available(MapEnv{{"PATH", broken.path().string()}}))
      << "an interpreter that fails --version";
  const auto ran = run_python_process(
      {"-c", "import sys; sys.stdout.write('a'); sys.stderr.write('b'); sys.exit(1)"}, {}, system);
  ASSERT_TRUE(std::holds_alternative<PythonRunOutput>(ran));
  const auto& out = std::get<PythonRunOutput>(ran);
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(describe_python_run_error(ran), "ab");

  PythonRunOptions slow;
  slow.time_limit = std::chrono::milliseconds(300);
  const auto timed = run_python_process({"-c", "import time; time.sleep(30)"}, slow, system);
  EXPECT_EQ(describe_python_run_error(timed), "python timed out");

  PythonRunOptions fed;
  fed.stdin_text =
      "\xff"
      "abc";
  const auto echoed =
      run_python_process({"-c", "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read())"}, fed, system);
  ASSERT_TRUE(std::holds_alternative<PythonRunOutput>(echoed));
  EXPECT_EQ(std::get<PythonRunOutput>(echoed).stdout_text,
            "\xEF\xBF\xBD"
            "abc");  // replaced, not rejected
}

TEST(PythonRunner, ChildSeesOnlyTheAllowListedEnvironment) {
  MapEnv system{{"PATH", "/usr/bin:/bin"}};
  SIVO_SKIP_UNLESS_INSTALLED(is_python_on_path(system)) << "no python3";
  ::setenv("OPENAI_API_KEY", "sk-test-should-not-leak", 1);
  const auto ran = run_python_process(
      {"-c", "import os; print(os.environ.get('OPENAI_API_KEY', 'absent'), 'PATH' in os.environ)"}, {},
      system);
  ::unsetenv("OPENAI_API_KEY");
  ASSERT_TRUE(std::holds_alternative<PythonRunOutput>(ran));
  EXPECT_EQ(std::get<PythonRunOutput>(ran).stdout_text, "absent True\n");
}

}  // namespace
}  // namespace sivo
