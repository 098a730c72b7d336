#include "providers/provider_key_vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/testing/temp_dir.h"

namespace sivo::providers {
namespace {

using sivo::testing::TempDir;

constexpr std::string_view kKey = "sk-test-0123456789abcdefXYZ";

TEST(ProviderKeyVault, SealsAndOpensWithAPrivateKeyFile) {
  TempDir dir;
  auto vault = ProviderKeyVault::open(dir.path());
  ASSERT_TRUE(vault.has_value()) << vault.error().message;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / kProviderKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed = vault->seal(kKey);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->starts_with(kSealedKeyPrefix));
  EXPECT_EQ(sealed->find("0123456789"), std::string::npos);
  EXPECT_NE(*sealed, *vault->seal(kKey)) << "every seal uses a fresh nonce";
  EXPECT_EQ(vault->unseal(*sealed).value(), kKey);
  EXPECT_EQ(vault->seal("").value(), "");

  // A second opener of the same folder reads the same key.
  auto again = ProviderKeyVault::open(dir.path());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->unseal(*sealed).value(), kKey);
}

TEST(ProviderKeyVault, WrongOrDamagedKeysFailCleanly) {
  TempDir a, b;
  auto first = ProviderKeyVault::open(a.path());
  auto other = ProviderKeyVault::open(b.path());
  ASSERT_TRUE(first && other);
  const std::string sealed = first->seal(kKey).value();

  auto wrong = other->unseal(sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message.find("0123456789"), std::string::npos);

  std::string tampered = sealed;
  const size_t at = kSealedKeyPrefix.size() + 30;  // inside the ciphertext, away from padding bits
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(first->unseal(tampered).has_value());
  EXPECT_FALSE(first->unseal(std::string(kSealedKeyPrefix) + "not base64!").has_value());
  EXPECT_FALSE(first->unseal(std::string(kSealedKeyPrefix)).has_value());
  // An unsealed key from before is handed back as it is.
  EXPECT_EQ(first->unseal("plain-key").value(), "plain-key");

  TempDir damaged;
  damaged.write(std::string(kProviderKeyFileName), "short");
  auto broken = ProviderKeyVault::open(damaged.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message.find("damaged"), std::string::npos);
  EXPECT_FALSE(ProviderKeyVault::open("").has_value());
}

// The key every provider call sends: opened when sealed, never the sealed text, and a clear error
// naming the provider when it cannot be opened.
TEST(ProviderKeyVault, UsableApiKeyOpensTheStoredKeyOrSaysWhyNot) {
  TempDir mine, theirs;
  const Result<ProviderKeyVault> vault = ProviderKeyVault::open(mine.path());
  const Result<ProviderKeyVault> other = ProviderKeyVault::open(theirs.path());
  const Result<ProviderKeyVault> none = fail("no data folder for the provider key file");
  ASSERT_TRUE(vault && other);
  const std::string sealed = vault->seal(kKey).value();
  struct Case {
    const char* name;
    std::string stored;
    const Result<ProviderKeyVault>* vault;
    std::optional<std::string> sent;  // none: the call fails
  };
  const Case cases[] = {
      {"sealed, this install's vault", sealed, &vault, std::string(kKey)},
      {"unsealed key kept from before", "sk-plain-old-key", &vault, "sk-plain-old-key"},
      {"unsealed key without a vault", "sk-plain-old-key", &none, "sk-plain-old-key"},
      {"no key", "", &none, ""},
      {"sealed, no vault", sealed, &none, std::nullopt},
      {"sealed, another install's vault", sealed, &other, std::nullopt},
      {"sealed, damaged", std::string(kSealedKeyPrefix) + "AAAA", &vault, std::nullopt},
  };
  for (const auto& c : cases) {
    const ModelProvider p{.id = "acme", .api_key = c.stored, .provider_type = "openai-compat"};
    const auto key = usable_api_key(p, *c.vault);
    if (c.sent) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().message;
      EXPECT_EQ(*key, *c.sent) << c.name;
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.name << " handed out " << *key;
    EXPECT_NE(key.error().message.find("\"acme\""), std::string::npos) << c.name << ": " << key.error().message;
    EXPECT_EQ(key.error().message.find(kSealedKeyPrefix), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace sivo::providers
