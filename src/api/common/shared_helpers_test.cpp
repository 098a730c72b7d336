// The helpers the route families share: the object body reader, the string member reader and the
// rows of one access rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_rows.h"

namespace sivo::api::common {
namespace {

http::Request json_request(std::string content_type, std::string body) {
  http::Request request;
  request.method = "POST";
  if (!content_type.empty()) request.headers.set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

TEST(ObjectJsonBody, RefusesWhatRequiredJsonRefusesAndReadsAnythingElseAsAnObject) {
  struct Case {
    const char* content_type;
    const char* body;
    int refusal;              // 0 when the body is read
    nlohmann::json expected;  // what is read
  };
  const Case cases[] = {
      {"", "{}", 415, nullptr},
      {"text/plain", "{}", 415, nullptr},
      {"application/json", "{", 400, nullptr},
      {"application/json", R"({"a":"b"})", 0, {{"a", "b"}}},
      {"application/json; charset=utf-8", "[1,2]", 0, nlohmann::json::object()},
      {"application/json", "\"text\"", 0, nlohmann::json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.body);
    auto read = object_json_body(json_request(c.content_type, c.body));
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<http::Response>(read));
      EXPECT_EQ(std::get<http::Response>(read).status, c.refusal);
    } else {
      ASSERT_TRUE(std::holds_alternative<nlohmann::json>(read));
      EXPECT_EQ(std::get<nlohmann::json>(read), c.expected);
    }
  }
}

TEST(StringMember, OnlyAStringMemberIsRead) {
  const nlohmann::json body = {{"name", "kim"}, {"count", 3}, {"empty", ""}};
  EXPECT_EQ(string_member(body, "name"), "kim");
  EXPECT_EQ(string_member(body, "empty"), "");
  EXPECT_EQ(string_member(body, "count"), std::nullopt);
  EXPECT_EQ(string_member(body, "missing"), std::nullopt);
  EXPECT_EQ(string_member(nlohmann::json::array({"name"}), "name"), std::nullopt);
}

TEST(RowsWithAccess, EveryRowKeepsItsMethodPathAndHandlerUnderTheOneRule) {
  const server::RouteHandler handler = [](http::Request&,
                                          server::AppState&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response{};
  };
  const PlainRow rows[] = {{"GET", "/api/a", handler}, {"DELETE", "/api/a/{id}", handler}};
  const server::RouteTable table = rows_with_access(server::RouteAccess::owner_sign_in, rows);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].method, "GET");
  EXPECT_EQ(table[0].path, "/api/a");
  EXPECT_EQ(table[1].method, "DELETE");
  EXPECT_EQ(table[1].path, "/api/a/{id}");
  for (const server::RouteRow& row : table) {
    EXPECT_EQ(row.access, server::RouteAccess::owner_sign_in);
    EXPECT_EQ(row.runs, server::RouteRuns::inline_);
    EXPECT_TRUE(row.aliases.empty());
    EXPECT_TRUE(static_cast<bool>(row.handler));
  }
}

}  // namespace
}  // namespace sivo::api::common
