#include "http/query_params.h"

#include <gtest/gtest.h>

#include <array>

#include "http/percent_decode.h"

namespace sivo::http {
namespace {

TEST(QueryParamsTest, DecodesAndReadsIntegers) {
  const QueryParams p("limit=-3&x=a%20b+c&flag&limit=9&n=12abc&big=9223372036854775808");
  EXPECT_EQ(p.get_int("limit"), -3);
  EXPECT_EQ(p.get("x"), "a b c");
  EXPECT_TRUE(p.has("flag"));
  EXPECT_EQ(p.get("flag"), "");
  EXPECT_FALSE(p.get_int("n").has_value());
  EXPECT_FALSE(p.get_int("big").has_value());
  EXPECT_FALSE(p.has("missing"));
}

TEST(QueryParamsTest, LastValueTakesTheLatePieceAndMatchesTheNameUndecoded) {
  EXPECT_EQ(last_query_value("token=a&x=1&token=b%20c+d", "token"), "b c d");
  EXPECT_EQ(last_query_value("token&x=1", "token"), "");
  EXPECT_EQ(last_query_value("to%6Ben=1", "token"), std::nullopt) << "the name is not decoded";
  EXPECT_EQ(last_query_value("tokens=1&xtoken=2", "token"), std::nullopt);
  EXPECT_EQ(last_query_value("", "token"), std::nullopt);
  EXPECT_EQ(QueryParams("token=a&token=b").get("token"), "a") << "the parsed map keeps the first";
}

TEST(PercentDecode, PlusIsASpaceOnlyInQueriesAndPathsMustBeUtf8) {
  EXPECT_EQ(percent_decode("a+b%2Bc%41%4", PlusSign::space), "a b+cA%4");
  EXPECT_EQ(percent_decode("a+b%2Bc%41%4", PlusSign::kept), "a+b+cA%4");
  EXPECT_EQ(percent_decode("%zz%", PlusSign::kept), "%zz%");
  EXPECT_EQ(percent_decode_utf8("caf%C3%A9+x"), "caf\xC3\xA9+x");
  EXPECT_EQ(percent_decode_utf8("%FF"), std::nullopt);
  EXPECT_EQ(QueryParams("%FF=1").get("\xFF"), "1") << "query text is not held to UTF-8";
}

TEST(PercentEncode, OnlyUnreservedBytesStandAndAPathKeepsItsSlashes) {
  // Each row: the text, then as one component, then as a path.
  using Row = std::array<std::string_view, 3>;
  for (const auto& [text, component, path] : {
           Row{"Az09-._~", "Az09-._~", "Az09-._~"},
           Row{"a b", "a%20b", "a%20b"},
           Row{"/share/my dir/", "%2Fshare%2Fmy%20dir%2F", "/share/my%20dir/"},
           Row{"x?y#z&%", "x%3Fy%23z%26%25", "x%3Fy%23z%26%25"},
           Row{"\xc3\xbc\x01\x7f", "%C3%BC%01%7F", "%C3%BC%01%7F"},
           Row{"", "", ""},
       }) {
    EXPECT_EQ(percent_encode_component(text), component) << text;
    EXPECT_EQ(percent_encode_path(text), path) << text;
    EXPECT_EQ(percent_decode(percent_encode_path(text), PlusSign::kept), text) << text;
  }
}

}  // namespace
}  // namespace sivo::http
