// The pairing code: what it shows, how a typed code is read, which typed codes match a stored one,
// and that its check digits name one node key and no other.
#include "mesh/pairing_code.h"

#include <gtest/gtest.h>

#include <set>

namespace sivo::mesh {
namespace {

const std::string kNode = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const std::string kOtherNode = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(PairingCode, TheShownCodeIsSixSecretDigitsAndFourThatNameTheKey) {
  const std::string shown = shown_pairing_code("004213", kNode);
  ASSERT_EQ(shown.size(), 11u) << shown;
  EXPECT_EQ(shown.substr(0, 7), "004213-");
  EXPECT_EQ(shown.substr(7), pairing_key_check(kNode, "004213"));
  // The node id's letter case does not matter; without a node id only the six are shown.
  EXPECT_EQ(shown_pairing_code("004213", "3B6A27BCCEB6A42D62A3A8D02A6F0D73653215771DE243A63AC048A18B59DA29"),
            shown);
  EXPECT_EQ(shown_pairing_code("004213", ""), "004213");
}

TEST(PairingCode, CheckDigitsDependOnTheKeyAndTheSecret) {
  // Over many secrets, another key's check digits agree about as seldom as chance allows (1 in
  // 10,000), and the digits of one key are spread over many values.
  int same = 0;
  std::set<std::string> seen;
  for (int n = 0; n < 2000; ++n) {
    const std::string number = std::to_string(n * 487 % 1'000'000);
    const std::string secret = std::string(6 - number.size(), '0') + number;
    const std::string mine = pairing_key_check(kNode, secret);
    ASSERT_EQ(mine.size(), 4u);
    seen.insert(mine);
    if (mine == pairing_key_check(kOtherNode, secret)) ++same;
  }
  EXPECT_LE(same, 3);
  EXPECT_GT(seen.size(), 1500u);
}

TEST(PairingCode, ReadsTypedCodes) {
  struct Case {
    std::string typed;
    std::optional<PairingCode> read;
  } cases[] = {
      {"123456", PairingCode{"123456", ""}},
      {"123456-7890", PairingCode{"123456", "7890"}},
      {" 123 456 7890 ", PairingCode{"123456", "7890"}},
      {"1234567890", PairingCode{"123456", "7890"}},
      {"12345", std::nullopt},
      {"123456-789", std::nullopt},
      {"123456-78901", std::nullopt},
      {"12345a", std::nullopt},
      {"", std::nullopt},
      {"--", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_pairing_code(c.typed);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.typed;
    if (read) {
      EXPECT_EQ(read->secret, c.read->secret) << c.typed;
      EXPECT_EQ(read->check, c.read->check) << c.typed;
    }
  }
}

TEST(PairingCode, ATypedCodeMatchesTheStoredOneOnlyWhole) {
  const std::string stored = shown_pairing_code("555123", kNode);
  const std::string check = pairing_key_check(kNode, "555123");
  const std::string wrong_check = check == "0000" ? "0001" : "0000";
  struct Case {
    std::string stored;
    std::string typed;
    bool matches;
  } cases[] = {
      {stored, stored, true},
      {stored, "555 123 " + check, true},
      {stored, "555123", false},  // the secret alone: whoever sent it on need not be the device it was typed for
      {stored, "555123-" + wrong_check, false},
      {stored, "555124-" + check, false},
      {stored, "555124", false},
      {"555123", "555123", true},  // a code stored before codes named a key
      {"555123", stored, false},
      {"", "", false},
      {stored, "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pairing_code_matches(c.stored, c.typed), c.matches) << c.stored << " / " << c.typed;
}

TEST(PairingCode, TheCodeNamesOnlyTheKeyItWasMadeFor) {
  const auto code = read_pairing_code(shown_pairing_code("271828", kNode));
  ASSERT_TRUE(code);
  EXPECT_TRUE(pairing_code_names_key(*code, kNode));
  EXPECT_FALSE(pairing_code_names_key(*code, ""));
  const auto legacy = read_pairing_code("271828");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(pairing_code_names_key(*legacy, kNode)) << "six digits name no key";
  // Another key's digits for this secret differ (as they do but 1 time in 10,000): it is refused.
  ASSERT_NE(pairing_key_check(kOtherNode, "271828"), code->check);
  EXPECT_FALSE(pairing_code_names_key(*code, kOtherNode));
}

}  // namespace
}  // namespace sivo::mesh
