// The caps on a stored list: its number of entries, the longest entry and the whole list, for
// arrays, objects (their members' values) and a lone value.
#include "api/common/stored_size.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::api::common {
namespace {

using nlohmann::json;

TEST(StoredSize, ListsPastTheirCapsAreNamedAndOthersPass) {
  constexpr StoredListCaps kCaps{.max_entries = 3, .max_entry_bytes = 10, .max_total_bytes = 24};
  struct Case {
    const char* what;
    json list;
    const char* refusal;  // "" when within the caps
  } cases[] = {
      {"empty", json::array(), ""},
      {"three short", json::array({"a", "b", "c"}), ""},
      {"four entries", json::array({1, 2, 3, 4}), "Too many notes: at most 3 are kept."},
      {"an entry of 11 bytes", json::array({"123456789"}),
       "One of the notes is too large: each holds at most 10 bytes."},
      {"an entry of 10 bytes", json::array({"12345678"}), ""},
      {"three of 10 bytes", json::array({"12345678", "12345678", "12345678"}),
       "The notes together hold at most 24 bytes: remove some first."},
      {"an object's values", json{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
       "Too many notes: at most 3 are kept."},
      {"a long member value", json{{"a", "123456789"}},
       "One of the notes is too large: each holds at most 10 bytes."},
      {"a lone value", json("12345678"), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored_list_refusal(c.list, kCaps, "notes").value_or(""), c.refusal) << c.what;
  EXPECT_EQ(
      stored_list_refusal(
          json::array({std::string(70 * 1024, 'n')}),
          {.max_entries = 9, .max_entry_bytes = 64 * 1024, .max_total_bytes = 4 * 1024 * 1024}, "notes"),
      "One of the notes is too large: each holds at most 64 KB.");
  const auto refused = stored_size_refusal("Too many notes");
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"error":"Too many notes","ok":false})");
}

}  // namespace
}  // namespace sivo::api::common
