// The report reader on reports written by a real pytest run and on a table of hand-written ones
// (self-closing testcases, a byte-order mark, "--" in a comment, cut-off reports).
#include "gitops/junit_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/process.h"
#include "core/testing/temp_dir.h"

namespace sivo::gitops {
namespace {

using sivo::testing::TempDir;
using Cases = std::vector<JunitCaseResult>;

TEST(JunitReport, ReadsWhatPytestWrites) {
  TempDir dir;
  dir.write("tests/__init__.py", "");
  dir.write("tests/test_login.py",
            "import pytest\n"
            "def test_ok():\n    assert True\n"
            "def test_bad():\n    assert 1 == 2\n"
            "@pytest.mark.skip(reason='later')\n"
            "def test_skipped():\n    pass\n"
            "class TestForm:\n"
            "    def test_inside(self):\n        print('out <&> \"quoted\"')\n"
            "    def test_raises(self):\n        raise RuntimeError('x')\n");
  dir.write("tests/test_other.py", "def test_elsewhere():\n    assert True\n");
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-m", "pytest", "-q", "-p", "no:cacheprovider", "--junitxml", dir.file("report.xml"), "tests"};
  spec.working_dir = dir.path();
  // Debian's interpreter, which has pytest, comes first.
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  const auto run = run_process(spec);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->exit_code, 1) << run->out << run->err;
  for (const char* test_file : {"tests/test_login.py", "tests\\test_login.py", "tests/test_login"}) {
    SCOPED_TRACE(test_file);
    const auto read = read_junit_report(dir.path() / "report.xml", test_file);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (Cases{{"tests.test_login::test_ok", true},
                            {"tests.test_login::test_bad", false},
                            {"tests.test_login::test_skipped", false},
                            {"tests.test_login.TestForm::test_inside", true},
                            {"tests.test_login.TestForm::test_raises", false}}));
  }
}

TEST(JunitReport, TableOfReports) {
  struct Case {
    const char* what;
    std::string xml;
    std::string test_file;
    Cases expected;
    std::string error;  // the start of the error text when the read fails
  };
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><testsuites><testsuite name=\"pytest\">";
  const std::string tail = "</testsuite></testsuites>";
  const Case cases[] = {
      {"self-closing testcase matched by file",
       head + "<testcase classname=\"tests.test_a\" name=\"t1\" file=\"tests/test_a.py\"/>" + tail,
       "tests\\test_a.py",
       {{"tests.test_a::t1", true}},
       ""},
      {"byte-order mark",
       "\xEF\xBB\xBF" + head + "<testcase classname=\"tests.test_a\" name=\"t1\"/>" + tail,
       "tests/test_a.py",
       {{"tests.test_a::t1", true}},
       ""},
      {"double hyphen in a comment",
       head + "<!-- run -- again --><testcase classname=\"tests.test_a\" name=\"t\"></testcase>" + tail,
       "tests/test_a.py",
       {{"tests.test_a::t", true}},
       ""},
      {"failure, error and skipped fail; output and properties do not",
       head +
           "<testcase classname=\"tests.test_a\" name=\"f\"><failure message=\"x\">boom &amp; "
           "more</failure></testcase>"
           "<testcase classname=\"tests.test_a\" name=\"e\"><error/></testcase>"
           "<testcase classname=\"tests.test_a\" name=\"s\"><skipped/></testcase>"
           "<testcase classname=\"tests.test_a\" name=\"o\"><system-out>&lt;ok&gt;</system-out><properties/>"
           "</testcase>" +
           tail,
       "tests/test_a.py",
       {{"tests.test_a::f", false},
        {"tests.test_a::e", false},
        {"tests.test_a::s", false},
        {"tests.test_a::o", true}},
       ""},
      {"failure outside any testcase",
       head + "<failure/><testcase classname=\"tests.test_a\" name=\"t\"/>" + tail,
       "tests/test_a.py",
       {{"tests.test_a::t", true}},
       ""},
      {"a module that only shares the prefix",
       head +
           "<testcase classname=\"tests.test_ab\" name=\"x\"/>"
           "<testcase classname=\"tests.test_ab\" name=\"y\" file=\"tests/test_a.py\"/>" +
           tail,
       "tests/test_a.py",
       {{"tests.test_ab::y", true}},
       ""},
      {"no classname, matching file",
       head + "<testcase name=\"n\" file=\"tests/test_a.py\"/>" + tail,
       "tests/test_a.py",
       {{"::n", true}},
       ""},
      {"prefixed element counts, prefixed attribute does not",
       head +
           "<j:testcase classname=\"tests.test_a\" name=\"p\"></j:testcase>"
           "<testcase j:classname=\"tests.test_a\" name=\"q\"/>" +
           tail,
       "tests/test_a.py",
       {{"tests.test_a::p", true}},
       ""},
      {"character references in attributes",
       head + "<testcase classname=\"tests.test_a\" name=\"t[&#955;&#x3bb;&lt;]\"/>" + tail,
       "tests/test_a.py",
       {{"tests.test_a::t[λλ<]", true}},
       ""},
      {"the same testcase twice",
       head +
           "<testcase classname=\"tests.test_a\" name=\"t\"/>"
           "<testcase classname=\"tests.test_a\" name=\"t\"><failure/></testcase>" +
           tail,
       "tests/test_a.py",
       {{"tests.test_a::t", true}, {"tests.test_a::t", false}},
       ""},
      {"cut off after the last complete testcase",
       head +
           "<testcase classname=\"tests.test_a\" name=\"a\"></testcase><testcase classname=\"tests.test_a\" "
           "name=\"b\"><system-out>half",
       "tests/test_a.py",
       {{"tests.test_a::a", true}},
       ""},
      {"empty file", "", "tests/test_a.py", {}, ""},
      {"cut off inside a tag",
       head + "<testcase classname=\"tests.test_a\" na",
       "tests/test_a.py",
       {},
       "junit report parse error: "},
      {"cut off inside a comment",
       head + "<!-- never closed",
       "tests/test_a.py",
       {},
       "junit report parse error: "},
      {"suite closed while a testcase is open",
       head + "<testcase classname=\"tests.test_a\" name=\"a\">" + tail,
       "tests/test_a.py",
       {},
       "junit report parse error: "},
      {"end tag without an open element",
       "</testsuite>",
       "tests/test_a.py",
       {},
       "junit report parse error: "},
      {"bare ampersand in text",
       head + "<system-out>a & b</system-out>" + tail,
       "tests/test_a.py",
       {},
       "junit report parse error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = read_junit_report_text(c.xml, c.test_file);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, c.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
    }
  }
}

TEST(JunitReport, UnreadableReports) {
  TempDir dir;
  const auto missing = read_junit_report(dir.path() / "none.xml", "tests/test_a.py");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("junit report unreadable ("));
  EXPECT_TRUE(missing.error().message.ends_with(") - pytest did not finish writing it (os._exit / crash?)"));
  dir.write("bad.xml", "<testsuite>\xff\xfe</testsuite>");
  const auto bad = read_junit_report(dir.path() / "bad.xml", "tests/test_a.py");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("junit report unreadable ("));
}

}  // namespace
}  // namespace sivo::gitops
