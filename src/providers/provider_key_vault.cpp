// AES-256-GCM sealing of provider API keys with a per-install key file.
#include "providers/provider_key_vault.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/base64.h"
#include "core/text.h"

namespace sivo::providers {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Binds every sealed value to its purpose, so a sealed value of another feature does not open here.
constexpr std::string_view kAssociatedData = "sivora provider api_key v1";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The sealed bytes of a stored value's base64 text; none when the text is no padded base64.
std::optional<std::vector<unsigned char>> sealed_bytes(std::string_view text) {
  auto decoded = sivo::base64_decode(text);
  if (!decoded || decoded->empty()) return std::nullopt;
  return std::vector<unsigned char>(decoded->begin(), decoded->end());
}

Result<std::array<unsigned char, kKeyBytes>> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("cannot read the provider key file: " + std::string(std::strerror(errno)));
  std::array<unsigned char, kKeyBytes> key{};
  unsigned char extra = 0;
  const ssize_t n = ::read(fd, key.data(), key.size());
  const ssize_t more = n == static_cast<ssize_t>(kKeyBytes) ? ::read(fd, &extra, 1) : 0;
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (stat_ok && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);  // keep the key to its owner
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyBytes) || more != 0) {
    return fail("the provider key file is damaged (it must hold exactly 32 bytes)");
  }
  return key;
}

Result<std::array<unsigned char, kKeyBytes>> create_key_file(const std::filesystem::path& path) {
  std::array<unsigned char, kKeyBytes> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail("no random bytes for the provider key");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return read_key_file(path);  // created meanwhile by another opener
    return fail("cannot create the provider key file: " + std::string(std::strerror(errno)));
  }
  const ssize_t n = ::write(fd, key.data(), key.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size()) || !synced) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return fail("cannot write the provider key file");
  }
  return key;
}

}  // namespace

Result<ProviderKeyVault> ProviderKeyVault::open(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return fail("no data folder for the provider key file");
  const auto path = data_dir / kProviderKeyFileName;
  std::error_code ec;
  auto key = std::filesystem::exists(path, ec) ? read_key_file(path) : create_key_file(path);
  if (!key) return std::unexpected(key.error());
  return ProviderKeyVault(*key);
}

Result<std::string> ProviderKeyVault::seal(std::string_view api_key) const {
  if (api_key.empty()) return std::string();
  std::vector<unsigned char> out(kNonceBytes + api_key.size() + kTagBytes);
  if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1) return fail("no random bytes for sealing");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len,
                        reinterpret_cast<const unsigned char*>(api_key.data()),
                        static_cast<int>(api_key.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + kNonceBytes + api_key.size()) != 1) {
    return fail("sealing the API key failed");
  }
  return std::string(kSealedKeyPrefix) +
         sivo::base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Result<std::string> ProviderKeyVault::unseal(std::string_view stored) const {
  if (!is_sealed(stored)) return std::string(stored);
  const auto bytes = sealed_bytes(stored.substr(kSealedKeyPrefix.size()));
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return fail("the stored API key is damaged");
  const size_t text_len = bytes->size() - kNonceBytes - kTagBytes;
  std::string plain(text_len, '\0');
  std::array<unsigned char, kTagBytes> tag{};
  std::memcpy(tag.data(), bytes->data() + kNonceBytes + text_len, kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kAssociatedData.data()),
                        static_cast<int>(kAssociatedData.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes->data() + kNonceBytes, static_cast<int>(text_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return fail("the stored API key does not open with this installation's key file");
  }
  return plain;
}

Result<std::string> usable_api_key(const ModelProvider& provider, const Result<ProviderKeyVault>& vault) {
  if (!ProviderKeyVault::is_sealed(provider.api_key)) return provider.api_key;
  auto opened = vault ? vault->unseal(provider.api_key) : Result<std::string>(std::unexpected(vault.error()));
  if (!opened) {
    return fail(fmt::format("the stored API key of provider {} cannot be used ({}); save the key again",
                            text::quoted_escaped(provider.id), opened.error().message));
  }
  return opened;
}

}  // namespace sivo::providers
