#include "http/tls_identity.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/base64.h"

namespace sivo::http {
namespace {

// The DER head of an Ed25519 SubjectPublicKeyInfo; the 32 key bytes follow it.
constexpr std::array<uint8_t, 12> kEd25519SpkiHead = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

std::string pem_of(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string text;
  if (write(bio, object) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) text.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return text;
}

int write_certificate(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }
int write_key(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace

Result<TlsIdentity> make_self_signed_identity(const std::array<uint8_t, 32>& secret,
                                              std::string_view common_name) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  if (!key) return fail("the node key is not a usable Ed25519 key");
  X509* cert = X509_new();
  TlsIdentity identity;
  bool made = cert != nullptr && X509_set_version(cert, 2) == 1;
  if (made) {
    // A random serial: two certificates of one key made at two starts never share one.
    std::array<unsigned char, 16> serial{};
    made = RAND_bytes(serial.data(), static_cast<int>(serial.size())) == 1;
    serial[0] &= 0x7f;
    BIGNUM* number = made ? BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr) : nullptr;
    made = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);
  }
  if (made) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    const std::string cn(common_name.empty() ? "sivora node" : common_name);
    made = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
           X509_sign(cert, key, nullptr) > 0;  // Ed25519 signs without a separate digest
  }
  if (made) {
    identity.certificate_pem = pem_of(write_certificate, cert);
    identity.key_pem = pem_of(write_key, key);
    made = !identity.certificate_pem.empty() && !identity.key_pem.empty();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!made) return fail("the node's certificate could not be made");
  return identity;
}

Status write_certificate_file(const std::filesystem::path& path, const TlsIdentity& identity) {
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a fresh file: never one left, or linked, in its place
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("writing " + path.string() + " failed: " + std::strerror(errno));
  const std::string& text = identity.certificate_pem;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return fail("writing " + path.string() + " failed");
  return {};
}

Result<std::shared_ptr<boost::asio::ssl::context>> make_tls13_server_context(const TlsIdentity& identity) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  context->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::no_tlsv1_2,
                       ec);
  if (!ec) SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
  if (!ec) context->use_certificate(boost::asio::buffer(identity.certificate_pem), ssl::context::pem, ec);
  if (!ec) context->use_private_key(boost::asio::buffer(identity.key_pem), ssl::context::pem, ec);
  if (ec) return fail("the node's TLS context could not be made: " + ec.message());
  return context;
}

std::string ed25519_key_pin(const std::array<uint8_t, 32>& public_key) {
  std::string spki(kEd25519SpkiHead.begin(), kEd25519SpkiHead.end());
  spki.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest.data());
  return "sha256//" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Result<std::string> node_id_key_pin(std::string_view node_id) {
  if (node_id.size() != 64) return fail("a node id is 64 hex digits");
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(node_id[2 * i + j])));
      if (c >= '0' && c <= '9')
        value = value * 16 + static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
      else
        return fail("a node id is 64 hex digits");
    }
    key[i] = static_cast<uint8_t>(value);
  }
  return ed25519_key_pin(key);
}

}  // namespace sivo::http
