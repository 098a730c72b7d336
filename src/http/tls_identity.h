// The node's identity on its HTTPS port: a certificate self-signed with the node's Ed25519 key (the
// key that is also its peer-to-peer identity), the TLS 1.3 server context made from it, and the pin
// a peer demands of that key (libcurl's "sha256//" form of the key's SubjectPublicKeyInfo).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace boost::asio::ssl {
class context;
}

namespace sivo::http {

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

// A certificate for `common_name`, self-signed with the Ed25519 key whose 32-byte seed is `secret`,
// valid from a day before now for ten years (a peer checks the key, never the dates or the name).
Result<TlsIdentity> make_self_signed_identity(const std::array<uint8_t, 32>& secret,
                                              std::string_view common_name);

// Writes the certificate to `path` (replacing what is there), readable by the owner alone.
Status write_certificate_file(const std::filesystem::path& path, const TlsIdentity& identity);

// A server context that speaks TLS 1.3 only and shows `identity`.
Result<std::shared_ptr<boost::asio::ssl::context>> make_tls13_server_context(const TlsIdentity& identity);

// "sha256//" and the base64 of the SHA-256 of the Ed25519 public key's SubjectPublicKeyInfo.
std::string ed25519_key_pin(const std::array<uint8_t, 32>& public_key);
// The pin of a node id (the public key as 64 hex digits); an error for anything else.
Result<std::string> node_id_key_pin(std::string_view node_id);

// The first byte of a TLS record that opens a handshake (a ClientHello).
inline constexpr unsigned char kTlsHandshakeByte = 0x16;

}  // namespace sivo::http
