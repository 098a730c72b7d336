// The value predicates: word-count names, integer texts (a lone "-" and "--12" are not integers),
// integers read from JSON values, and integer settings found in a document.
#include "operator/contracts/value_predicates.h"

#include <gtest/gtest.h>

namespace sivo::operator_::contracts {
namespace {

using nlohmann::json;

TEST(ValuePredicates, WordCountNames) {
  const std::pair<const char*, bool> cases[] = {
      {"words", false},     {"wordcount", true},        {"line_count", true}, {"file_count", true},
      {"word_count_path", false}, {"countfile", false}, {"N", true},          {" total_words ", true},
      {"n_words", false},   {"count", true},            {"", false}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_word_count_name(name), expected) << name;
}

TEST(ValuePredicates, IntegerTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"42", true},  {" -7 ", true}, {"0", true},    {"-", false}, {"--12", false}, {"   ", false},
      {"", false},   {"1_000", false}, {"5.0", false}, {"+5", false}, {"4 2", false}, {"-0", true}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_integer_text(text), expected) << '"' << text << '"';
}

TEST(ValuePredicates, IntegersReadFromJsonValues) {
  const IntRange ports{1, 65535};
  struct Case {
    json value;
    std::optional<int64_t> read;
    bool in_range;
  };
  const Case cases[] = {
      {8080, 8080, true},           {" 8080 ", 8080, true},      {8080.5, std::nullopt, false},
      {"80a", std::nullopt, false}, {70000, 70000, false},       {"-3", -3, false},
      {true, std::nullopt, false},  {json::array(), std::nullopt, false},
      {json(18446744073709551615ull), std::nullopt, false},
  };
  for (const Case& c : cases) {
    const IntReading r = json_value_as_int(c.value, ports);
    EXPECT_EQ(r.value, c.read) << c.value.dump();
    EXPECT_EQ(r.in_range, c.in_range) << c.value.dump();
  }
  EXPECT_TRUE(json_int_in_range(json{{"port", 8080}}, "port", ports));
  EXPECT_FALSE(json_int_in_range(json{{"port", "8080"}}, "port", ports)) << "a string does not count here";
  EXPECT_FALSE(json_int_in_range(json{{"other", 8080}}, "port", ports));
}

TEST(ValuePredicates, IntegerSettingsInADocument) {
  const json doc = json::parse(R"({"port": 1, "server": {"port": 8080, "admin": {"port": 9090}}})");
  std::vector<IntSetting> found;
  collect_int_settings(doc, "port", {1, 65535}, std::nullopt, found);
  // The reader keeps an object's members by key, so "admin" comes before the server's own port.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].parent, std::nullopt);
  EXPECT_EQ(found[0].value, 1);
  EXPECT_EQ(found[1].parent, "admin");
  EXPECT_EQ(found[1].value, 9090);
  EXPECT_EQ(found[2].parent, "server");
  EXPECT_EQ(found[2].value, 8080);
  EXPECT_EQ(server_setting_values(found), std::vector<int64_t>{8080});
  std::vector<IntSetting> http;
  collect_int_settings(json::parse(R"([{"HTTP": {"port": "443"}}, {"web": {"port": 99999}}])"), "port", {1, 65535},
                       std::nullopt, http);
  EXPECT_EQ(server_setting_values(http), std::vector<int64_t>{443});

  EXPECT_TRUE(json_has_int_setting(json::parse(R"({"a": [1, {"b": {"port": 9090}}]})"), "port", 9090));
  EXPECT_TRUE(json_has_int_setting(json::parse(R"({"port": "9090"})"), "port", 9090));
  EXPECT_FALSE(json_has_int_setting(json::parse(R"({"a": [{"port": 9091}]})"), "port", 9090));
}

}  // namespace
}  // namespace sivo::operator_::contracts
