/*
 * Picks the host's name and one address per family to report. Detect feeds the system's data to
 * detectFrom, which passes over interfaces that are down or loopback and hands the addresses of
 * the others to takeAddresses. The Info record is carried through the whole scan and a field once
 * filled is kept, so the two addresses may come from different interfaces. Text is produced only
 * for addresses that pass unusableAddress.
 */
#include "host/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "host/internal.h"

namespace quillmere::host {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool unusableIPv4(const std::array<std::uint8_t, 4>& a) {
  const bool loopback = a[0] == 127;
  const bool unspecified = a == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  const bool linkLocalUnicast = a[0] == 169 && a[1] == 254;
  const bool linkLocalMulticast = a[0] == 224 && a[1] == 0 && a[2] == 0;
  return loopback || unspecified || linkLocalUnicast || linkLocalMulticast;
}

// Reads a[0] to a[15], so the caller must have checked the length of 16.
bool unusableIPv6(const IPBytes& a) {
  const bool zeroUpTo15 = std::all_of(a.begin(), a.begin() + 15, [](auto b) { return b == 0; });
  const bool loopback = zeroUpTo15 && a[15] == 1;
  const bool unspecified = zeroUpTo15 && a[15] == 0;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  const bool linkLocalUnicast = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  const bool linkLocalMulticast = a[0] == 0xff && (a[1] & 0x0f) == 0x02;
  return loopback || unspecified || linkLocalUnicast || linkLocalMulticast;
}

std::optional<std::array<std::uint8_t, 16>> asIPv6(const IPBytes& ip) {
  if (ip.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::copy(ip.begin(), ip.end(), out.begin());
  return out;
}

// Takes the first usable address of each family from one interface's addresses.
void takeAddresses(const std::vector<IPBytes>& addresses, Info& info) {
  for (const IPBytes& ip : addresses) {
    if ((ip.size() != 4 && ip.size() != 16) || unusableAddress(ip)) continue;
    // IPv4 is tried first so that a mapped 16-byte address fills the IPv4 field.
    if (auto v4 = asIPv4(ip)) {
      if (info.IPv4.empty()) info.IPv4 = formatIPv4(*v4);
    } else if (auto v6 = asIPv6(ip)) {
      if (info.IPv6.empty()) info.IPv6 = formatIPv6(*v6);
    }
  }
}

struct ZeroRun {
  std::size_t start;  // the group count when there is no run
  std::size_t length;
};

// The first longest run of at least two zero groups: the one written as "::".
ZeroRun firstLongestZeroRun(const std::array<unsigned, 8>& groups) {
  // Length 1 is the mark to beat, so a single zero group never wins; start 8 matches no group in
  // formatIPv6.
  ZeroRun best{groups.size(), 1};
  for (std::size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    // Strictly greater keeps the earlier of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (end - i > best.length) best = {i, end - i};
    i = end;
  }
  return best;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> asIPv4(const IPBytes& ip) {
  const std::uint8_t* tail = nullptr;
  if (ip.size() == 4) {
    tail = ip.data();
  } else if (ip.size() == 16 &&
             std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin())) {
    tail = ip.data() + 12;
  } else {
    return std::nullopt;
  }
  return std::array<std::uint8_t, 4>{tail[0], tail[1], tail[2], tail[3]};
}

bool unusableAddress(const IPBytes& ip) {
  if (auto v4 = asIPv4(ip)) return unusableIPv4(*v4);
  if (ip.size() == 16) return unusableIPv6(ip);
  return true;
}

std::string formatIPv4(const std::array<std::uint8_t, 4>& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::string formatIPv6(const std::array<std::uint8_t, 16>& ip) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (ip[2 * i] << 8) | ip[2 * i + 1];

  const ZeroRun elided = firstLongestZeroRun(groups);
  std::string out;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == elided.start) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += elided.length - 1;
      continue;
    }
    // No colon is added after "::": for ::1 the run covers groups 0 to 6, then "1" is appended
    // directly.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

Info detectFrom(std::optional<std::string> hostname,
                const std::optional<std::vector<Interface>>& interfaces) {
  Info info;
  if (hostname) info.Hostname = std::move(*hostname);
  if (!interfaces) return info;
  for (const Interface& iface : *interfaces) {
    // The test for an empty function guards the call below, which would otherwise throw
    // std::bad_function_call.
    if (!iface.up || iface.loopback || !iface.addresses) continue;
    const std::optional<std::vector<IPBytes>> addresses = iface.addresses();
    if (!addresses) continue;
    takeAddresses(*addresses, info);
    if (!info.IPv4.empty() && !info.IPv6.empty()) break;
  }
  return info;
}

Info Detect() { return detectFrom(systemHostname(), systemInterfaces()); }

}  // namespace quillmere::host
