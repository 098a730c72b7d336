#include "db/settings_document.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/json_depth.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers
using nlohmann::json;

// Equal values of equal JSON types all the way down (json's own == takes 5 and 5u as the same).
bool same_typed(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_typed(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !same_typed(it.value(), b.at(it.key()))) return false;
    return true;
  }
  return a == b;
}

json nested(size_t containers) {
  json value = 1;
  for (size_t i = 0; i < containers; ++i) value = json::array({value});
  return value;
}

struct FormCase {
  const char* name;
  json document;
  bool matches;
};

std::vector<FormCase> form_cases() {
  return {
      {"signed integers", json{{"id", int64_t{7}}, {"neg", int64_t{-3}}, {"zero", int64_t{0}}}, true},
      {"unsigned and large",
       json::array({uint64_t{18446744073709551615u}, std::numeric_limits<int64_t>::min()}), true},
      {"floats", json::array({1.5, -0.0, 3.0, 1e300}), true},
      {"texts and names", json{{"Ümlaut", "naïve"}, {"nul", std::string("a\0b", 3)}}, true},
      {"nested records", json::array({json{{"members", json::array({json{{"n", int64_t{1}}}})}}}), true},
      {"as deep as the parser takes", nested(kMaxJsonDepth), true},
      {"not a number", json::array({std::numeric_limits<double>::quiet_NaN()}), false},
      {"infinite", json{{"x", std::numeric_limits<double>::infinity()}}, false},
      {"text not UTF-8", json::array({std::string("\xff\xfe")}), false},
      {"member name not UTF-8", json{{std::string("\xc3"), 1}}, false},
      {"deeper than the parser takes", nested(kMaxJsonDepth + 1), false},
      {"escapes", json{{"q\"k", "a\"b\\c\nd\te"}, {"ctl", std::string("\x01") + "z"}}, true},
      {"binary", json::binary({1, 2, 3}), false},
      {"binary inside", json{{"a", 1}, {"b", json::binary({1})}}, false},
  };
}

TEST(SettingsDocument, TheKeptFormIsWhatParsingTheWrittenTextGives) {
  for (const auto& c : form_cases()) {
    SCOPED_TRACE(c.name);
    json kept = c.document;
    ASSERT_EQ(match_parsed_form(kept), c.matches);
    if (!c.matches) continue;
    const auto parsed = parse_json(dump_json(c.document));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_TRUE(same_typed(kept, *parsed)) << kept << " against " << *parsed;
  }
}

class SettingsDocumentTest : public ::testing::Test {
 protected:
  SettingsDocumentTest() : db_(open_or_die(dir_.file("sivora.db"))) {}

  Status change(const std::function<Status(json&)>& work, const std::string& key = "orgs") {
    return update_setting_document(*db_, locks_, 1, key, work);
  }
  json stored(const std::string& key = "orgs") { return read_setting_document(*db_, 1, key); }

  TempDir dir_;
  std::shared_ptr<Database> db_;
  SettingsKeyLocks locks_;
};

// The stored text is byte for byte what dump_json writes for the changed document, whatever it
// holds, also where no parse gives the document back.
TEST_F(SettingsDocumentTest, TheWrittenTextIsTheDocumentsCompactDump) {
  for (const auto& c : form_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(change([&](json& doc) {
      doc = c.document;
      return Status{};
    }));
    EXPECT_EQ(read_setting_row(*db_, 1, "orgs"), dump_json(c.document));
  }
}

// Changes that follow each other build on the stored document, also when something else wrote the
// row in between, and a change that fails leaves no trace in the next one.
TEST_F(SettingsDocumentTest, EachChangeStartsFromWhatTheRowHolds) {
  ASSERT_TRUE(change([](json& doc) {
    doc = json::array({json{{"id", int64_t{1}}}});
    return Status{};
  }));
  ASSERT_TRUE(change([](json& doc) {
    EXPECT_TRUE(doc[0]["id"].is_number_unsigned()) << "the form a parse gives";
    doc.push_back(json{{"id", int64_t{2}}});
    return Status{};
  }));
  EXPECT_EQ(locks_.kept_documents(), 1u);

  // Another writer replaces the row: the next change sees that one.
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "orgs", R"([{"id":9}])"));
  ASSERT_TRUE(change([](json& doc) {
    EXPECT_EQ(doc, json::parse(R"([{"id":9}])"));
    doc.push_back(json{{"id", 10}});
    return Status{};
  }));
  EXPECT_EQ(stored(), json::parse(R"([{"id":9},{"id":10}])"));

  // A change that edits and then fails writes nothing, and the next change does not see its edit.
  EXPECT_FALSE(change([](json& doc) {
    doc.push_back(json{{"id", 11}});
    return Status(fail("refused"));
  }));
  ASSERT_TRUE(change([](json& doc) {
    EXPECT_EQ(doc.size(), 2u) << doc;
    return Status{};
  }));
  EXPECT_EQ(stored(), json::parse(R"([{"id":9},{"id":10}])"));

  // A document whose written text parses to something else is not kept: the next change reads the
  // row's own form.
  ASSERT_TRUE(change([](json& doc) {
    doc.push_back(std::numeric_limits<double>::quiet_NaN());
    return Status{};
  }));
  ASSERT_TRUE(change([](json& doc) {
    EXPECT_TRUE(doc.back().is_null()) << doc;
    return Status{};
  }));

  // A row that is not JSON reads as null.
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "orgs", "not json"));
  ASSERT_TRUE(change([](json& doc) {
    EXPECT_TRUE(doc.is_null());
    doc = json::array();
    return Status{};
  }));
  EXPECT_EQ(stored(), json::array());
}

TEST_F(SettingsDocumentTest, OnlyTheNewestDocumentsAreKeptAndConcurrentChangesAllSurvive) {
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(change(
        [i](json& doc) {
          doc = json::array({i});
          return Status{};
        },
        "key" + std::to_string(i)));
  EXPECT_EQ(locks_.kept_documents(), SettingsKeyLocks::kKeptDocuments);
  EXPECT_EQ(stored("key0"), json::array({0}));

  // Long texts: together they may not pass the bound, and one longer than it is not kept at all.
  const auto write_text_of = [&](const std::string& key, size_t bytes) {
    return change(
        [bytes](json& doc) {
          doc = json::array({std::string(bytes, 'x')});
          return Status{};
        },
        key);
  };
  const size_t most = SettingsKeyLocks::kKeptTextBytes;
  ASSERT_TRUE(write_text_of("long1", most / 2 + 1));
  ASSERT_TRUE(write_text_of("long2", most / 2 + 1));
  EXPECT_EQ(locks_.kept_documents(), 1u);
  ASSERT_TRUE(write_text_of("long2", most + 1));
  EXPECT_EQ(locks_.kept_documents(), 0u);
  EXPECT_EQ(stored("long2")[0].get_ref<const std::string&>().size(), most + 1);

  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&, w] {
      for (int c = 0; c < 25; ++c)
        (void)change([&](json& doc) {
          if (!doc.is_array()) doc = json::array();
          doc.push_back(w * 100 + c);
          return Status{};
        });
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored().size(), 200u);
}

}  // namespace
}  // namespace sivo::db
