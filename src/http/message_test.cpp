#include "http/message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::http {
namespace {

TEST(Headers, LookupIgnoresCaseAndKeepsOrderAndRepeats) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Content-Type", "text/plain");
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_FALSE(h.get("content-length").has_value());
  ASSERT_EQ(h.items().size(), 3u);
  EXPECT_EQ(h.items()[2].second, "b=2");

  h.set("SET-cookie", "c=3");  // replaces both, keeps the other header
  ASSERT_EQ(h.items().size(), 2u);
  EXPECT_EQ(h.get("set-cookie"), "c=3");

  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_EQ(h.items().size(), 1u);
}

TEST(Request, ParamFindsRouterValues) {
  Request r;
  r.params = {{"id", "42"}, {"path", "a/b"}};
  EXPECT_EQ(r.param("id"), "42");
  EXPECT_EQ(r.param("path"), "a/b");
  EXPECT_FALSE(r.param("ID").has_value());
}

TEST(Response, BuildersSetStatusTypeAndBody) {
  const auto j = Response::json(201, R"({"ok":true})");
  EXPECT_EQ(j.status, 201);
  EXPECT_EQ(j.headers.get("content-type"), "application/json");
  EXPECT_EQ(j.body, R"({"ok":true})");

  const auto t = Response::text(404, "nope");
  EXPECT_EQ(t.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Response::text(200, "<p>", "text/html").headers.get("Content-Type"), "text/html");

  const auto e = Response::error(400, "bad \"name\"");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.headers.get("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(e.body), nlohmann::json({{"error", "bad \"name\""}}));
}

TEST(Response, ErrorWithBrokenUtf8StillGivesJson) {
  const auto e = Response::error(500, "bad byte \xff here");
  const auto parsed = nlohmann::json::parse(e.body);
  EXPECT_EQ(parsed["error"], "bad byte \xEF\xBF\xBD here");
}

}  // namespace
}  // namespace sivo::http
