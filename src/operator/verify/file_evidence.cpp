#include "operator/verify/file_evidence.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "core/text.h"
#include "core/unique_fd.h"

namespace sivo::operator_::verify {

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string hex_prefix(const unsigned char* digest, unsigned int size, size_t chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size && out.size() < chars; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

FileEvidence unreadable(int error) {
  FileEvidence e;
  e.kind = FileEvidence::Kind::unreadable;
  e.message = std::strerror(error);
  return e;
}

}  // namespace

bool same_evidence(const FileEvidence& a, const FileEvidence& b) {
  return a.counts() && b.counts() && a.size == b.size && a.fingerprint == b.fingerprint;
}

FileEvidence read_file_evidence(std::string_view path_text) {
  const std::string path(text::trim(path_text));
  if (path.empty()) return {};
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? FileEvidence{} : unreadable(errno);
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return {.kind = FileEvidence::Kind::not_a_file};
  if (info.st_size == 0) return {.kind = FileEvidence::Kind::empty};
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return unreadable(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return unreadable(ENOMEM);
  // A file up to the limit is read to its end; a larger one until the limit is reached.
  const bool sampled = size > kEvidenceHashLimit;
  uint64_t hashed = 0;
  char buffer[1 << 16];
  while (!sampled || hashed < kEvidenceHashLimit) {
    const size_t want =
        sampled ? std::min<uint64_t>(sizeof buffer, kEvidenceHashLimit - hashed) : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(errno);
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) != 1) return unreadable(ENOMEM);
    hashed += static_cast<uint64_t>(n);
  }
  // The size goes into a sampled file's digest, so sampled files of other lengths never share
  // one.
  if (sampled) {
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(size >> (8 * i));
    if (EVP_DigestUpdate(ctx.get(), length, sizeof length) != 1) return unreadable(ENOMEM);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) return unreadable(ENOMEM);
  FileEvidence e;
  e.kind = sampled ? FileEvidence::Kind::sampled : FileEvidence::Kind::whole;
  e.fingerprint = hex_prefix(digest, digest_size, 16);
  e.size = size;
  e.bytes_hashed = sampled ? hashed : 0;
  return e;
}

nlohmann::json file_evidence_json(std::string_view path_text) {
  const std::string path(text::trim(path_text));
  if (path.empty()) return {{"exists", false}, {"path", ""}, {"size_bytes", 0}, {"sha256", ""}};
  std::error_code ec;
  if (std::ifstream in{path, std::ios::binary}; in && !std::filesystem::is_directory(path, ec)) {
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.bad())
      return {{"exists", true}, {"path", path}, {"size_bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
  }
  const bool exists = std::filesystem::exists(path, ec);
  const auto size = std::filesystem::is_regular_file(path, ec) ? std::filesystem::file_size(path, ec) : 0;
  return {{"exists", exists}, {"path", path}, {"size_bytes", ec ? 0 : size}, {"sha256", ""}};
}

}  // namespace sivo::operator_::verify
