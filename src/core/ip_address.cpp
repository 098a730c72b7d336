#include "core/ip_address.h"

#include <arpa/inet.h>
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
  // 64:ff9b::a.b.c.d
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kNat64, 12) == 0) return classify_v4(b + 12);
  // 2002:AABB:CCDD::/48 carries a.b.c.d in its second and third groups.
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(b + 2);
  if ((b[0] & 0xFE) == 0xFC) return AddressClass::private_network;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressClass::link_local;
  if (b[0] == 0xFF) return AddressClass::multicast;
  return AddressClass::public_address;
}

}  // namespace sivo
