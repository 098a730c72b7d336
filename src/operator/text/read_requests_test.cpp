// The read routes' readers: the paths and the address a request names, the review choice's text
// test, and the blocks, prompts and checks the routes build from what they read.
#include "operator/text/read_requests.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {
namespace {

TEST(ReadRequests, ThePathsARequestNamesComeOnceTrimmedOfTheirPunctuation) {
  struct Case {
    std::string request;
    std::vector<std::string> paths;  // all of them, in any order
  };
  const std::vector<Case> cases = {
      {"read /tmp/a/notes.txt and tell me what it says", {"/tmp/a/notes.txt"}},
      {"what is in (./docs/plan.md)?", {"./docs/plan.md"}},
      {"compare \"src/a.py\", src/a.py and `lib/b.rs`.", {"src/a.py", "lib/b.rs"}},
      {"how many files are in ~/photos/ ?", {"~/photos/"}},
      {"tell me a joke", {}},
      {"look at / please", {}},
      {"review src/app.ts and (docs/readme.md).", {"src/app.ts", "docs/readme.md"}},
      // A library file is left out; the person's own file stays.
      {"review app.js, three.min.js and style.css", {"app.js", "style.css"}},
      // A no-break or em space between words separates them like a blank.
      {"read\u00a0src/a.py\u2003and lib/b.rs", {"src/a.py", "lib/b.rs"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> got = request_path_mentions(c.request);
    for (const auto& path : c.paths)
      EXPECT_NE(std::find(got.begin(), got.end(), path), got.end()) << c.request << " misses " << path;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::count(got.begin(), got.end(), got[i]), 1) << c.request << ": " << got[i];
    EXPECT_EQ(got.size(), c.paths.size()) << c.request << ": " << join_texts(got, ", ");
  }
}

TEST(ReadRequests, TheFirstAddressOfARequestGetsTheSecureSchemeWhenItHasNone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Summarize https://example.com/page.", "https://example.com/page."},
      {"go to news.example.com and tell me the title", "https://news.example.com"},
      {"what does (`www.site.org`) say?", "https://www.site.org"},
      {"fetch http://plain.example.net/x, then explain", "http://plain.example.net/x"},
      {"read notes.txt", std::nullopt},
      {"visit 127.0.0.1", std::nullopt},
      {"summarize\u00a0example.com/page\u2003please", "https://example.com/page"},
  };
  for (const auto& [request, url] : cases) EXPECT_EQ(first_url_in_text(request), url) << request;
}

TEST(ReadRequests, CodeToReviewIsNamedByAPathAnExtensionOrADeclaration) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"review src/lib.rs for bugs", true},       {"review parser.py", true},
      {"audit this: fn main() {}", true},         {"audit the function", false},
      {"is struct Point right?", true},           {"review my essay about trees", false},
  };
  for (const auto& [request, named] : cases) EXPECT_EQ(names_code_to_review(request), named) << request;
}

TEST(ReadRequests, AFileBlockShowsItsFirst8000CharactersAndSaysWhenItWasCut) {
  const std::string exact(8000, 'a');
  EXPECT_EQ(local_read_file_block("n.txt", exact), "\n\n--- Contents of n.txt ---\n" + exact);
  // Characters, not bytes: 8001 two-byte characters keep 8000 of them.
  std::string wide;
  for (int i = 0; i < 8001; ++i) wide += "\xC3\xA9";
  const std::string block = local_read_file_block("w.txt", wide);
  ASSERT_TRUE(block.ends_with("\n... (truncated)"));
  EXPECT_EQ(text::char_count(block), text::char_count("\n\n--- Contents of w.txt ---\n") + 8000 +
                                         text::char_count("\n... (truncated)"));
}

TEST(ReadRequests, AFolderBlockListsTheFirst500NamesInByteOrder) {
  std::vector<std::string> names;
  for (int i = 599; i >= 0; --i) names.push_back("f" + std::to_string(1000 + i));
  const std::string block = local_read_folder_block("/d", names);
  const std::string head = "\n\n--- Files in /d (one per line; count/filter these yourself for the answer) ---\n";
  ASSERT_TRUE(block.starts_with(head + "f1000\nf1001\n"));
  EXPECT_TRUE(block.ends_with("f1499\n... (listing truncated)"));
  EXPECT_EQ(block.find("f1500"), std::string::npos);
  EXPECT_EQ(local_read_folder_block("/e", {"b", "a"}), "\n\n--- Files in /e (one per line; count/filter these "
                                                        "yourself for the answer) ---\na\nb");
}

TEST(ReadRequests, TheLocalReadPromptCarriesTheMaterialOrAsksForThePath) {
  const std::string found = local_read_prompt("what is in x?", "\n\n--- Contents of x ---\nhello");
  EXPECT_TRUE(found.starts_with("what is in x?\n\nThe information you need is already gathered below"));
  EXPECT_NE(found.find("if asked \"how many X\", count"), std::string::npos);
  EXPECT_TRUE(found.ends_with("nothing should be modified.\n\n--- Contents of x ---\nhello"));
  const std::string missing = local_read_prompt("what is in y?", "");
  EXPECT_EQ(missing, "what is in y?\n\n(The referenced file or directory could not be found or read. Tell the "
                     "user plainly that you could not find it and ask for the correct path. Do not invent "
                     "contents.)");
}

TEST(ReadRequests, AReviewBlockNumbersTheLinesAndCountsTheWholeFile) {
  EXPECT_EQ(review_file_block("a.py", "x = 1\ny = 2\n"), "\n\n--- a.py (2 lines) ---\n    1  x = 1\n    2  y = 2");
  // 50000 characters in 1000 lines of 49 characters and a line break: the header counts 1000, the
  // block shows the first 40000 characters and ends with the note.
  std::string big;
  for (int i = 0; i < 1000; ++i) big += std::string(49, 'q') + "\n";
  const std::string block = review_file_block("big.rs", big);
  EXPECT_TRUE(block.starts_with("\n\n--- big.rs (1000 lines) ---\n    1  "));
  EXPECT_TRUE(block.ends_with("\n... (file truncated at 40000 chars)"));
  EXPECT_NE(block.find("\n  800  "), std::string::npos);
  EXPECT_EQ(block.find("\n  801  "), std::string::npos);
}

TEST(ReadRequests, TheMainHeadingIsAnsweredOnlyWhenAskedFor) {
  const std::string page = "<html><body><H1 class=\"t\">Hello <em>brave</em> world</H1><p>x</p></body></html>";
  EXPECT_EQ(page_heading_answer("what does the main h1 heading of it say?", page), "Hello brave world");
  EXPECT_EQ(page_heading_answer("summarize the page", page), std::nullopt);
  EXPECT_EQ(page_heading_answer("tell me the <h1>", "intro\n#nope\n  # Title Here  \n"), "Title Here");
  EXPECT_EQ(page_heading_answer("tell me the h1 text", "<h1> <b></b> </h1>\n# Fallback"), "Fallback");
  EXPECT_EQ(page_heading_answer("tell me the h1 text", "no heading at all"), std::nullopt);
}

TEST(ReadRequests, FailedFetchesAndAnswersThatClaimOneAreRecognised) {
  EXPECT_TRUE(fetch_result_failed(""));
  EXPECT_TRUE(fetch_result_failed("  \n Fetch blocked: loopback address"));
  EXPECT_TRUE(fetch_result_failed("Fetch error: timed out"));
  EXPECT_TRUE(fetch_result_failed("Error reading response: reset"));
  EXPECT_FALSE(fetch_result_failed("{\"ok\":true,\"text\":\"Fetch error is a heading\"}"));
  EXPECT_TRUE(answer_claims_failed_fetch("Sorry, the fetch failed."));
  EXPECT_TRUE(answer_claims_failed_fetch("I couldn't access that page."));
  EXPECT_FALSE(answer_claims_failed_fetch("The page says hello."));
  EXPECT_FALSE(answer_claims_failed_fetch(std::string(190, 'x') + " fetch failed once"));
}

TEST(ReadRequests, TheWebReadPromptSaysThePageWasFetchedAndCarriesIt) {
  const std::string prompt = web_read_prompt("summarize https://a.example", "https://a.example", "PAGE");
  EXPECT_TRUE(prompt.starts_with("summarize https://a.example\n\nThe page below WAS fetched successfully from "
                                 "https://a.example. Answer the user's question"));
  EXPECT_TRUE(prompt.ends_with("do not modify files.\n\n--- Page content from https://a.example ---\nPAGE"));
}

}  // namespace
}  // namespace sivo::operator_
