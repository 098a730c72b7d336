#include "mesh/p2p_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/env_table.h"
#include "core/log.h"
#include "core/text.h"

namespace sivo::mesh::p2p {
namespace {

constexpr char kKeyFile[] = "p2p_node_key";
constexpr std::string_view kPing = "sivo-ping";
constexpr std::string_view kPong = "sivo-pong";
constexpr size_t kReadLimit = 64;

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

void fill_random(uint8_t* dest, size_t n) { (void)RAND_bytes(dest, static_cast<int>(n)); }

bool public_from_secret(NodeKey& key) {
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.secret.data(), key.secret.size());
  if (!pkey) return false;
  size_t len = key.public_key.size();
  const bool ok = EVP_PKEY_get_raw_public_key(pkey, key.public_key.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(pkey);
  return ok;
}

// The node's TLS identity: a self-signed certificate over its Ed25519 key.
struct Identity {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Identity() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

Result<std::unique_ptr<Identity>> make_identity(const NodeKey& key) {
  auto id = std::make_unique<Identity>();
  gnutls_x509_privkey_t priv = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto cleanup = [&] {
    if (priv) gnutls_x509_privkey_deinit(priv);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  gnutls_datum_t x{const_cast<uint8_t*>(key.public_key.data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(key.secret.data()), 32};
  const time_t now = time(nullptr);
  const unsigned char serial[] = {1};
  const std::string cn = key.node_id().substr(0, 16);
  bool ok = gnutls_x509_privkey_init(&priv) == 0 &&
            gnutls_x509_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) == 0 &&
            gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_set_version(crt, 3) == 0 &&
            gnutls_x509_crt_set_serial(crt, serial, sizeof serial) == 0 &&
            gnutls_x509_crt_set_activation_time(crt, now - 3600) == 0 &&
            gnutls_x509_crt_set_expiration_time(crt, now + 3650L * 86400) == 0 &&
            gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()) == 0 &&
            gnutls_x509_crt_set_key(crt, priv) == 0 &&
            gnutls_x509_crt_sign2(crt, crt, priv, GNUTLS_DIG_SHA512, 0) == 0 &&
            gnutls_certificate_allocate_credentials(&id->cred) == 0 &&
            gnutls_certificate_set_x509_key(id->cred, &crt, 1, priv) == 0;
  cleanup();
  if (!ok) return std::unexpected(Error{"the node's certificate could not be made"});
  return id;
}

constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// One QUIC connection with its TLS session, either side.
struct Conn {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  bool server = false;
  std::string pinned;  // the dialler's expected node id
  std::string pin_error;
  int64_t stream = -1;
  std::string received;
  bool received_fin = false;
  bool too_long = false;
  std::string to_send;
  size_t sent = 0;
  bool send_fin = false;
  bool handshake_done = false;
  bool answered = false;  // the responder has queued its pong
  bool closed = false;

  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { fill_random(dest, n); }

int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

int path_challenge_cb(ngtcp2_conn*, uint8_t* data, void*) {
  fill_random(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

int handshake_done_cb(ngtcp2_conn*, void* user_data) {
  static_cast<Conn*>(user_data)->handshake_done = true;
  return 0;
}

int recv_stream_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                   size_t len, void* user_data, void*) {
  Conn* c = static_cast<Conn*>(user_data);
  if (c->stream < 0) c->stream = stream_id;
  if (stream_id == c->stream) {
    if (c->received.size() + len > kReadLimit)
      c->too_long = true;
    else
      c->received.append(reinterpret_cast<const char*>(data), len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c->received_fin = true;
  }
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

ngtcp2_callbacks callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server)
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = path_challenge_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.recv_stream_data = recv_stream_cb;
  cb.handshake_completed = handshake_done_cb;
  return cb;
}

// The dialler's pin: the certificate's Ed25519 key must be the node id it asked for.
int verify_pin(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = static_cast<Conn*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) {
    c->pin_error = "the node showed no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_x509_crt_t crt = nullptr;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  bool matches = false;
  if (gnutls_x509_crt_init(&crt) == 0 && gnutls_x509_crt_import(crt, &certs[0], GNUTLS_X509_FMT_DER) == 0 &&
      gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) == 0) {
    matches = curve == GNUTLS_ECC_CURVE_ED25519 && hex(x.data, x.size) == c->pinned;
    gnutls_free(x.data);
    gnutls_free(y.data);
  }
  if (crt) gnutls_x509_crt_deinit(crt);
  if (!matches) {
    c->pin_error = "the node's key is not the one asked for";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

bool setup_tls(Conn& c, const Identity* identity, gnutls_certificate_credentials_t client_cred) {
  const unsigned flags =
      (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) != 0) return false;
  const int configured = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (configured != 0 || gnutls_priority_set_direct(c.tls, kPriority, nullptr) != 0) return false;
  const auto cred = c.server ? identity->cred : client_cred;
  if (gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
  // The protocol is mandatory: a peer that offers another one is refused in the handshake.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kPingProtocol)),
                      static_cast<unsigned>(std::strlen(kPingProtocol))};
  if (gnutls_alpn_set_protocols(c.tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return false;
  c.ref = ngtcp2_crypto_conn_ref{get_conn, &c};
  gnutls_session_set_ptr(c.tls, &c.ref);
  if (!c.server) gnutls_session_set_verify_function(c.tls, verify_pin);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return true;
}

ngtcp2_path path_of(Conn& c) {
  return ngtcp2_path{{reinterpret_cast<ngtcp2_sockaddr*>(&c.local), c.local_len},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&c.remote), c.remote_len},
                     nullptr};
}

// Sends what the connection has to send (with the stream's pending bytes); false on a fatal error.
// A packet that ngtcp2 keeps open for more frames (WRITE_MORE) is always finished before returning.
bool flush(int fd, Conn& c) {
  uint8_t buf[1500];
  bool stream_blocked = false;
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize consumed = -1;
    ngtcp2_vec vec{reinterpret_cast<uint8_t*>(c.to_send.data()) + c.sent, c.to_send.size() - c.sent};
    const bool has_stream = !stream_blocked && c.stream >= 0 && (c.sent < c.to_send.size() || c.send_fin);
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (has_stream && c.send_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, sizeof buf, &consumed, flags,
                                                     has_stream ? c.stream : -1, has_stream ? &vec : nullptr,
                                                     has_stream ? 1 : 0, now_ns());
    if (has_stream && consumed >= 0) {
      c.sent += static_cast<size_t>(consumed);
      if (c.sent == c.to_send.size()) c.send_fin = false;  // the FIN went with the last byte
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) {
      stream_blocked = true;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) return true;
    (void)sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&c.remote), c.remote_len);
  }
}

// Ends the connection at once with an application close, so the other side learns of it without
// waiting out its idle time.
void send_close(int fd, Conn& c, uint64_t code, std::string_view reason) {
  uint8_t buf[1500];
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ns());
  if (n > 0)
    (void)sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&c.remote), c.remote_len);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = 18;
  fill_random(cid.data, cid.datalen);
  return cid;
}

ngtcp2_settings ping_settings() {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  return settings;
}

// Both sides' limits: one small stream each way, ten seconds idle.
ngtcp2_transport_params ping_params() {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_stream_data_bidi_local = 4096;
  params.initial_max_stream_data_bidi_remote = 4096;
  params.initial_max_data = 65536;
  params.max_idle_timeout = 10 * NGTCP2_SECONDS;
  return params;
}

int make_socket(uint16_t port, const sockaddr_in* bind_to) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (bind_to) addr = *bind_to;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int timeout_ms(ngtcp2_conn* conn) {
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  const ngtcp2_tstamp now = now_ns();
  if (expiry <= now) return 0;
  return static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / 1'000'000 + 1, 1000));
}

class Endpoint final : public P2pEndpoint {
 public:
  Endpoint(const NodeKey& key, std::unique_ptr<Identity> identity, int fd)
      : key_(key), identity_(std::move(identity)), fd_(fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Endpoint() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string node_id() const override { return key_.node_id(); }
  uint16_t port() const override { return port_; }
  std::vector<std::string> direct_addrs() const override {
    std::vector<std::string> out, loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      const std::string entry = std::string(text) + ":" + std::to_string(port_);
      (std::string(text).starts_with("127.") ? loopback : out).push_back(entry);
    }
    freeifaddrs(list);
    out.insert(out.end(), loopback.begin(), loopback.end());
    return out;
  }

 private:
  void run() {
    uint8_t buf[65536];
    while (!stop_.load()) {
      int wait = 200;
      for (auto& [k, c] : conns_) wait = std::min(wait, timeout_ms(c->conn));
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, wait);
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        handle_packet(buf, static_cast<size_t>(n), from, from_len);
      }
      for (auto it = conns_.begin(); it != conns_.end();) {
        Conn& c = *it->second;
        if (!c.closed && ngtcp2_conn_get_expiry(c.conn) <= now_ns() &&
            ngtcp2_conn_handle_expiry(c.conn, now_ns()) != 0)
          fail(c, "the connection timed out", false);
        if (!c.closed) respond(c);
        if (!c.closed && !flush(fd_, c)) fail(c, "the packet could not be sent", false);
        if (c.closed || ngtcp2_conn_is_in_closing_period(c.conn) ||
            ngtcp2_conn_is_in_draining_period(c.conn)) {
          const Conn* gone = it->second.get();
          for (auto j = conns_.begin(); j != conns_.end();)
            j = j->second.get() == gone && j != it ? conns_.erase(j) : std::next(j);
          it = conns_.erase(conns_.find(it->first));
        } else {
          ++it;
        }
      }
    }
  }

  // The responder: a whole "sivo-ping" gets "sivo-pong"; anything else is dropped.
  void respond(Conn& c) {
    if (!c.received_fin || !c.to_send.empty()) return;
    if (c.too_long) return fail(c, "reading ping failed: the stream is longer than 64 bytes", true);
    if (c.received != kPing)
      return fail(c, "unexpected ping payload (" + std::to_string(c.received.size()) + " bytes)", true);
    c.to_send = std::string(kPong);
    c.send_fin = true;
    c.answered = true;
  }

  // Ends one inbound connection. Before the pong is queued that is a failure, logged with the step
  // it stopped (`why` names it, or is the transport's reason); after it the close is the dialler's
  // or the transport's and is not looked at. A refused ping closes the connection at once.
  void fail(Conn& c, const std::string& why, bool refused) {
    c.closed = true;
    if (c.answered) return;
    std::string step;
    if (!refused)
      step = !c.handshake_done ? "accepting inbound connection failed: "
             : c.stream < 0    ? "accepting bi stream failed: "
             : c.to_send.empty() ? "reading ping failed: "
                                 : "writing pong failed: ";
    log::err("[QUIC] inbound ping failed: " + step + why);
    if (refused) send_close(fd_, c, 1, "");
  }

  void handle_packet(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t from_len) {
    ngtcp2_version_cid vc{};
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 18) != 0) return;
    const std::string dcid(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = conns_.find(dcid);
    if (it == conns_.end()) {
      ngtcp2_pkt_hd hd{};
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      auto c = std::make_shared<Conn>();
      c->server = true;
      std::memcpy(&c->remote, &from, from_len);
      c->remote_len = from_len;
      socklen_t local_len = sizeof c->local;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&c->local), &local_len);
      c->local_len = local_len;
      ngtcp2_cid scid = random_cid();
      ngtcp2_settings settings = ping_settings();
      ngtcp2_transport_params params = ping_params();
      params.original_dcid = hd.dcid;
      ngtcp2_path path = path_of(*c);
      const ngtcp2_callbacks cb = callbacks(true);
      if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                 nullptr, c.get()) != 0)
        return;
      if (!setup_tls(*c, identity_.get(), nullptr)) return;
      conns_[dcid] = c;
      conns_[std::string(reinterpret_cast<const char*>(scid.data), scid.datalen)] = c;
      it = conns_.find(dcid);
    }
    Conn& c = *it->second;
    ngtcp2_path path = path_of(c);
    ngtcp2_pkt_info pi{};
    if (const int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ns()); rv != 0)
      fail(c, ngtcp2_strerror(rv), false);
  }

  NodeKey key_;
  std::unique_ptr<Identity> identity_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::map<std::string, std::shared_ptr<Conn>> conns_;  // by each of the connection's ids
  std::thread thread_;
};

}  // namespace

bool p2p_enabled(const Env& env) { return env::on(env, "SIVO_P2P"); }

std::string NodeKey::node_id() const { return hex(public_key.data(), public_key.size()); }

Result<NodeKey> load_or_create_node_key(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kKeyFile;
  NodeKey key;
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return std::unexpected(Error{std::string("reading ") + kKeyFile + " failed: " + std::strerror(errno)});
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    const std::string text(text::trim(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    if (text.size() != 64)
      return std::unexpected(Error{std::string(kKeyFile) + " is corrupt: expected 64 hex chars, found " +
                                   std::to_string(text.size())});
    for (size_t i = 0; i < 32; ++i) {
      const auto high = static_cast<unsigned char>(text[2 * i]),
                 low = static_cast<unsigned char>(text[2 * i + 1]);
      // A byte outside ASCII is told apart from a wrong digit (and never reaches isxdigit, whose
      // argument must be an unsigned char's value).
      if (high >= 0x80 || low >= 0x80)
        return std::unexpected(Error{std::string(kKeyFile) + " is corrupt: non-ASCII byte in key"});
      unsigned v = 0;
      if (!std::isxdigit(high) || !std::isxdigit(low) ||
          sscanf(text.substr(2 * i, 2).c_str(), "%2x", &v) != 1)
        return std::unexpected(
            Error{std::string(kKeyFile) + " is corrupt: non-hex chars at position " + std::to_string(2 * i)});
      key.secret[i] = static_cast<uint8_t>(v);
    }
  } else {
    if (RAND_bytes(key.secret.data(), static_cast<int>(key.secret.size())) != 1)
      return std::unexpected(Error{"no random bytes for the node key"});
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
      return std::unexpected(
          Error{std::string("creating data dir for ") + kKeyFile + " failed: " + ec.message()});
    ::chmod(data_dir.c_str(), 0700);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
      return std::unexpected(Error{std::string("writing ") + kKeyFile + " failed: " + std::strerror(errno)});
    const std::string text = hex(key.secret.data(), key.secret.size()) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) return std::unexpected(Error{std::string("writing ") + kKeyFile + " failed"});
  }
  if (!public_from_secret(key)) return std::unexpected(Error{std::string(kKeyFile) + " holds no usable key"});
  return key;
}

Result<std::unique_ptr<P2pEndpoint>> start_p2p_endpoint(const NodeKey& key, uint16_t port) {
  auto identity = make_identity(key);
  if (!identity) return std::unexpected(identity.error());
  const int fd = make_socket(port, nullptr);
  if (fd < 0)
    return std::unexpected(Error{std::string("QUIC endpoint bind failed: ") + std::strerror(errno)});
  return std::unique_ptr<P2pEndpoint>(std::make_unique<Endpoint>(key, std::move(*identity), fd));
}

Result<PingExchange> exchange_with_node(const std::string& node_id, const std::string& address,
                                        std::string_view payload) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(Error{"an address is host:port"});
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(std::atoi(address.substr(colon + 1).c_str())));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &remote.sin_addr) != 1)
    return std::unexpected(Error{"an address is an IPv4 address and a port"});
  const int fd = make_socket(0, nullptr);
  if (fd < 0) return std::unexpected(Error{"ephemeral ping endpoint bind failed"});
  struct Closer {
    int fd;
    gnutls_certificate_credentials_t cred = nullptr;
    ~Closer() {
      close(fd);
      if (cred) gnutls_certificate_free_credentials(cred);
    }
  } closer{fd};
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    return std::unexpected(Error{"self-dial connect failed: " + std::string(std::strerror(errno))});
  Conn c;
  c.pinned = node_id;
  std::memcpy(&c.remote, &remote, sizeof remote);
  c.remote_len = sizeof remote;
  socklen_t local_len = sizeof c.local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&c.local), &local_len);
  c.local_len = local_len;
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  ngtcp2_settings settings = ping_settings();
  ngtcp2_transport_params params = ping_params();
  ngtcp2_path path = path_of(c);
  const ngtcp2_callbacks cb = callbacks(false);
  if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                             nullptr, &c) != 0)
    return std::unexpected(Error{"self-dial connect failed: the connection could not be made"});
  if (gnutls_certificate_allocate_credentials(&closer.cred) != 0 || !setup_tls(c, nullptr, closer.cred))
    return std::unexpected(Error{"self-dial connect failed: TLS could not be set up"});

  const auto dial_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<std::chrono::steady_clock::time_point> started;
  std::chrono::steady_clock::time_point pong_until{};
  uint8_t buf[65536];
  while (true) {
    if (!flush(fd, c)) break;
    if (c.handshake_done && !started) {
      if (ngtcp2_conn_open_bidi_stream(c.conn, &c.stream, nullptr) != 0)
        return std::unexpected(Error{"opening bi stream failed"});
      c.to_send = std::string(payload);
      c.send_fin = true;
      started = std::chrono::steady_clock::now();
      pong_until = *started + std::chrono::seconds(10);
      continue;
    }
    if (c.received_fin) break;
    const auto now = std::chrono::steady_clock::now();
    if (!started && now > dial_until) return std::unexpected(Error{"self-dial timed out after 20s"});
    if (started && now > pong_until) return std::unexpected(Error{"waiting for pong timed out after 10s"});
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, timeout_ms(c.conn));
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      ngtcp2_path rpath = path_of(c);
      ngtcp2_pkt_info pi{};
      const int rv = ngtcp2_conn_read_pkt(c.conn, &rpath, &pi, buf, static_cast<size_t>(n), now_ns());
      if (rv != 0) {
        if (!c.pin_error.empty()) return std::unexpected(Error{"self-dial connect failed: " + c.pin_error});
        return std::unexpected(Error{std::string("self-dial connect failed: ") + ngtcp2_strerror(rv)});
      }
    }
    if (ngtcp2_conn_get_expiry(c.conn) <= now_ns() && ngtcp2_conn_handle_expiry(c.conn, now_ns()) != 0)
      return std::unexpected(Error{"self-dial connect failed: the connection timed out"});
  }
  if (!started || !c.received_fin) {
    if (!c.pin_error.empty()) return std::unexpected(Error{"self-dial connect failed: " + c.pin_error});
    return std::unexpected(Error{"self-dial connect failed"});
  }
  const double rtt =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *started).count();
  send_close(fd, c, 0, "sivo-ping-done");
  return PingExchange{rtt, std::move(c.received)};
}

Result<double> ping_node(const std::string& node_id, const std::string& address) {
  auto done = exchange_with_node(node_id, address, kPing);
  if (!done) return std::unexpected(done.error());
  if (done->reply != kPong)
    return std::unexpected(Error{"unexpected pong payload (" + std::to_string(done->reply.size()) + " bytes)"});
  return done->rtt_ms;
}

}  // namespace sivo::mesh::p2p
