// The read routes' choice (the review, the local read, the web read) from the request's text and
// its request read, and the fixed texts of their model calls.
#include "operator/branches/read_routes.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "operator/model/security_contract.h"

namespace sivo::operator_ {
namespace {

RequestRead read_with(Tristate reviews, std::string makes = "words") {
  RequestRead read;
  read.makes = std::move(makes);
  read.reviews_existing_work = reviews;
  return read;
}

RequestRead changing_files() {
  RequestRead read;
  read.changes_files = Tristate::yes;
  return read;
}

TEST(ReadRoutes, EachRequestTakesTheRouteItsTextAndReadGive) {
  struct Case {
    std::string request;
    RequestRead read;
    bool review, local, web;
  };
  const std::vector<Case> cases = {
      {"review src/lib.rs for bugs", read_with(Tristate::yes), true, false, false},
      {"review src/lib.rs for bugs", read_with(Tristate::unknown), false, false, false},
      {"please review parser.py", read_with(Tristate::yes), true, false, false},
      {"read /tmp/x/notes.txt and tell me what it says", read_with(Tristate::no), false, true, false},
      {"read what is in /tmp/x but do not modify anything", read_with(Tristate::no), false, true, false},
      // The desktop is the run's road: no read route.
      {"read /tmp/x/notes.txt and tell me what it says", read_with(Tristate::no, "drive_this_computer"), false,
       false, false},
      {"fix /tmp/x/notes.txt", read_with(Tristate::no), false, false, false},
      // A request read as changing files is work, whatever read words it holds.
      {"read /tmp/x/notes.txt and tell me what it says", changing_files(), false, false, false},
      {"summarize https://example.com/a/b", changing_files(), false, false, false},
      {"tell me a joke", read_with(Tristate::no), false, false, false},
      // A request with an address never takes the local read, even with a path in it.
      {"summarize https://example.com/a/b", read_with(Tristate::no), false, false, true},
      {"go to news.example.com and tell me the title", read_with(Tristate::no), false, false, true},
      {"fix the page at https://example.com", read_with(Tristate::no), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_is_code_review(c.request, c.read), c.review) << c.request;
    EXPECT_EQ(request_is_local_read(c.request, c.read), c.local) << c.request;
    EXPECT_EQ(request_is_web_read(c.request, c.read), c.web) << c.request;
  }
}

TEST(ReadRoutes, TheSystemTextsOpenWithTheSecurityContract) {
  const std::string direct = direct_answer_system_text();
  ASSERT_TRUE(direct.starts_with(std::string(security_contract_text()) + "\n\nYou are Sivo Operator. Answer "
                                                                         "directly and concisely."));
  EXPECT_TRUE(direct.ends_with("as a substitute for a local generation request."));
  const std::string_view reviewer = code_reviewer_prompt();
  EXPECT_TRUE(reviewer.starts_with("You are a meticulous senior code reviewer. Review the line-numbered code below "
                                   "EXHAUSTIVELY for REAL defects - do not be shallow."));
  EXPECT_NE(reviewer.find("`[SEVERITY] file:line - problem | trigger: <one concrete input/example that exhibits "
                          "it> | why: <the bug> | fix: <the change>`"),
            std::string_view::npos);
  EXPECT_NE(reviewer.find("`MOST IMPORTANT: <the single highest-priority fix>`"), std::string_view::npos);
  EXPECT_TRUE(reviewer.ends_with("A shallow or incomplete review is a failure."));
  EXPECT_EQ(text::char_count(reviewer), 967u);
}

}  // namespace
}  // namespace sivo::operator_
