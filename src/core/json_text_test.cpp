// The string writer against the one serialiser: every string it writes reads as the very text
// dump_json writes for it.
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/json.h"

namespace sivo {
namespace {

using nlohmann::json;

std::string written(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

TEST(JsonText, WritesWhatTheSerialiserWrites) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain", "x"},
      {"quotes and backslashes", "a\\b\"c"},
      {"control characters", std::string("\n\t\r\b\f\x01\x1f", 7)},
      {"delete", "\x7f"},
      {"UTF-8 kept", "grüße ☃ 😀"},
      {"invalid UTF-8 replaced", std::string("ok\xff\xfe tail")},
      {"a cut sequence", std::string("\xc3")},
      {"long plain text", std::string(100, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), dump_json(json(c.text))) << c.name;
}

TEST(JsonText, AppendsAfterWhatTheStringHolds) {
  std::string out = "{\"k\":";
  append_json_string(out, "v\"");
  EXPECT_EQ(out, R"({"k":"v\"")");
}

// Strings are checked several bytes at a time: every byte value, at every place of a string long
// enough to fill two words and a tail, is written as the serialiser writes it (a byte taken for
// plain that needs escaping or replacing would differ).
TEST(JsonText, EveryByteAtEveryPlace) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(byte);
      EXPECT_EQ(written(text), dump_json(json(text))) << "byte " << byte << " at " << at;
    }
  }
}

}  // namespace
}  // namespace sivo
