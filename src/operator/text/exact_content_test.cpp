#include "operator/text/exact_content.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "operator/testing/case_rows.h"
#include "operator/text/exact_content_check.h"

namespace sivo::operator_ {
namespace {

using Text = std::optional<std::string>;

TEST(ExactContent, TheDemandedLiteralOfARequest) {
  const testing::Row<const char*, Text> cases[] = {
      {"Create a.txt with exactly this content: hello", "hello"},
      {"Create a.txt with exactly this content: 'hi there'. Then reply with the path", "hi there"},
      // The phrase table's order, not the place in the text, picks the phrase.
      {"exact content: first. Make b.txt with exactly this content: second", "second"},
      {"write it containing the exact text hello world. Reply with done", "hello world"},
      // An opening quote that never closes is dropped and the text is read unquoted.
      {"with exactly this content: 'open ended", "open ended"},
      {"with exactly this content: 42 (no newline)", "42"},
      {"with exactly this content: (a)", "(a)"},
      {"with exactly this content: f(x)", "f(x)"},
      // The empty span between a fence's first backticks falls back to the unquoted reading.
      {"with exactly this content: ```\nline one\n```", "line one"},
      {"with exactly this content: ```python\nx = 1\n```", "python\nx = 1"},
      // A phrase followed only by white space gives way to the next phrase that has text.
      {"containing exactly 'done', not a file with exactly this content:   ", "done"},
      {"with exactly this content:   ", std::nullopt},
      {"make a file called notes.txt", std::nullopt},
      // The case of the content is kept.
      {"WITH EXACTLY THIS CONTENT: Hello World", "Hello World"},
  };
  testing::expect_rows(cases, [](const char* request) { return extract_exact_content(request); });
}

TEST(ExactContent, FollowingInstructionsAndVisibleWords) {
  const testing::Row<const char*, Text> cases[] = {
      {"Hello world. Then reply with done.", "Hello world"},
      {"3.14", "3.14"},
      {"Done!", "Done"},
      {".", std::nullopt},
      {"'quoted'. Verify it", "quoted"},
      {"One. Two.", "One. Two"},  // "Two" is no follow-up word
  };
  testing::expect_rows(cases, [](const char* content) { return trim_trailing_instructions(content); });

  EXPECT_EQ(expected_visible_text("the visible text 'Hello'."), "Hello");
  EXPECT_EQ(expected_visible_text("a <main> element containing exactly Hi"), "Hi");
  EXPECT_EQ(expected_visible_text("the text"), "the text");  // every lead phrase needs its space
}

TEST(ExactContent, TheStepsOfARequestThatWritesSeveralFiles) {
  const std::vector<ExactContentStep> two = split_request_steps(
      "create /tmp/a.txt with exactly this content: one, then create /tmp/b.txt with exactly this "
      "content: two");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].path, "/tmp/a.txt");
  EXPECT_EQ(two[0].content, "one");
  EXPECT_EQ(two[1].path, "/tmp/b.txt");
  EXPECT_EQ(two[1].content, "two");

  // A step that demands no content has its path alone; relative names are no path mentions.
  const std::vector<ExactContentStep> bare =
      split_request_steps("write ~/x/log.md and then make notes.txt with exactly this content: hi");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].path, "~/x/log.md");
  EXPECT_EQ(bare[0].content, std::nullopt);
}

TEST(ExactContentCheck, TheFileKindPredicates) {
  EXPECT_TRUE(looks_like_html("<html><body></body></html>"));
  EXPECT_FALSE(looks_like_html("<html>"));
  EXPECT_FALSE(looks_like_html("<body><p>Hi</p></body>"));  // no doctype, no html tag
  EXPECT_TRUE(looks_like_html("<!DOCTYPE html><MAIN>Hi</MAIN>"));

  sivo::testing::TempDir dir;
  const std::string lf = dir.write("lf.txt", "hello\n\n").string();
  const std::string crlf = dir.write("crlf.txt", "hello\r\n").string();
  EXPECT_TRUE(file_matches_content(lf, "hello"));
  EXPECT_FALSE(file_matches_content(crlf, "hello"));  // only line feeds are cut
  EXPECT_FALSE(file_matches_content(dir.file("none.txt"), "hello"));
  EXPECT_TRUE(was_written_or_exists("/w/notes.txt", {"/tmp/run/w/notes.txt"}));
  EXPECT_TRUE(was_written_or_exists(lf, {}));
  EXPECT_FALSE(was_written_or_exists(dir.file("none.txt"), {"/other/a.txt"}));
}

// The request's paths are named under `{d}`, the test folder.
std::string in_dir(std::string request, const std::string& dir) {
  for (size_t at = request.find("{d}"); at != std::string::npos; at = request.find("{d}"))
    request.replace(at, 3, dir);
  return request;
}

TEST(ExactContentCheck, TheRequestedFilesReadBackFromDisk) {
  sivo::testing::TempDir dir;
  const std::string d = dir.path().string();
  dir.write("hello.txt", "hello world\n");
  dir.write("crlf.txt", "hello world\r\n");
  dir.write("other.txt", "hello there");
  dir.write("page.html", "<!doctype html><html><body><main>Hi</main></body></html>");
  dir.write("bare.html", "<body><p>Hi</p></body>");
  dir.write("one.txt", "one");
  dir.write("two.txt", "two");
  dir.write("big.png", std::string(64, 'x'));
  dir.write("small.png", std::string(63, 'x'));
  dir.write("bad.txt", "caf\xe9");
  const std::vector<std::string> written = {
      d + "/hello.txt", d + "/crlf.txt", d + "/other.txt", d + "/page.html", d + "/bare.html",
      d + "/one.txt",   d + "/two.txt",  d + "/big.png",   d + "/small.png", d + "/bad.txt"};
  struct Case {
    const char* request;
    std::vector<std::string> written;
    std::optional<ExactContentTarget> answer;
  };
  const std::vector<Case> cases = {
      {"write {d}/hello.txt with exactly this content: hello world", written,
       ExactContentTarget{d + "/hello.txt", "hello world"}},
      // The demand's own follow-up is no part of the content.
      {"write {d}/hello.txt with exactly this content: hello world. Then tell me the path", written,
       ExactContentTarget{d + "/hello.txt", "hello world"}},
      {"write {d}/crlf.txt with exactly this content: hello world", written, std::nullopt},
      {"write {d}/other.txt with exactly this content: hello world", written, std::nullopt},
      {"write {d}/none.txt with exactly this content: hello world", written, std::nullopt},
      {"write {d}/bad.txt with exactly this content: caf", written, std::nullopt},
      // No demanded content, no answer; no path, no answer.
      {"write {d}/hello.txt", written, std::nullopt},
      {"write hello.txt with exactly this content: hello world", written, std::nullopt},
      {"make {d}/page.html with exactly this content: a <main> element containing exactly Hi", written,
       ExactContentTarget{d + "/page.html", "a <main> element containing exactly Hi"}},
      {"make {d}/bare.html with exactly this content: Hi", written, std::nullopt},
      // A demand whose words are only punctuation names nothing a page could show.
      {"make {d}/page.html with exactly this content: ;", written, std::nullopt},
      {"create {d}/page.html with exactly this content: the visible text 'Hi', then write {d}/one.txt with "
       "exactly this content: one",
       written, ExactContentTarget{d + "/page.html, " + d + "/one.txt", ""}},
      {"create {d}/bare.html with exactly this content: Hi, then write {d}/one.txt with exactly this "
       "content: "
       "one",
       written, std::nullopt},
      {"draw {d}/big.png", written, ExactContentTarget{d + "/big.png", ""}},
      {"draw {d}/small.png", written, std::nullopt},
      {"draw {d}/big.png", {d + "/hello.txt"}, std::nullopt},  // on disk but not written by the run
      {"create {d}/one.txt with exactly this content: one, then create {d}/two.txt with exactly this "
       "content: two",
       written, ExactContentTarget{d + "/one.txt, " + d + "/two.txt", ""}},
      {"create {d}/one.txt with exactly this content: one, then create {d}/two.txt with exactly this "
       "content: three",
       written, std::nullopt},
      {"create {d}/one.txt with exactly this content: one, then create {d}/three.txt with exactly this "
       "content: three",
       written, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string request = in_dir(c.request, d);
    const auto answer = verify_exact_content_file(request, c.written);
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << request;
    if (!answer) continue;
    EXPECT_EQ(answer->target, c.answer->target) << request;
    EXPECT_EQ(answer->expected, c.answer->expected) << request;
  }
}

TEST(ExactContentCheck, ARunsPathsAreReadWhereTheRunLandedThem) {
  // The request names the person's folder; the run wrote into its own copy of it.
  sivo::testing::TempDir dir;
  const std::string copy = dir.path().string() + "/copy";
  dir.write("copy/notes.txt", "done\n");
  const ExactContentPlaces places{
      .home = dir.path().string(), .landed = [&](std::string_view path) {
        const std::string from = dir.path().string() + "/person";
        return path.starts_with(from) ? copy + std::string(path.substr(from.size())) : std::string(path);
      }};
  const std::string request = "write ~/person/notes.txt with exactly this content: done";
  const auto answer = verify_exact_content_file(request, {copy + "/notes.txt"}, places);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->target, dir.path().string() + "/person/notes.txt");
  EXPECT_EQ(answer->expected, "done");
  EXPECT_FALSE(verify_exact_content_file(request, {copy + "/notes.txt"}, {.home = dir.path().string()}));
}

}  // namespace
}  // namespace sivo::operator_
