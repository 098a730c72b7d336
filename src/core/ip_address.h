// IpAddress: one IPv4 or IPv6 address as bytes, parsed from text (the legacy IPv4 spellings a URL
// parser accepts included, such as "2130706433" and "0x7f.1") and sorted into the classes the
// outbound screen refuses. IPv4 carried inside IPv6 (v4-mapped, NAT64 64:ff9b::/96, 6to4
// 2002::/16) is judged by the IPv4 address it carries, since that is where a packet ends up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  // The address as text: dotted IPv4 or compressed IPv6 (no brackets).
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

enum class AddressClass {
  public_address,
  unspecified,
  loopback,
  private_network,
  link_local,
  shared_cgnat,
  multicast,
  reserved,
};

std::string_view address_class_name(AddressClass c);

// A literal address: dotted IPv4 (also the decimal, octal and hex forms of inet_aton) or IPv6
// with or without brackets. A zone index ("%eth0") is not accepted.
std::optional<IpAddress> parse_ip_address(std::string_view text);

AddressClass classify_address(const IpAddress& address);

// Whether `address` is one of this machine's own: an address of any of its interfaces in the
// caller's network namespace, read now (addresses come and go with the interfaces).
bool is_machine_interface_address(const IpAddress& address);

}  // namespace sivo
