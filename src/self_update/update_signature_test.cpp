// The update signature: only a key of ours in a folder only we may change is trusted, and only a
// signature by such a key over this very file's digest passes.
#include "self_update/update_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base64.h"
#include "core/testing/temp_dir.h"

namespace sivo::self_update {
namespace {

namespace fs = std::filesystem;

struct KeyPair {
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  void write_public(const fs::path& file) const {
    BIO* bio = BIO_new_file(file.c_str(), "w");
    PEM_write_bio_PUBKEY(bio, key);
    BIO_free(bio);
    ::chmod(file.c_str(), 0600);
  }
  std::string sign(const std::string& message) const {
    unsigned char sig[64];
    size_t size = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return base64_encode(std::string(reinterpret_cast<char*>(sig), size));
  }
};

TEST(UpdateSignature, OnlyATrustedKeyOverThisFilesDigestPasses) {
  testing::TempDir dir;
  const fs::path keys = dir.path() / "keys";
  fs::create_directories(keys);
  ::chmod(keys.c_str(), 0700);
  KeyPair trusted, stranger;
  trusted.write_public(keys / "release.pub");
  const fs::path build = dir.path() / "build";
  std::ofstream(build) << "a build";
  const std::string digest = file_sha256_hex(build);
  ASSERT_EQ(digest.size(), 64u);
  const std::string message = update_signed_message(digest);
  EXPECT_EQ(message, "sivora-update-v1\n" + digest + "\n");

  const std::vector<PublicKey> loaded = load_trusted_update_keys(keys);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(update_signature_valid(message, trusted.sign(message) + "\n", loaded));
  EXPECT_FALSE(update_signature_valid(message, stranger.sign(message), loaded));
  EXPECT_FALSE(
      update_signature_valid(update_signed_message(std::string(64, '0')), trusted.sign(message), loaded));
  EXPECT_FALSE(update_signature_valid(message, "not base64!", loaded));

  // A key others may change, or a folder they may change, is trusted no more.
  ::chmod((keys / "release.pub").c_str(), 0622);
  std::vector<std::string> refused;
  EXPECT_TRUE(load_trusted_update_keys(keys, &refused).empty());
  ASSERT_EQ(refused.size(), 1u);
  ::chmod((keys / "release.pub").c_str(), 0600);
  ::chmod(keys.c_str(), 0777);
  EXPECT_TRUE(load_trusted_update_keys(keys).empty());
  ::chmod(keys.c_str(), 0700);
  fs::create_symlink(keys, dir.path() / "linked");
  EXPECT_TRUE(load_trusted_update_keys(dir.path() / "linked").empty());
}

// The current statement carries the version its signer states: a signature over one version does
// not pass for another, nor for the first form's text.
TEST(UpdateSignature, TheVersionIsPartOfWhatIsSigned) {
  testing::TempDir dir;
  const fs::path keys = dir.path() / "keys";
  fs::create_directories(keys);
  ::chmod(keys.c_str(), 0700);
  KeyPair trusted;
  trusted.write_public(keys / "release.pub");
  const std::vector<PublicKey> loaded = load_trusted_update_keys(keys);
  ASSERT_EQ(loaded.size(), 1u);
  const std::string digest(64, 'a');
  EXPECT_EQ(update_signed_message(digest, "1.4.0"), "sivora-update-v2\n" + digest + "\n1.4.0\n");
  const std::string signature = trusted.sign(update_signed_message(digest, "1.4.0"));

  const UpdateStatement read = read_update_statement("version 1.4.0\n" + signature + "\n");
  ASSERT_TRUE(read.version.has_value());
  EXPECT_EQ(*read.version, "1.4.0");
  EXPECT_TRUE(
      update_signature_valid(update_signed_message(digest, *read.version), read.signature_base64, loaded));
  EXPECT_FALSE(update_signature_valid(update_signed_message(digest, "1.3.0"), read.signature_base64, loaded));
  EXPECT_FALSE(update_signature_valid(update_signed_message(digest), read.signature_base64, loaded));

  // The first form: the signature alone, no version.
  const UpdateStatement first = read_update_statement("  " + signature + "\n\n");
  EXPECT_FALSE(first.version.has_value());
  EXPECT_EQ(first.signature_base64, signature);
  // Anything else holds no signature at all.
  for (const std::string& text :
       std::vector<std::string>{"", "version 1.4.0\n", "a\nb\nc\n", "release 1.4.0\n" + signature})
    EXPECT_TRUE(read_update_statement(text).signature_base64.empty()) << text;
}

TEST(UpdateSignature, VersionsCompareByTheirNumberedParts) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<std::strong_ordering> order;
  } const cases[] = {
      {"1.3.6", "1.3.6", std::strong_ordering::equal},
      {"1.3", "1.3.0", std::strong_ordering::equal},
      {"1.3.5", "1.3.6", std::strong_ordering::less},
      {"1.10.0", "1.9.9", std::strong_ordering::greater},
      {"2", "1.99.99.99", std::strong_ordering::greater},
      {" 1.4.0 ", "1.3.6", std::strong_ordering::greater},
      {"1.3.6-beta", "1.3.6", std::nullopt},
      {"1..3", "1.3", std::nullopt},
      {"", "1.3.6", std::nullopt},
      {"1.2.3.4.5", "1.2.3", std::nullopt},
      {"1.3.6", "v1.3.6", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace sivo::self_update
