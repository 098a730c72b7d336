#include "core/ip_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace sivo {

namespace {

AddressClass classify_v4(const uint8_t* b) {
  uint8_t a = b[0];
  if (a == 0) return b[1] == 0 && b[2] == 0 && b[3] == 0 ? AddressClass::unspecified : AddressClass::reserved;
  if (a == 10) return AddressClass::private_network;
  if (a == 100 && (b[1] & 0xC0) == 64) return AddressClass::shared_cgnat;
  if (a == 127) return AddressClass::loopback;
  if (a == 169 && b[1] == 254) return AddressClass::link_local;
  if (a == 172 && (b[1] & 0xF0) == 16) return AddressClass::private_network;
  if (a == 192 && b[1] == 168) return AddressClass::private_network;
  // IETF protocol assignments, the documentation nets, the old 6to4 relay anycast and the
  // benchmarking net: no public host lives there.
  if (a == 192 && b[1] == 0 && (b[2] == 0 || b[2] == 2)) return AddressClass::reserved;
  if (a == 192 && b[1] == 88 && b[2] == 99) return AddressClass::reserved;
  if (a == 198 && (b[1] & 0xFE) == 18) return AddressClass::reserved;
  if (a == 198 && b[1] == 51 && b[2] == 100) return AddressClass::reserved;
  if (a == 203 && b[1] == 0 && b[2] == 113) return AddressClass::reserved;
  if ((a & 0xF0) == 224) return AddressClass::multicast;
  if ((a & 0xF0) == 240) return AddressClass::reserved;
  return AddressClass::public_address;
}

bool all_zero(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string_view address_class_name(AddressClass c) {
  switch (c) {
    case AddressClass::public_address:
      return "public";
    case AddressClass::unspecified:
      return "unspecified";
    case AddressClass::loopback:
      return "loopback";
    case AddressClass::private_network:
      return "private";
    case AddressClass::link_local:
      return "link-local";
    case AddressClass::shared_cgnat:
      return "shared (CGNAT)";
    case AddressClass::multicast:
      return "multicast";
    case AddressClass::reserved:
      return "reserved";
  }
  return "reserved";
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddress out;
  if (s.find(':') != std::string::npos) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
    out.v6 = true;
    std::memcpy(out.bytes.data(), &a6, 16);
    return out;
  }
  // inet_aton takes the same legacy spellings URL parsers and resolvers accept ("127.1",
  // "2130706433", "0x7f000001"); a host name never parses.
  in_addr a4{};
  if (s.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string::npos) return std::nullopt;
  if (inet_aton(s.c_str(), &a4) == 0) return std::nullopt;
  std::memcpy(out.bytes.data(), &a4, 4);
  return out;
}

AddressClass classify_address(const IpAddress& address) {
  const uint8_t* b = address.bytes.data();
  if (!address.v6) return classify_v4(b);
  if (all_zero(b, 16)) return AddressClass::unspecified;
  if (all_zero(b, 15) && b[15] == 1) return AddressClass::loopback;
  // ::ffff:a.b.c.d
  if (all_zero(b, 10) && b[10] == 0xff && b[11] == 0xff) return classify_v4(b + 12);
  // The rest of ::/96 (the deprecated IPv4-compatible form) and ::ffff:0:0:0/96 (SIIT).
  if (all_zero(b, 12)) return AddressClass::reserved;
  if (all_zero(b, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0)
    return AddressClass::reserved;
  // 64:ff9b::a.b.c.d
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0) return classify_v4(b + 12);
  // 64:ff9b:1::/48, translation inside one network.
  static constexpr uint8_t kLocalNat64[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  if (std::memcmp(b, kLocalNat64, 6) == 0) return AddressClass::private_network;
  // 2002:AABB:CCDD::/48 carries a.b.c.d in its second and third groups.
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(b + 2);
  // 100::/64 discards; 2001::/23 holds the IETF protocol assignments (Teredo, benchmarking,
  // ORCHID); 2001:db8::/32 and 3fff::/20 are for documentation; 5f00::/16 are segment routing ids.
  static constexpr uint8_t kDiscard[8] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kDiscard, 8) == 0) return AddressClass::reserved;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return AddressClass::reserved;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return AddressClass::reserved;
  if (b[0] == 0x3f && (b[1] & 0xF0) == 0xF0) return AddressClass::reserved;
  if (b[0] == 0x5f && b[1] == 0x00) return AddressClass::reserved;
  // fec0::/10, the withdrawn site-local range, still means a private network.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return AddressClass::private_network;
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::private_network;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
  if (b[0] == 0xFF) return AddressClass::multicast;
  return AddressClass::public_address;
}

bool is_machine_interface_address(const IpAddress& given) {
  // A v4-mapped address is the IPv4 address it carries.
  IpAddress address = given;
  const uint8_t* g = given.bytes.data();
  if (given.v6 && all_zero(g, 10) && g[10] == 0xff && g[11] == 0xff) {
    address = IpAddress{};
    std::memcpy(address.bytes.data(), g + 12, 4);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && !address.v6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, address.bytes.data(),
                          4) == 0;
    } else if (i->ifa_addr->sa_family == AF_INET6 && address.v6) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                          address.bytes.data(), 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace sivo
