// The pieces of host detection below Detect: a pure scan over interfaces that tests can
// build, and the system layer that presents the real interfaces to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"

namespace quillmere::host {

// An interface address as the system gives it: 4 bytes for IPv4, 16 for IPv6. Anything
// else (an address kind that is not IP) is carried with other lengths and skipped.
using IPBytes = std::vector<std::uint8_t>;

struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  // Lists the interface's addresses in the system's order; nullopt when they cannot be
  // read. Called only for interfaces the scan actually looks at.
  std::function<std::optional<std::vector<IPBytes>>()> addresses;
};

// The scan of Detect over given inputs: `hostname` nullopt when it could not be read,
// `interfaces` nullopt when the interface list could not be obtained.
Info detectFrom(std::optional<std::string> hostname,
                const std::optional<std::vector<Interface>>& interfaces);

// True for loopback, unspecified, link-local unicast and link-local multicast addresses,
// of either family (an IPv4-mapped address is judged as the IPv4 address it maps).
bool unusableAddress(const IPBytes& ip);

// The IPv4 address that `ip` is (4 bytes) or maps (::ffff:a.b.c.d), if any.
std::optional<std::array<std::uint8_t, 4>> asIPv4(const IPBytes& ip);

std::string formatIPv4(const std::array<std::uint8_t, 4>& ip);
// RFC 5952: lower-case hexadecimal groups without leading zeros, the first longest run of
// two or more zero groups as "::". No dotted tail: ::1.2.3.4 is written ::102:304.
std::string formatIPv6(const std::array<std::uint8_t, 16>& ip);

// The system layer: the kernel's host name and the interfaces from getifaddrs.
std::optional<std::string> systemHostname();
std::optional<std::vector<Interface>> systemInterfaces();

}  // namespace quillmere::host
