// Which builds may replace the running program: a candidate file F needs F.sig beside it, the
// statement of a key the owner trusts about F. Its current form is two lines, "version <V>" and the
// base64 of an Ed25519 signature over "sivora-update-v2\n" + F's SHA-256 in lower-case hex + "\n" +
// V + "\n", so the version a build claims is signed with it; the first form, one line holding the
// signature over "sivora-update-v1\n" + the SHA-256 + "\n", names no version and is still read. Trusted keys
// are PEM public keys (`*.pub`) in the update-keys folder the setting names; the folder and each key file
// must be ours and not writable by group or others, or they are not trusted. No key is built into the
// program.
#pragma once

#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace sivo::self_update {

struct PublicKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

// SIVO_SELF_UPDATE_KEYS_DIR, else `<data_dir>/update-keys`.
std::filesystem::path update_keys_folder(const Env& env, const std::filesystem::path& data_dir);

// The trusted Ed25519 keys of the folder; a file or folder that is a link, another user's, or
// writable by group or others is passed over (and named in `refused`).
std::vector<PublicKey> load_trusted_update_keys(const std::filesystem::path& folder,
                                                std::vector<std::string>* refused = nullptr);

// The signed text for a file of that SHA-256 (lower-case hex): the first form, without a version.
std::string update_signed_message(std::string_view sha256_hex);
// The signed text of the current form, which carries the version the signer states.
std::string update_signed_message(std::string_view sha256_hex, std::string_view version);

// A ".sig" file read: the version it states (none for the first form) and the signature.
struct UpdateStatement {
  std::optional<std::string> version;
  std::string signature_base64;
};
// "version <V>" on the first line and the signature on the next, or the signature alone; blank
// lines and surrounding white space are ignored.
UpdateStatement read_update_statement(std::string_view text);

// How two dotted versions ("1.3.6") compare, a missing part counting as 0 ("1.3" is "1.3.0");
// none when either is not one to four parts of one to nine digits.
std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b);

// True when `signature_base64` (surrounding white space ignored) is a valid signature of the
// message by one of the keys.
bool update_signature_valid(std::string_view message, std::string_view signature_base64,
                            const std::vector<PublicKey>& keys);

// The file's SHA-256 in lower-case hex; empty when it cannot be read.
std::string file_sha256_hex(const std::filesystem::path& file);

}  // namespace sivo::self_update
