// The system layer of host detection: the kernel's host name and the interfaces that
// getifaddrs lists, in its order, each with its addresses.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cstring>
#include <string_view>

#include "common/c_ptr.h"
#include "host/internal.h"

namespace quillmere::host {
namespace {

struct Entry {
  Interface iface;
  std::vector<IPBytes> addresses;
};

// An IPv4 address carries its label ("eth0:1") as its name; the device is the part before
// the colon (device names cannot contain one).
std::string_view deviceName(std::string_view label) { return label.substr(0, label.find(':')); }

IPBytes addressBytes(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return IPBytes(b, b + 4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
  return IPBytes(b, b + 16);
}

// The entry for the device an ifaddrs record belongs to, created on first sight. Devices
// are told apart by index: every link record comes first in the list, so the order of the
// entries is the system's order of its interfaces.
Entry& entryFor(std::vector<Entry>& entries, const ifaddrs& ifa) {
  const std::string name(deviceName(ifa.ifa_name != nullptr ? ifa.ifa_name : ""));
  unsigned index = 0;
  if (ifa.ifa_addr != nullptr && ifa.ifa_addr->sa_family == AF_PACKET) {
    index = static_cast<unsigned>(reinterpret_cast<const sockaddr_ll*>(ifa.ifa_addr)->sll_ifindex);
  } else {
    for (Entry& e : entries) {
      if (e.iface.name == name) return e;
    }
    index = if_nametoindex(name.c_str());
  }
  for (Entry& e : entries) {
    if (index != 0 ? e.iface.index == index : e.iface.name == name) return e;
  }
  Entry& e = entries.emplace_back();
  e.iface.name = name;
  e.iface.index = index;
  e.iface.up = (ifa.ifa_flags & IFF_UP) != 0;
  e.iface.loopback = (ifa.ifa_flags & IFF_LOOPBACK) != 0;
  return e;
}

}  // namespace

std::optional<std::string> systemHostname() {
  utsname uts{};
  if (uname(&uts) != 0) return std::nullopt;
  return std::string(uts.nodename);
}

std::optional<std::vector<Interface>> systemInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::nullopt;
  const CPtr<ifaddrs, freeifaddrs> list(raw);

  std::vector<Entry> entries;
  for (const ifaddrs* ifa = list.get(); ifa != nullptr; ifa = ifa->ifa_next) {
    Entry& entry = entryFor(entries, *ifa);
    const sockaddr* sa = ifa->ifa_addr;
    if (sa != nullptr && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
      entry.addresses.push_back(addressBytes(sa));
    }
  }

  std::vector<Interface> interfaces;
  interfaces.reserve(entries.size());
  for (Entry& e : entries) {
    e.iface.addresses = [addresses = std::move(e.addresses)] {
      return std::optional<std::vector<IPBytes>>(addresses);
    };
    interfaces.push_back(std::move(e.iface));
  }
  return interfaces;
}

}  // namespace quillmere::host
