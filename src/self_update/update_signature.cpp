#include "self_update/update_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base64.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/whole_file.h"

namespace sivo::self_update {
namespace fs = std::filesystem;
namespace {

// Ours, not a link, and neither group nor others may write it.
bool owned_and_closed(const fs::path& path, bool want_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

void PublicKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

fs::path update_keys_folder(const Env& env, const fs::path& data_dir) {
  if (auto set = env.get("SIVO_SELF_UPDATE_KEYS_DIR"); set && !text::trim(*set).empty())
    return fs::path(std::string(text::trim(*set)));
  return data_dir / "update-keys";
}

std::vector<PublicKey> load_trusted_update_keys(const fs::path& folder, std::vector<std::string>* refused) {
  std::vector<PublicKey> keys;
  const auto note = [refused](const std::string& why) {
    if (refused) refused->push_back(why);
  };
  if (!owned_and_closed(folder, true)) {
    note(folder.string() + " is not a folder of ours that only we may change");
    return keys;
  }
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".pub") files.push_back(it->path());
  std::ranges::sort(files);
  for (const fs::path& file : files) {
    if (!owned_and_closed(file, false)) {
      note(file.filename().string() + " is not a file of ours that only we may change");
      continue;
    }
    const auto pem = read_whole_file(file);
    if (!pem) continue;
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
      EVP_PKEY_free(key);
      note(file.filename().string() + " is not an Ed25519 public key");
      continue;
    }
    keys.emplace_back(key);
  }
  return keys;
}

std::string update_signed_message(std::string_view sha256_hex) {
  return "sivora-update-v1\n" + std::string(sha256_hex) + "\n";
}

std::string update_signed_message(std::string_view sha256_hex, std::string_view version) {
  return "sivora-update-v2\n" + std::string(sha256_hex) + "\n" + std::string(version) + "\n";
}

UpdateStatement read_update_statement(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = text::trim(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  UpdateStatement statement;
  if (lines.size() == 2 && lines[0].starts_with("version ")) {
    statement.version = std::string(text::trim(lines[0].substr(8)));
    statement.signature_base64 = std::string(lines[1]);
  } else if (lines.size() == 1 && !lines[0].starts_with("version ")) {
    statement.signature_base64 = std::string(lines[0]);
  }
  return statement;
}

namespace {

std::optional<std::vector<uint32_t>> version_parts(std::string_view text) {
  std::vector<uint32_t> parts;
  for (std::string_view rest = text;;) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty() || part.size() > 9 ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    uint32_t value = 0;
    for (char c : part) value = value * 10 + static_cast<uint32_t>(c - '0');
    parts.push_back(value);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  parts.resize(4, 0);
  return parts;
}

}  // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b) {
  const auto left = version_parts(text::trim(a));
  const auto right = version_parts(text::trim(b));
  if (!left || !right) return std::nullopt;
  return *left <=> *right;
}

bool update_signature_valid(std::string_view message, std::string_view signature_base64,
                            const std::vector<PublicKey>& keys) {
  const Result<std::string> decoded = base64_decode(text::trim(signature_base64));
  if (!decoded || decoded->size() != 64) return false;
  const std::string& signature = *decoded;
  for (const PublicKey& key : keys) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (ok) return true;
  }
  return false;
}

std::string file_sha256_hex(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return {};
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(n)) != 1) ok = false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) ok = false;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace sivo::self_update
