#include "operator/verify/file_evidence.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text.h"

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

}  // namespace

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
