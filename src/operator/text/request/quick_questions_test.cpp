#include "operator/text/request/quick_questions.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(RequestPredicates, StudioAndSourceFiles) {
  EXPECT_TRUE(mentions_studio_app("Open the studio app and make a scene"));
  EXPECT_FALSE(mentions_studio_app("a studio apartment"));
  EXPECT_TRUE(request_names_source_file("fix main.rs please"));
  EXPECT_TRUE(request_names_source_file("the bug is in util.h"));
  EXPECT_FALSE(request_names_source_file("write notes.txt"));
  EXPECT_FALSE(request_names_source_file("a .py file"));
}

TEST(RequestPredicates, DomainsAndWebTargets) {
  struct Case {
    const char* word;
    bool domain;
  };
  const Case cases[] = {{"news.example.com.", true}, {"https://x", true},  {"www.a", true},
                        {"127.0.0.1", false},        {"notes.txt", false}, {"./a.com", false},
                        {"(site.org)", true},        {"host", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_url_or_domain(c.word), c.domain) << c.word;
  EXPECT_TRUE(mentions_web_target("visit news.example.com. and tell me"));
  EXPECT_TRUE(mentions_web_target("go to news.example.com and tell me the title"));
  EXPECT_FALSE(mentions_web_target("go to notes.txt"));
  EXPECT_FALSE(mentions_web_target("visit 127.0.0.1"));
  EXPECT_TRUE(mentions_web_target("please open the website for me"));
}

TEST(RequestPredicates, ReadOnlyRequests) {
  struct Case {
    const char* request;
    bool local_read;
    bool web_read;
  };
  const Case cases[] = {
      {"Read what is in /tmp/x but do not modify anything", true, false},
      {"show me the log", true, false},
      {"fix the log parser", false, false},
      {"Summarize https://news.example.com/today", false, true},
      {"Fix the page at https://news.example.com/today", false, false},
      {"go to news.example.com and tell me the title", false, true},
      {"make a page", false, false},
      // A read verb counts where a word starts: the bread of a bakery's text is no "read".
      {"a landing page for my bakery in crumb.html with the exact text \"Fresh bread & rolls\"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_read_request(c.request), c.local_read) << c.request;
    EXPECT_EQ(is_web_read_request(c.request), c.web_read) << c.request;
  }
  EXPECT_EQ(blank_no_change_phrases("read it, do not modify it"), "read it,   it ");
}

TEST(RequestPredicates, AnswerableWithoutFiles) {
  struct Case {
    const char* request;
    bool answerable_flag;
    bool answerable;
  };
  const Case cases[] = {
      {"What is 2+2?", true, true},
      {"what is in notes.txt?", true, false},
      {"is version 1.2 out", true, true},
      // A number is no file name: its stem has no letter.
      {"what is pi to 3.14 precision", true, true},
      {"what is in /etc/hosts", true, false},
      {"what is in ~/notes", true, false},
      {"what is in C:\\data", true, false},
      // A route of a web service is no path on this machine.
      {"what does GET /api/users return", true, true},
      {"What is 2+2?", false, false},
      {"   ", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answerable_without_files(c.request, c.answerable_flag), c.answerable) << c.request;
}

}  // namespace
}  // namespace sivo::operator_
