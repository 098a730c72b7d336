// The outbound fetcher for outside addresses against real loopback sockets, with an injected
// resolver standing in for DNS: every refused address class and spelling, mixed and failing
// lookups, the pin, redirects screened again and counted, the byte cap and a stalled body.
#include "core/public_fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "core/testing/stub_http_server.h"

namespace sivo {
namespace {

using namespace std::chrono_literals;
using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

std::vector<IpAddress> pf_addresses(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (auto t : texts) out.push_back(*parse_ip_address(t));
  return out;
}

// A resolver with fixed answers per name; a name not listed does not resolve.
struct PfFakeDns {
  std::map<std::string, std::vector<std::vector<IpAddress>>> answers;  // successive answers
  std::shared_ptr<std::map<std::string, int>> calls = std::make_shared<std::map<std::string, int>>();

  HostResolver resolver() const {
    auto table = answers;
    auto counts = calls;
    return [table, counts](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
      int n = (*counts)[host]++;
      auto it = table.find(host);
      if (it == table.end()) return std::unexpected("Name or service not known");
      const auto& seq = it->second;
      return seq[std::min<size_t>(n, seq.size() - 1)];
    };
  }
};

TEST(IpAddressClass, SortsEachRangeIncludingEmbeddedIpv4) {
  struct Case {
    const char* text;
    AddressClass want;
  };
  const Case kCases[] = {
      {"0.0.0.0", AddressClass::unspecified},
      {"0.1.2.3", AddressClass::reserved},
      {"10.1.2.3", AddressClass::private_network},
      {"100.64.0.1", AddressClass::shared_cgnat},
      {"100.127.255.255", AddressClass::shared_cgnat},
      {"100.128.0.1", AddressClass::public_address},
      {"127.0.0.1", AddressClass::loopback},
      {"127.255.0.9", AddressClass::loopback},
      {"169.254.169.254", AddressClass::link_local},
      {"172.16.0.1", AddressClass::private_network},
      {"172.31.255.255", AddressClass::private_network},
      {"172.32.0.1", AddressClass::public_address},
      {"192.168.0.1", AddressClass::private_network},
      {"224.0.0.1", AddressClass::multicast},
      {"240.0.0.1", AddressClass::reserved},
      {"255.255.255.255", AddressClass::reserved},
      {"93.184.216.34", AddressClass::public_address},
      {"2130706433", AddressClass::loopback},
      {"0x7f.1", AddressClass::loopback},
      {"::", AddressClass::unspecified},
      {"::1", AddressClass::loopback},
      {"[::1]", AddressClass::loopback},
      {"fc00::1", AddressClass::private_network},
      {"fdff::1", AddressClass::private_network},
      {"fe80::1", AddressClass::link_local},
      {"febf::1", AddressClass::link_local},
      {"ff02::1", AddressClass::multicast},
      {"::ffff:127.0.0.1", AddressClass::loopback},
      {"::ffff:8.8.8.8", AddressClass::public_address},
      {"64:ff9b::a00:1", AddressClass::private_network},
      {"64:ff9b::808:808", AddressClass::public_address},
      {"2002:a9fe:a9fe::1", AddressClass::link_local},
      {"2002:0808:0808::1", AddressClass::public_address},
      {"2606:4700::1111", AddressClass::public_address},
      // The special-purpose ranges no public host is reached at, and their neighbours.
      {"192.0.0.9", AddressClass::reserved},
      {"192.0.1.1", AddressClass::public_address},
      {"192.0.2.10", AddressClass::reserved},
      {"192.0.3.1", AddressClass::public_address},
      {"192.88.99.1", AddressClass::reserved},
      {"192.88.98.1", AddressClass::public_address},
      {"198.17.255.255", AddressClass::public_address},
      {"198.18.0.1", AddressClass::reserved},
      {"198.19.255.255", AddressClass::reserved},
      {"198.20.0.1", AddressClass::public_address},
      {"198.51.100.7", AddressClass::reserved},
      {"203.0.113.5", AddressClass::reserved},
      {"203.0.114.5", AddressClass::public_address},
      {"11.0.0.10", AddressClass::public_address},
      {"::a00:1", AddressClass::reserved},
      {"::ffff:0:c000:20a", AddressClass::reserved},
      {"::ffff:192.0.2.10", AddressClass::reserved},
      {"64:ff9b::c000:20a", AddressClass::reserved},
      {"64:ff9b:1::808:808", AddressClass::private_network},
      {"100::1", AddressClass::reserved},
      {"100:0:0:1::1", AddressClass::public_address},
      {"2001::1", AddressClass::reserved},
      {"2001:1ff::1", AddressClass::reserved},
      {"2001:200::1", AddressClass::public_address},
      {"2001:db8::1", AddressClass::reserved},
      {"2001:db9::1", AddressClass::public_address},
      {"3fff::1", AddressClass::reserved},
      {"5f00::1", AddressClass::reserved},
      {"fec0::1", AddressClass::private_network},
  };
  for (const auto& c : kCases) {
    auto a = parse_ip_address(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(classify_address(*a), c.want) << c.text;
  }
  for (const char* not_an_address : {"example.com", "", "1.2.3.4.5", "fe80::1%eth0", "cafe"}) {
    EXPECT_FALSE(parse_ip_address(not_an_address).has_value()) << not_an_address;
  }
}

class PublicFetchTable : public ::testing::Test {
 protected:
  PublicFetchTable()
      : server_([this](const StubRequest& req, StubConnection& c) {
          ++hits_;
          handle(req, c);
        }) {}

  // /page: a small page; /hop?n=K&end=E redirects to K+1 until K == E; /to?u=URL redirects to
  // URL; /size?n=N: N bytes; /stall: half a body, then nothing.
  void handle(const StubRequest& req, StubConnection& c) {
    const auto& t = req.target;
    if (t == "/page") {
      c.send_response(200, "text/html", "<p>hello</p>");
    } else if (t.starts_with("/hop?")) {
      int n = std::stoi(t.substr(t.find("n=") + 2));
      int end = std::stoi(t.substr(t.find("end=") + 4));
      if (n == end) {
        c.send_response(200, "text/plain", "arrived " + std::to_string(n));
      } else {
        auto next = "/hop?n=" + std::to_string(n + 1) + "&end=" + std::to_string(end);
        c.send_response(302, "text/plain", "", {"Location: " + next});
      }
    } else if (t.starts_with("/to?u=")) {
      c.send_response(302, "text/plain", "", {"Location: " + t.substr(6)});
    } else if (t.starts_with("/size?n=")) {
      c.send_response(200, "application/octet-stream", std::string(std::stoul(t.substr(8)), 'x'));
    } else if (t == "/stall") {
      c.send_head(200, "text/plain", {"Content-Length: 100"});
      c.send("half");
      c.wait_release();
    } else {
      c.send_response(404, "text/plain", "no");
    }
  }

  std::string origin(const std::string& host = "pinned.test") const {
    return "http://" + host + ":" + std::to_string(server_.port());
  }

  // A policy where "pinned.test" is this test's preview origin on loopback.
  OutboundPolicy preview_policy() const {
    OutboundPolicy p;
    p.loopback_origins = {origin(), origin("rebind.test")};
    p.resolver = dns_.resolver();
    return p;
  }

  PublicFetchOutcome get(const std::string& url, const OutboundPolicy& policy,
                         size_t max_bytes = kPublicFetchMaxBytes, Clock::Duration total = 5s) {
    PublicFetchRequest r;
    r.url = url;
    r.max_bytes = max_bytes;
    r.total_timeout = total;
    return fetch_public_url(client_, r, policy);
  }

  PfFakeDns dns_{.answers = {
                     {"pinned.test", {pf_addresses({"127.0.0.1"})}},
                     // A rebinding name: a second lookup would answer with a private address.
                     {"rebind.test", {pf_addresses({"127.0.0.1"}), pf_addresses({"10.9.9.9"})}},
                     {"mixed.test", {pf_addresses({"93.184.216.34", "10.0.0.5"})}},
                     {"v6private.test", {pf_addresses({"2606:4700::1111", "fd00::7"})}},
                     {"localhost", {pf_addresses({"127.0.0.1", "::1"})}},
                     {"empty.test", {{}}},
                     {"docs.test", {pf_addresses({"93.184.216.34", "198.51.100.20"})}},
                     {"printer.local", {pf_addresses({"192.168.1.9"})}},
                     {"desk.tail.ts.net", {pf_addresses({"100.101.2.3"})}},
                 }};
  std::atomic<int> hits_{0};
  StubHttpServer server_;
  HttpClient client_;
};

TEST_F(PublicFetchTable, RefusesEveryBlockedTargetBeforeConnecting) {
  auto port = std::to_string(server_.port());
  struct Case {
    std::string url;
    std::string reason;  // a part of the refusal text
  };
  const std::vector<Case> kCases = {
      {"http://0.0.0.0:" + port + "/", "0.0.0.0/:: targets are blocked"},
      {"http://[::]:" + port + "/", "0.0.0.0/:: targets are blocked"},
      {"http://127.0.0.1:" + port + "/page", "loopback targets are blocked"},
      {"http://[::1]:" + port + "/page", "loopback targets are blocked"},
      {"http://2130706433:" + port + "/page", "loopback targets are blocked"},
      {"http://0x7f.1:" + port + "/page", "loopback targets are blocked"},
      {"http://[::ffff:127.0.0.1]:" + port + "/page", "loopback targets are blocked"},
      {"http://0.1.2.3/", "private network targets are blocked"},
      {"http://10.0.0.1/", "private network targets are blocked"},
      {"http://100.64.0.1/", "private network targets are blocked"},
      {"http://169.254.169.254/latest/meta-data/", "private network targets are blocked"},
      {"http://172.16.0.1/", "private network targets are blocked"},
      {"http://192.168.1.1/", "private network targets are blocked"},
      {"http://224.0.0.1/", "private network targets are blocked"},
      {"http://240.0.0.1/", "private network targets are blocked"},
      {"http://[fc00::1]/", "private network targets are blocked"},
      {"http://[fe80::1]/", "private network targets are blocked"},
      {"http://[ff02::1]/", "private network targets are blocked"},
      {"http://[64:ff9b::a00:1]/", "private network targets are blocked"},
      {"http://[2002:c0a8:101::1]/", "private network targets are blocked"},
      {"http://192.0.2.10/", "private network targets are blocked"},
      {"http://198.18.0.1/", "private network targets are blocked"},
      {"http://203.0.113.9/", "private network targets are blocked"},
      {"http://[2001:db8::10]/", "private network targets are blocked"},
      {"http://docs.test/", "resolved private or loopback targets are blocked"},
      {"http://mixed.test/", "resolved private or loopback targets are blocked"},
      {"http://v6private.test/", "resolved private or loopback targets are blocked"},
      {"http://localhost:" + port + "/page", "resolved private or loopback targets are blocked"},
      {"http://nowhere.test/", "host did not resolve: nowhere.test"},
      {"http://empty.test/", "host did not resolve: empty.test"},
      {"http://printer.local/", "local or internal hosts are blocked"},
      {"https://db.internal/", "local or internal hosts are blocked"},
      {"ftp://example.com/", "only http(s) URLs are allowed"},
      {"file:///etc/passwd", "only http(s) URLs are allowed"},
      {"gopher://example.com/", "only http(s) URLs are allowed"},
      {"not a url", "invalid URL"},
  };
  auto policy = preview_policy();
  for (const auto& c : kCases) {
    auto r = get(c.url, policy);
    ASSERT_FALSE(r.has_value()) << c.url;
    auto want = c.reason.starts_with("host did not resolve") ? HttpErrorKind::dns : HttpErrorKind::blocked;
    EXPECT_EQ(r.error().kind, want) << c.url << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.url << ": " << r.error().message;
  }
  EXPECT_EQ(hits_.load(), 0);
}

// The rule for the user's own devices: LAN and tailnet addresses (and ".local" names) pass, this
// machine and the addresses no device has never do, however they are spelt or resolved. Without a
// lookup, a name passes unjudged unless it names this machine.
TEST_F(PublicFetchTable, TheLocalNetworkRuleAdmitsOtherMachinesOnly) {
  OutboundPolicy policy;
  policy.admit_local_network = true;
  policy.resolver = dns_.resolver();
  for (const char* url : {"http://10.0.0.1:18000/", "http://192.168.1.1/", "http://172.16.0.1/",
                          "http://100.64.0.1/", "http://[fd7a:115c:a1e0::5]/", "http://93.184.216.34/",
                          "http://printer.local/", "https://desk.tail.ts.net/"})
    EXPECT_TRUE(validate_public_http_url(url, policy).has_value()) << url;
  for (const char* url : {"http://127.0.0.1/", "http://127.1/", "http://2130706433/", "http://[::1]/",
                          "http://[::ffff:127.0.0.1]/", "http://localhost/", "http://rebind.test/",
                          "http://0.0.0.0/", "http://169.254.169.254/", "http://[fe80::1]/",
                          "http://224.0.0.1/", "http://240.0.0.1/", "https://db.internal/"})
    EXPECT_FALSE(validate_public_http_url(url, policy).has_value()) << url;

  dns_.calls->clear();
  auto unjudged = screen_url_without_lookup("http://somewhere.test:9/", policy);
  ASSERT_TRUE(unjudged.has_value()) << unjudged.error();
  EXPECT_FALSE(unjudged->host_is_literal);
  EXPECT_TRUE(dns_.calls->empty()) << "no lookup";
  for (const char* url : {"http://localhost:9/", "http://app.localhost/", "http://127.1/", "http://[::1]/"})
    EXPECT_FALSE(screen_url_without_lookup(url, policy).has_value()) << url;
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(PublicFetchTable, NamedPreviewOriginReachesLoopbackThroughThePinOnly) {
  // A proxy in the environment would swallow the request; the fetcher never uses one.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto r = get(origin("rebind.test") + "/page", preview_policy());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->response.head.status, 200);
  EXPECT_EQ(r->response.body, "<p>hello</p>");
  // One lookup: libcurl connected to the checked address without asking again ("rebind.test"
  // exists nowhere else, and its second answer would have been private).
  EXPECT_EQ(dns_.calls->at("rebind.test"), 1);
  EXPECT_EQ(server_.requests().at(0).header("host"), "rebind.test:" + std::to_string(server_.port()));

  // The same origin named, but its port is a refused one (the server's or a lane's).
  auto refused = preview_policy();
  refused.refused_loopback_ports = {server_.port()};
  auto r2 = get(origin() + "/page", refused);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind, HttpErrorKind::blocked);

  // Another scheme or port of the same host is not the named origin.
  auto r3 = get("http://pinned.test:" + std::to_string(server_.port() + 1) + "/page", preview_policy());
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().kind, HttpErrorKind::blocked);
  EXPECT_EQ(hits_.load(), 1);
}

TEST_F(PublicFetchTable, RedirectsAreScreenedAgainAndCounted) {
  auto policy = preview_policy();
  auto five = get(origin() + "/hop?n=0&end=5", policy);
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->response.body, "arrived 5");
  EXPECT_EQ(five->redirects, 5);
  EXPECT_EQ(five->final_url, origin() + "/hop?n=5&end=5");

  hits_ = 0;
  auto six = get(origin() + "/hop?n=0&end=6", policy);
  ASSERT_FALSE(six.has_value());
  EXPECT_NE(six.error().message.find("too many redirects"), std::string::npos) << six.error().message;
  EXPECT_EQ(hits_.load(), 6);

  const std::vector<std::string> kTargets = {"http://169.254.169.254/latest/meta-data/",
                                             "http://127.0.0.1:" + std::to_string(server_.port()) + "/page",
                                             "file:///etc/passwd"};
  for (const auto& target : kTargets) {
    hits_ = 0;
    auto r = get(origin() + "/to?u=" + target, policy);
    ASSERT_FALSE(r.has_value()) << target;
    EXPECT_EQ(r.error().kind, HttpErrorKind::blocked) << target << ": " << r.error().message;
    EXPECT_EQ(hits_.load(), 1) << target;
  }
}

TEST_F(PublicFetchTable, CapsBytesAndTime) {
  auto policy = preview_policy();
  auto at_cap = get(origin() + "/size?n=1000", policy, 1000);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
  EXPECT_EQ(at_cap->response.body.size(), 1000u);
  auto over = get(origin() + "/size?n=1001", policy, 1000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, HttpErrorKind::body_too_large);

  auto started = std::chrono::steady_clock::now();
  auto stalled = get(origin() + "/stall", policy, kPublicFetchMaxBytes, 300ms);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().kind, HttpErrorKind::total_timeout) << stalled.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // A request's own limit ends a stalled one well inside the fetch's whole time.
  PublicFetchRequest each;
  each.url = origin() + "/stall";
  each.total_timeout = 30s;
  each.per_request_timeout = 300ms;
  started = std::chrono::steady_clock::now();
  const PublicFetchOutcome hop = fetch_public_url(client_, each, policy);
  ASSERT_FALSE(hop.has_value());
  EXPECT_EQ(hop.error().kind, HttpErrorKind::total_timeout) << hop.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Puts `address` on the loopback device of the calling thread's network namespace as "lo:1"
// (`up`) or takes it off again; false when the device refused.
bool set_alias_address(int fd, const char* address, bool up) {
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  if (up) {
    auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    return ::ioctl(fd, SIOCSIFADDR, &alias) == 0;
  }
  if (::ioctl(fd, SIOCGIFFLAGS, &alias) != 0) return false;
  alias.ifr_flags = static_cast<short>(alias.ifr_flags & ~IFF_UP);
  return ::ioctl(fd, SIOCSIFFLAGS, &alias) == 0;
}

// An address this machine's own interface carries is the machine, however public its range looks:
// refused as a literal, as a mapped IPv6 spelling and as a name's answer, unless a named preview
// origin admits it; the interfaces are read at each check, so the address passes once it is gone.
// The check runs on a thread in a network namespace of its own whose loopback carries the address.
TEST(OutboundScreen, TheMachinesOwnInterfaceAddressIsRefusedWhilePresent) {
  std::string skipped;
  std::vector<std::string> failures;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace of its own: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !set_alias_address(fd, "11.0.0.1", true)) {
      failures.push_back(std::string("the address could not be added: ") + std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    PfFakeDns dns{.answers = {{"self.test", {pf_addresses({"11.0.0.1"})}},
                              {"other.test", {pf_addresses({"11.0.0.2"})}}}};
    OutboundPolicy policy;
    policy.resolver = dns.resolver();
    auto refusal = [&policy](const char* url) {
      auto r = validate_public_http_url(url, policy);
      return r ? std::string() : r.error();
    };
    const std::pair<const char*, const char*> kPresent[] = {
        {"http://11.0.0.1:9/", "this machine's own addresses are blocked"},
        {"http://[::ffff:11.0.0.1]:9/", "this machine's own addresses are blocked"},
        {"http://self.test/", "resolved private or loopback targets are blocked"},
        {"http://11.0.0.2/", ""},
        {"http://other.test/", ""},
    };
    for (const auto& [url, want] : kPresent)
      if (refusal(url) != want) failures.push_back(std::string(url) + ": \"" + refusal(url) + "\"");
    if (screen_url_without_lookup("http://11.0.0.1:9/", policy))
      failures.push_back("the screen without a lookup admitted the own address");
    OutboundPolicy preview = policy;
    preview.loopback_origins = {"http://11.0.0.1:5173"};
    if (!validate_public_http_url("http://11.0.0.1:5173/", preview))
      failures.push_back("a named origin on the own address was refused");
    if (!set_alias_address(fd, "11.0.0.1", false)) failures.push_back("the address could not be removed");
    if (const std::string gone = refusal("http://11.0.0.1:9/"); !gone.empty())
      failures.push_back("after removal: " + gone);
    ::close(fd);
  }).join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
}  // namespace sivo
