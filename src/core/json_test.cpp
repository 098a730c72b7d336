#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json_depth.h"
#include "core/json_duplicate_key.h"
#include "core/json_key_order.h"
#include "core/json_watch.h"

namespace sivo {
namespace {

TEST(Json, DumpIsCompactAndReplacesInvalidUtf8) {
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, "x y"}}};
  EXPECT_EQ(dump_json(v), R"({"a":[true,null,"x y"],"b":1})");
  // A lone continuation byte and a cut-off sequence each become U+FFFD instead of a throw.
  EXPECT_EQ(dump_json(nlohmann::json("ok\x80-\xE2\x82")), "\"ok\xEF\xBF\xBD-\xEF\xBF\xBD\"");
}

// A member whose format names its key order is written in that order wherever it sits, also after
// a parse, its nested objects in theirs; every other object keeps ascending keys.
TEST(Json, AKeptMemberOrderIsWrittenWhereverTheMemberSits) {
  keep_json_key_order("order_probe",
                      JsonKeyOrder{{"zeta", "alpha", "mid"}, {{"alpha", JsonKeyOrder{{"y", "x"}, {}}}}});
  const nlohmann::json probe = {{"mid", 2}, {"alpha", {{"x", 1}, {"y", 2}}}, {"extra", true}, {"zeta", "z"}};
  struct Case {
    nlohmann::json doc;
    std::string text;
  };
  const Case cases[] = {
      {{{"b", 1}, {"order_probe", probe}},
       R"({"b":1,"order_probe":{"zeta":"z","alpha":{"y":2,"x":1},"mid":2,"extra":true}})"},
      // Deeper, in an array, with a key of the order missing and the inner order on each object.
      {{{"list", {{{"order_probe", {{"alpha", {{{"x", 1}, {"y", 2}}, {{"y", 3}}}}, {"zeta", 0}}}}}}},
       R"({"list":[{"order_probe":{"zeta":0,"alpha":[{"y":2,"x":1},{"y":3}]}}]})"},
      // The same key order nowhere else: a member of another name keeps ascending keys.
      {{{"other", probe}}, R"({"other":{"alpha":{"x":1,"y":2},"extra":true,"mid":2,"zeta":"z"}})"},
      // A member of the name whose value is no object is written as it is.
      {{{"order_probe", "plain"}, {"a", 1}}, R"({"a":1,"order_probe":"plain"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump_json(c.doc), c.text);
    auto reread = parse_json(c.text);
    ASSERT_TRUE(reread) << c.text;
    EXPECT_EQ(*reread, c.doc) << "readers see the same value";
    EXPECT_EQ(dump_json(*reread), c.text) << "written again after a parse";
    // An ordered copy, which a socket frame is made of, has the same order.
    EXPECT_EQ(ordered_json_copy(c.doc).dump(), c.text);
  }
  // Invalid UTF-8 is still replaced on the ordered path.
  EXPECT_EQ(dump_json(nlohmann::json{{"order_probe", {{"zeta", "ok\x80"}}}}),
            "{\"order_probe\":{\"zeta\":\"ok\xEF\xBF\xBD\"}}");
}

TEST(Json, ParseAcceptsAndRejects) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":[1,2]})", true},
      {" [] ", true},
      {"42", true},
      {R"("s")", true},
      {"", false},
      {"{", false},
      {"[1,]", false},
      {"{} {}", false},
      {"\"\xFF\"", false},
      {"[1e400]", false},
      // nlohmann alone stops reading at a NUL byte and took these for "{}" and "0".
      {std::string_view("{}\0", 3), false},
      {std::string_view("0\0\0:[1", 6), false},
      {std::string_view("[\"a\0\"]", 6), false},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << "text='" << c.text << "'";
    if (!c.ok && !r) {
      EXPECT_TRUE(r.error().message.find("parse error") != std::string::npos ||
                  r.error().message.find("number overflow") != std::string::npos)
          << r.error().message;
    }
  }
  EXPECT_EQ(parse_json(R"({"a":[1,2]})").value()["a"][1], 2);
}

// `levels` arrays nested around `core`, every other level an object member instead.
std::string nested(size_t levels, std::string_view core = "1") {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += i % 2 ? "{\"k\":" : "[";
    close += i % 2 ? '}' : ']';
  }
  return open + std::string(core) + std::string(close.rbegin(), close.rend());
}

TEST(Json, ParseRefusesNestingBeyondTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    enum { ok, too_deep, invalid } want;
  };
  const std::string in_strings = R"(["[[[[", "{{{{", "\"[[[", "\\", "\\\"{{"])";
  const Case cases[] = {
      {"127 levels", nested(127), Case::ok},
      {"128 levels", nested(128), Case::ok},
      {"129 levels", nested(129), Case::too_deep},
      {"100000 levels", nested(100000), Case::too_deep},
      {"100000 levels never closed", std::string(100000, '['), Case::too_deep},
      // Brackets inside strings, after escaped quotes and after an escaped backslash never count;
      // a string that ends after an escaped backslash lets the brackets after it count again.
      {"128 levels around brackets in strings", nested(127, in_strings), Case::ok},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(200, '[') + "\"]", Case::ok},
      {"string ends after an escaped backslash", R"(["\\",)" + nested(128) + "]", Case::too_deep},
      {"siblings do not add up", "[" + nested(127) + "," + nested(127) + "," + nested(127) + "]", Case::ok},
      {"invalid but shallow", R"({"a":})", Case::invalid},
      {"unclosed shallow", "[[[", Case::invalid},
      {"stray closers", "]]]]]", Case::invalid},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    switch (c.want) {
      case Case::ok:
        EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message);
        break;
      case Case::too_deep:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, kJsonTooDeepMessage) << c.name;
        EXPECT_TRUE(is_json_too_deep(r.error())) << c.name;
        break;
      case Case::invalid:
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_FALSE(is_json_too_deep(r.error())) << c.name;
        EXPECT_NE(r.error().message.find("parse error"), std::string::npos)
            << c.name << ": " << r.error().message;
        break;
    }
  }
  // What is accepted is the document as written, down to the innermost value.
  auto deepest = parse_json(nested(128, R"("[\"{")"));
  ASSERT_TRUE(deepest.has_value());
  const nlohmann::json* at = &*deepest;
  for (size_t i = 0; i < 128; ++i) at = i % 2 ? &at->at("k") : &at->at(0);
  EXPECT_EQ(*at, "[\"{");
}

// The watched entry refuses what parse_json refuses before the watcher sees any event, and
// otherwise reads the document with the watcher called on each event; the duplicate-key finder
// built on it names no key in a refused text.
TEST(Json, WatchedParseRefusesWhatParseJsonRefuses) {
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"128 levels", nested(128), true},        {"129 levels", nested(129), false},
      {"100000 levels", nested(100000), false}, {"a NUL byte", std::string("{}\0[", 4), false},
      {"not JSON", R"({"a":})", false},         {"a number past a double", "[1e400]", false},
  };
  for (const auto& c : cases) {
    size_t events = 0;
    const nlohmann::json::parser_callback_t count = [&](int, nlohmann::json::parse_event_t, nlohmann::json&) {
      ++events;
      return true;
    };
    const nlohmann::json doc = parse_json_watched(c.text, count);
    EXPECT_EQ(!doc.is_discarded(), c.read) << c.name;
    if (c.read) {
      EXPECT_EQ(doc, *parse_json(c.text)) << c.name;
      EXPECT_GT(events, 0u) << c.name;
    } else if (c.name != "not JSON" && c.name != "a number past a double") {
      EXPECT_EQ(events, 0u) << c.name << ": the watcher saw a refused text";
    }
  }
  // The watcher's verdict drops values, as the library's callback reader does.
  const nlohmann::json::parser_callback_t drop_b = [](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& v) {
    return !(event == nlohmann::json::parse_event_t::key && v == "b");
  };
  EXPECT_EQ(parse_json_watched(R"({"a":1,"b":2})", drop_b), (nlohmann::json{{"a", 1}}));

  EXPECT_EQ(first_duplicate_key(R"({"a":1,"a":2})"), "a");
  EXPECT_EQ(first_duplicate_key("[" + nested(200, R"({"a":1,"a":2})") + "]"), std::nullopt);
}

TEST(Json, NestingDepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string_view text;
    size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"1", 0},
      {"[]", 1},
      {R"({"a":[{}]})", 3},
      {"[[],[[]]]", 3},
      {R"("[[[")", 0},
      {R"(["\"[["])", 1},
      {R"(["\\",[]])", 2},
      {R"(["\\\"[",{}])", 2},
      {"]][[", 2},
      {R"("unterminated [[[)", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth) << c.text;
  // The count stops as soon as it passes the limit.
  EXPECT_EQ(json_nesting_depth(std::string(100000, '['), 5), 6u);
}

}  // namespace
}  // namespace sivo
