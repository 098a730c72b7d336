#include "server/self_update_receipt.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "core/confined_path.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/whole_file.h"

namespace sivo::server {
using nlohmann::json;

std::optional<std::string> file_fingerprint(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) != 1) return std::nullopt;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < 16; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

std::optional<UpdateReceipt> parse_update_receipt(std::string_view text) {
  const json value = parse_json_or_discarded(text);
  if (!value.is_object()) return std::nullopt;
  auto text_member = [&](const char* key, std::string& out) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  UpdateReceipt receipt;
  auto installed_at = value.find("installed_at");
  auto healthy = value.find("proved_healthy");
  if (installed_at == value.end() || !installed_at->is_number_unsigned()) return std::nullopt;
  if (healthy == value.end() || !healthy->is_boolean()) return std::nullopt;
  receipt.installed_at = installed_at->get<uint64_t>();
  receipt.proved_healthy = healthy->get<bool>();
  if (!text_member("previous_sha256", receipt.previous_sha256) ||
      !text_member("previous_path", receipt.previous_path) ||
      !text_member("installed_sha256", receipt.installed_sha256))
    return std::nullopt;
  if (auto commit = value.find("installed_commit"); commit != value.end() && !commit->is_null()) {
    if (!commit->is_string()) return std::nullopt;
    receipt.installed_commit = commit->get<std::string>();
  }
  return receipt;
}

std::string update_receipt_json(const UpdateReceipt& receipt) {
  json value{{"installed_at", receipt.installed_at},
             {"previous_sha256", receipt.previous_sha256},
             {"previous_path", receipt.previous_path},
             {"installed_sha256", receipt.installed_sha256},
             {"installed_commit", receipt.installed_commit ? json(*receipt.installed_commit) : json(nullptr)},
             {"proved_healthy", receipt.proved_healthy}};
  return value.dump(2);
}

SelfUpdateOutcome settle_pending_self_update(const std::filesystem::path& executable, uint64_t now_unix) {
  const auto path = executable.parent_path() / kUpdateReceiptFileName;
  const auto text = read_whole_file(path);
  if (!text) return SelfUpdateOutcome::nothing;
  auto receipt = parse_update_receipt(*text);
  if (!receipt || receipt->proved_healthy) return SelfUpdateOutcome::nothing;
  const auto fingerprint = file_fingerprint(executable);
  if (!fingerprint) return SelfUpdateOutcome::nothing;

  if (*fingerprint == receipt->installed_sha256) {
    receipt->proved_healthy = true;
    if (!write_confined_file(path.parent_path(), kUpdateReceiptFileName, update_receipt_json(*receipt)))
      return SelfUpdateOutcome::nothing;
    log::out(fmt::format("[SelfUpdate] the build installed at {} came back up; it is no longer on trial",
                         receipt->installed_at));
    return SelfUpdateOutcome::proved;
  }
  const uint64_t age = now_unix > receipt->installed_at ? now_unix - receipt->installed_at : 0;
  if (age <= kUpdateTrialSeconds) return SelfUpdateOutcome::on_trial;

  // Another build runs than the receipt names and its trial is over. The receipt cannot prove
  // which file is the good one, so it is retired and the program on disk stays as it is.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  log::out(fmt::format("[SelfUpdate] the build installed at {} never came back; its receipt is retired and "
                       "the program in place ({}) is kept",
                       receipt->installed_at, *fingerprint));
  return SelfUpdateOutcome::retired;
}

}  // namespace sivo::server
