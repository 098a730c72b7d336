#include "operator/text/request/target.h"

#include <gtest/gtest.h>

#include "operator/testing/case_rows.h"


namespace sivo::operator_ {
namespace {

TEST(RequestTarget, TargetStateOfTheRequest) {
  const RequestRead read;
  struct Case {
    const char* request;
    std::optional<bool> exists;
    TargetState state;
  };
  const Case cases[] = {
      {"please fix the login page", false, TargetState::discovery},
      {"Build a landing page", false, TargetState::fresh_create},
      {"Build a landing page", true, TargetState::existing_edit},
      {"anything", std::nullopt, TargetState::discovery},
      {"  ", false, TargetState::discovery},
      {"make it match the existing style", false, TargetState::discovery},
      {"Could you write a poem page", false, TargetState::fresh_create},
      {"## Operator request\nrefactor the menu", false, TargetState::discovery},
      {"research and write a report page", false, TargetState::fresh_create},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_target_state(c.request, c.exists, read), c.state) << c.request;
  // A named file path of a task that changes files is a discovery, even after a making verb.
  RequestRead changes;
  changes.changes_files = Tristate::yes;
  EXPECT_EQ(decide_target_state("create /w/site/index.html with a counter", false, changes),
            TargetState::discovery);
  EXPECT_EQ(decide_target_state("create /w/site/index.html with a counter", false, read),
            TargetState::fresh_create);
  EXPECT_EQ(decide_target_state("create a counter page", false, changes), TargetState::fresh_create);
  EXPECT_EQ(clean_request_text("## Operator request\n  do it  "), "do it");
  EXPECT_EQ(clean_request_text(" as is "), " as is ");
  EXPECT_TRUE(is_web_page_path(std::filesystem::path("a/B.HTM")));
  EXPECT_FALSE(is_web_page_path(std::nullopt));
}

TEST(RequestTarget, HttpRoutesOfABackendRequest) {
  using Routes = std::vector<std::pair<std::string, std::string>>;
  const testing::Row<const char*, Routes> cases[] = {
      {"POST /api/items and GET /api/items/:id", {{"POST", "/api/items"}, {"GET", "/api/items/:id"}}},
      {"see /tmp/out", {}},
      {"the /health endpoint", {}},
      {"expose an endpoint /health.", {{"GET", "/health"}}},
      {"a route to /data/x and /api/graph", {{"GET", "/api/graph"}}},
      {"GET /a GET /a", {{"GET", "/a"}}},
      {"GET /a GET /b GET /c GET /d GET /e GET /f GET /g",
       {{"GET", "/a"}, {"GET", "/b"}, {"GET", "/c"}, {"GET", "/d"}, {"GET", "/e"}, {"GET", "/f"}}},
  };
  testing::expect_rows(cases, [](const char* text) { return extract_http_routes(text); });
}

TEST(RequestTarget, SubjectOfAnAppRequest) {
  const testing::Row<const char*, std::optional<std::string>> cases[] = {
      {"a simple recipe app", "recipe"},  {"manage my books", std::nullopt},
      {"manage books", "books"},          {"a todo list", "todo"},
      {"a simple web app", std::nullopt}, {"Build a Habit Tracker!", "habit"},
  };
  testing::expect_rows(cases, [](const char* text) { return app_subject_noun(text); });
}

}  // namespace
}  // namespace sivo::operator_
