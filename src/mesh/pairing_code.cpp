#include "mesh/pairing_code.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fmt/format.h>

namespace sivo::mesh {
namespace {

// Marks the digest as this check's, so it is never the same as a digest taken for another use.
constexpr std::string_view kCheckContext = "sivora pairing key check\n";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

}  // namespace

std::string pairing_key_check(std::string_view node_id, std::string_view secret) {
  const std::string id = lower(node_id);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  for (std::string_view piece : {kCheckContext, std::string_view(id), std::string_view("\n"), secret})
    ok = ok && EVP_DigestUpdate(context, piece.data(), piece.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok || length < 4) return {};
  const uint32_t number = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                          (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return fmt::format("{:04d}", number % 10'000);
}

std::string shown_pairing_code(std::string_view secret, std::string_view node_id) {
  if (node_id.empty()) return std::string(secret);
  return std::string(secret) + "-" + pairing_key_check(node_id, secret);
}

std::optional<PairingCode> read_pairing_code(std::string_view typed) {
  std::string digits;
  for (char c : typed) {
    if (c == ' ' || c == '-' || c == '\t') continue;
    digits.push_back(c);
  }
  if (!all_digits(digits)) return std::nullopt;
  if (digits.size() == kPairingSecretDigits) return PairingCode{digits, ""};
  if (digits.size() == kPairingSecretDigits + kPairingCheckDigits)
    return PairingCode{digits.substr(0, kPairingSecretDigits), digits.substr(kPairingSecretDigits)};
  return std::nullopt;
}

bool pairing_code_matches(std::string_view shown, std::string_view typed) {
  const auto stored = read_pairing_code(shown);
  const auto given = read_pairing_code(typed);
  if (!stored || !given || stored->secret != given->secret) return false;
  return given->check == stored->check;
}

bool pairing_code_names_key(const PairingCode& code, std::string_view node_id) {
  return !code.check.empty() && !node_id.empty() && pairing_key_check(node_id, code.secret) == code.check;
}

}  // namespace sivo::mesh
