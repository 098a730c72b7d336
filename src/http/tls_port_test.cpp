// The node's port with a TLS identity: plain HTTP and TLS 1.3 on one listener, the same handler
// serving both with the client's real address, the pin a client demands of the node key, and
// what a client that expects another key, trusts only the system store or speaks older TLS meets.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/http_client.h"
#include "http/loopback_client.h"
#include "http/testing/loopback_test_server.h"
#include "http/tls_identity.h"

namespace sivo::http {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

std::array<uint8_t, 32> seed(uint8_t first) {
  std::array<uint8_t, 32> s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + i * 7);
  return s;
}

std::array<uint8_t, 32> public_of(const std::array<uint8_t, 32>& secret) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  std::array<uint8_t, 32> out{};
  size_t n = out.size();
  EVP_PKEY_get_raw_public_key(key, out.data(), &n);
  EVP_PKEY_free(key);
  return out;
}

// The pin as a client computes it from the certificate it is shown (DER of its public key).
std::string pin_of_certificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(der, static_cast<size_t>(n), digest.data());
  OPENSSL_free(der);
  X509_free(cert);
  return "sha256//" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string hex_of(const std::array<uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TEST(TlsIdentity, TheCertificateShowsTheNodeKeyAndItsPinIsTheNodeIdsPin) {
  const auto secret = seed(3);
  auto identity = make_self_signed_identity(secret, "desk");
  ASSERT_TRUE(identity) << identity.error().message;
  const std::string pin = ed25519_key_pin(public_of(secret));
  EXPECT_EQ(pin_of_certificate(identity->certificate_pem), pin);
  EXPECT_EQ(node_id_key_pin(hex_of(public_of(secret))).value_or(""), pin);
  EXPECT_NE(ed25519_key_pin(public_of(seed(4))), pin);
  // Two starts make two certificates of one key: the pin stays.
  auto again = make_self_signed_identity(secret, "desk");
  ASSERT_TRUE(again);
  EXPECT_NE(again->certificate_pem, identity->certificate_pem);
  EXPECT_EQ(pin_of_certificate(again->certificate_pem), pin);
  for (const std::string& bad : {std::string(), std::string("abc"), std::string(63, 'a'), std::string(64, 'g'), std::string(65, 'a')})
    EXPECT_FALSE(node_id_key_pin(bad)) << bad;
  EXPECT_TRUE(node_id_key_pin(std::string(64, 'A')));
}

TEST(TlsIdentity, TheCertificateFileIsTheOwnersAloneAndReplacesALinkRatherThanFollowingIt) {
  const auto dir = std::filesystem::temp_directory_path() / ("tls-id-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto target = dir / "elsewhere";
  { std::ofstream(target) << "keep"; }
  const auto path = dir / "cert.pem";
  std::filesystem::create_symlink(target, path);
  auto identity = make_self_signed_identity(seed(9), "n");
  ASSERT_TRUE(identity);
  ASSERT_TRUE(write_certificate_file(path, *identity));
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  std::filesystem::remove_all(dir);
}

asio::awaitable<Response> echo_peer(Request& request, std::atomic<int>& calls) {
  ++calls;
  co_return Response::json(200, json{{"path", request.path},
                                     {"peer", request.peer.address},
                                     {"bearer", std::string(request.headers.get("authorization").value_or(""))},
                                     {"body", request.body}}
                                    .dump());
}

class TlsPort : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = make_self_signed_identity(seed(11), "node");
    ASSERT_TRUE(identity);
    auto context = make_tls13_server_context(*identity);
    ASSERT_TRUE(context) << context.error().message;
    ServerOptions options;
    options.tls = *context;
    server_.start([this](Request& r) { return echo_peer(r, calls_); }, std::move(options));
    pin_ = ed25519_key_pin(public_of(seed(11)));
  }
  std::string https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::atomic<int> calls_{0};
  std::string pin_;
  testing::LoopbackTestServer server_;
  HttpClient client_;
};

TEST_F(TlsPort, PlainAndPinnedTlsShareThePortTheHandlerAndTheClientsAddress) {
  auto plain = loopback_request(server_.port(), LoopbackRequest{"GET", "/plain", {}, ""});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(json::parse(plain->body)["path"], "/plain");

  for (int round = 0; round < 2; ++round) {  // the second reuses the kept-alive TLS connection
    HttpRequest post;
    post.method = "POST";
    post.url = https("/over-tls");
    post.pinned_key = pin_;
    post.headers.emplace_back("Authorization", "Bearer secret-token");
    post.body = std::string(40000, 'x');  // more than one relayed piece
    auto reply = client_.fetch(std::move(post));
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->head.status, 200);
    const json body = json::parse(reply->body);
    EXPECT_EQ(body["path"], "/over-tls");
    EXPECT_EQ(body["peer"], "127.0.0.1");
    EXPECT_EQ(body["bearer"], "Bearer secret-token");
    EXPECT_EQ(body["body"].get<std::string>().size(), 40000u);
  }
  EXPECT_EQ(calls_.load(), 3);
}

TEST_F(TlsPort, AClientThatExpectsAnotherKeyOrTrustsOnlyTheSystemStoreSendsNothing) {
  struct Case {
    const char* what;
    std::string pin;
  } cases[] = {{"another node's key", ed25519_key_pin(public_of(seed(12)))},
               {"no pin: the system store does not know the node", ""}};
  for (const Case& c : cases) {
    HttpRequest get;
    get.url = https("/x");
    get.pinned_key = c.pin;
    get.headers.emplace_back("Authorization", "Bearer secret-token");
    auto reply = client_.fetch(std::move(get));
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().kind, HttpErrorKind::tls) << c.what << ": " << reply.error().message;
  }
  EXPECT_EQ(calls_.load(), 0) << "no request reached the handler";
}

TEST_F(TlsPort, OnlyTls13IsSpoken) {
  asio::io_context io;
  asio::ssl::context old(asio::ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_2_VERSION);
  old.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, old);
  boost::system::error_code ec;
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), server_.port()}, ec);
  ASSERT_FALSE(ec) << ec.message();
  stream.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec) << "a TLS 1.2 client was accepted";
  EXPECT_EQ(calls_.load(), 0);
}

TEST(HttpClientBearerPins, APinnedTokenGoesOnlyOverHttpsToItsKey) {
  testing::LoopbackTestServer plain;
  std::atomic<int> calls{0};
  plain.start([&calls](Request& r) { return echo_peer(r, calls); });
  HttpClient client;
  client.pin_bearer("tied-token", ed25519_key_pin(public_of(seed(1))));
  EXPECT_EQ(client.bearer_pin("tied-token"), ed25519_key_pin(public_of(seed(1))));
  EXPECT_EQ(client.bearer_pin("other"), "");

  HttpRequest tied;
  tied.url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  tied.headers.emplace_back("authorization", "bearer  tied-token ");
  auto refused = client.fetch(tied);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::tls);
  EXPECT_EQ(calls.load(), 0) << "the token never crossed in clear";

  HttpRequest other = tied;
  other.headers = {{"Authorization", "Bearer other"}};
  auto sent = client.fetch(other);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(calls.load(), 1) << "an untied token is sent as before";

  client.pin_bearer("tied-token", "");
  auto untied = client.fetch(tied);
  ASSERT_TRUE(untied) << untied.error().message;
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace sivo::http
