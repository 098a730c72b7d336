// The small cryptographic kit of tokens and keys: secure random bytes and identifiers, HMAC-SHA256,
// SHA-256, unpadded base64url and a comparison whose time does not depend on where two texts differ.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::server::auth {

// `count` bytes from the operating system's secure random source. Throws std::runtime_error when
// the source fails (nothing sound can be made without it).
std::string secure_random_bytes(size_t count);
// `count` random bytes as lower-case hexadecimal (2 * count characters).
std::string random_hex(size_t count);
// A random version-4 UUID: hyphenated lower-case (36 characters), or its simple form (32 hex
// digits, no hyphens).
std::string uuid_v4();
std::string uuid_v4_simple();

// The 32-byte HMAC-SHA256 of `data` keyed with `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// The bytes as lower-case hexadecimal, two digits a byte.
std::string to_hex(std::string_view bytes);

// The 32-byte SHA-256 digest of the pieces' bytes, one after the other.
std::string sha256(std::initializer_list<std::string_view> pieces);

// Base64url without padding (RFC 4648 section 5), as JSON Web Tokens use it.
std::string base64url_encode(std::string_view bytes);
// Nothing for a character outside the alphabet, padding, or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// True when both texts are equal; examines every byte of the longer one whatever it finds.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace sivo::server::auth
