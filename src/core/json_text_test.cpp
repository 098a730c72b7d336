// JsonText against the one serialiser: every document written through JsonText, member by member
// in the order nlohmann::json keeps, reads back as the very text dump_json writes.
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"

namespace sivo {
namespace {

using nlohmann::json;

void write_value(JsonText& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out.begin_object();
      for (const auto& [k, member] : v.items()) {
        out.key(k);
        write_value(out, member);
      }
      out.end_object();
      break;
    case json::value_t::array:
      out.begin_array();
      for (const auto& item : v) write_value(out, item);
      out.end_array();
      break;
    case json::value_t::string:
      out.string(v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out.boolean(v.get<bool>());
      break;
    case json::value_t::number_integer:
      out.number(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      out.number(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      out.number(v.get<double>());
      break;
    default:
      out.null();
      break;
  }
}

TEST(JsonText, WritesWhatTheSerialiserWrites) {
  struct Case {
    const char* name;
    json document;
  };
  const Case cases[] = {
      {"empty object", json::object()},
      {"empty array", json::array()},
      {"scalars", json{{"a", true}, {"b", false}, {"c", nullptr}, {"d", 0}, {"e", "x"}}},
      {"integers at their limits",
       json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<uint64_t>::max(), -1, 0u})},
      {"floats", json::array({0.75, 1.0, -2.5e-7, 1e300, 0.1 + 0.2})},
      {"not a number", json::array({std::numeric_limits<double>::quiet_NaN()})},
      {"quotes and backslashes", json{{"k\"ey", "a\\b\"c"}}},
      {"control characters", json::array({std::string("\n\t\r\b\f\x01\x1f", 7), std::string("\x7f")})},
      {"UTF-8 kept", json::array({"grüße ☃ 😀"})},
      {"invalid UTF-8 replaced", json::array({std::string("ok\xff\xfe tail"), std::string("\xc3")})},
      {"nesting", json{{"a", json::array({json::object(), json::array(), json{{"b", json::array({1, 2})}}})},
                       {"c", json{{"d", json{{"e", nullptr}}}}}}},
      {"arrays of objects", json::array({json{{"x", 1}}, json{{"x", 2}}, json::array({json::array()})})},
  };
  for (const auto& c : cases) {
    JsonText out;
    write_value(out, c.document);
    EXPECT_EQ(out.text(), dump_json(c.document)) << c.name;
  }
}

// Strings are checked several bytes at a time: every byte value, at every place of a string long
// enough to fill two words and a tail, in a key and in a value, is written as the serialiser
// writes it (a byte taken for plain that needs escaping or replacing would differ).
TEST(JsonText, EveryByteAtEveryPlace) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(byte);
      JsonText out;
      out.begin_object().key(text).string(text).end_object();
      EXPECT_EQ(out.text(), dump_json(json{{text, text}})) << "byte " << byte << " at " << at;
    }
  }
}

TEST(JsonText, RawTextTakesTheNextValuesPlace) {
  JsonText out;
  out.begin_object()
      .key("a")
      .raw(R"({"x":[1]})")
      .key("b")
      .begin_array()
      .raw("2")
      .raw("3")
      .end_array()
      .end_object();
  EXPECT_EQ(out.take(), R"({"a":{"x":[1]},"b":[2,3]})");
}

}  // namespace
}  // namespace sivo
