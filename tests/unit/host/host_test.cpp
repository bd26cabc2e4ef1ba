/*
 * Checks how a host's name and addresses are picked and written out. detectFrom takes its
 * interfaces as values with a callback for the addresses, so most tests feed it made-up ones from
 * build and can count how often each callback runs. The IPv6 text form is compared with fixed
 * cases and then with inet_ntop on random addresses. The last tests read the real machine and need
 * a loopback interface named lo.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <random>

#include "host/internal.h"

namespace quillmere::host {
namespace {

IPBytes ip(const char* text) {
  IPBytes out(16);
  if (inet_pton(AF_INET6, text, out.data()) == 1) return out;
  out.resize(4);
  EXPECT_EQ(inet_pton(AF_INET, text, out.data()), 1) << text;
  return out;
}

// The tables fill this by position, and up and loopback are both bool, so swapping those two
// fields would still compile and silently change every row.
struct Fake {
  std::string name;
  bool up = true;
  bool loopback = false;
  std::vector<const char*> addrs;
  // Makes the callback return no list at all, which is different from an interface with an empty
  // list.
  bool addrsFail = false;
};

// Builds interfaces from fakes; `listed` counts how often each one's addresses are read.
std::vector<Interface> build(const std::vector<Fake>& fakes, std::vector<int>* listed = nullptr) {
  // Sized before any callback exists, because the callbacks index into it later. The vector must
  // outlive the interfaces and must not shrink while they are in use.
  if (listed != nullptr) listed->assign(fakes.size(), 0);
  std::vector<Interface> out;
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    Interface iface;
    iface.name = fakes[i].name;
    // Numbered from 1, since 0 is what if_nametoindex returns for an unknown interface.
    iface.index = static_cast<unsigned>(i + 1);
    iface.up = fakes[i].up;
    iface.loopback = fakes[i].loopback;
    // The fake is captured by copy: callers often pass a temporary list that is gone by the time
    // detectFrom asks for the addresses.
    iface.addresses = [fake = fakes[i], listed, i]() -> std::optional<std::vector<IPBytes>> {
      // Counted before the failure check, so a failed read is counted too.
      if (listed != nullptr) ++(*listed)[i];
      if (fake.addrsFail) return std::nullopt;
      std::vector<IPBytes> v;
      for (const char* a : fake.addrs) v.push_back(ip(a));
      return v;
    };
    out.push_back(std::move(iface));
  }
  return out;
}

// An empty address means that none of that family may be found. The label is used as the test name
// unchanged, so it may hold only letters, digits and underscores.
struct DetectCase {
  const char* label;
  std::vector<Fake> interfaces;
  const char* ipv4;
  const char* ipv6;
};

class DetectTest : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, PicksFirstUsableAddressOfEachFamily) {
  const DetectCase& c = GetParam();
  const Info info = detectFrom("web-01", build(c.interfaces));
  EXPECT_EQ(info.Hostname, "web-01");
  EXPECT_EQ(info.IPv4, c.ipv4);
  EXPECT_EQ(info.IPv6, c.ipv6);
}

INSTANTIATE_TEST_SUITE_P(
    Orderings, DetectTest,
    testing::Values(
        DetectCase{"LoopbackOnly", {{"lo", true, true, {"127.0.0.1", "::1"}}}, "", ""},
        DetectCase{"LoopbackFlagWithGlobalAddresses",
                   {{"lo", true, true, {"192.0.2.1", "2001:db8::1"}}},
                   "",
                   ""},
        DetectCase{"AllDown",
                   {{"eth0", false, false, {"192.0.2.10", "2001:db8::10"}},
                    {"eth1", false, false, {"198.51.100.1"}}},
                   "",
                   ""},
        DetectCase{"LinkLocalIPv6Only",
                   {{"eth0", true, false, {"fe80::1", "febf:ffff::1", "ff02::1"}}},
                   "",
                   ""},
        DetectCase{"MappedCountsAsIPv4",
                   {{"eth0", true, false, {"::ffff:192.0.2.7", "2001:db8::7"}}},
                   "192.0.2.7",
                   "2001:db8::7"},
        DetectCase{
            "CompatibleCountsAsIPv6", {{"eth0", true, false, {"::1.2.3.4"}}}, "", "::102:304"},
        DetectCase{"FamilySplitAcrossInterfaces",
                   {{"eth0", true, false, {"192.0.2.1"}},
                    {"eth1", true, false, {"198.51.100.2", "2001:db8::2"}}},
                   "192.0.2.1",
                   "2001:db8::2"},
        DetectCase{"UnusableSkipped",
                   {{"eth0",
                     true,
                     false,
                     {"0.0.0.0", "169.254.1.1", "224.0.0.251", "::ffff:127.0.0.1", "::", "::1",
                      "ff12::1", "10.0.0.5", "fd00::5"}}},
                   "10.0.0.5",
                   "fd00::5"},
        DetectCase{"NoKindPreferred",
                   {{"eth0", true, false, {"10.1.2.3", "203.0.113.9", "fd12::1", "2001:db8::9"}}},
                   "10.1.2.3",
                   "fd12::1"},
        DetectCase{
            "FailedAddressListSkipsInterface",
            {{"eth0", true, false, {"192.0.2.1"}, true}, {"eth1", true, false, {"198.51.100.1"}}},
            "198.51.100.1",
            ""},
        DetectCase{"NoInterfaces", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Detect, StopsAfterTheInterfaceThatCompletesBothFamilies) {
  std::vector<int> listed;
  const auto interfaces = build({{"eth0", true, false, {"192.0.2.1"}},
                                 {"eth1", true, false, {"2001:db8::1", "198.51.100.1"}},
                                 {"eth2", true, false, {"203.0.113.1"}},
                                 {"eth3", true, false, {"2001:db8::3"}}},
                                &listed);
  const Info info = detectFrom("h", interfaces);
  EXPECT_EQ(info.IPv4, "192.0.2.1");
  EXPECT_EQ(info.IPv6, "2001:db8::1");
  // eth0 gives the IPv4 address and eth1 the IPv6 one, so eth2 and eth3 are not read. The second
  // IPv4 address on eth1 does not replace the first.
  EXPECT_EQ(listed, (std::vector<int>{1, 1, 0, 0}));
}

TEST(Detect, SkippedInterfacesAreNotListed) {
  std::vector<int> listed;
  const auto interfaces = build({{"lo", true, true, {"127.0.0.1"}},
                                 {"eth0", false, false, {"192.0.2.1"}},
                                 {"eth1", true, false, {"192.0.2.2"}}},
                                &listed);
  EXPECT_EQ(detectFrom("h", interfaces).IPv4, "192.0.2.2");
  // The flags are tested before the callback is called, so a loopback or down interface costs no
  // address lookup.
  EXPECT_EQ(listed, (std::vector<int>{0, 0, 1}));
}

// A failed interface list and a failed hostname are independent: each leaves its own fields empty
// and the other result intact.
TEST(Detect, MissingInputsLeaveFieldsEmpty) {
  const Info noList = detectFrom("h", std::nullopt);
  EXPECT_EQ(noList.Hostname, "h");
  EXPECT_EQ(noList.IPv4, "");
  EXPECT_EQ(noList.IPv6, "");

  const Info noName = detectFrom(std::nullopt, build({{"eth0", true, false, {"192.0.2.1"}}}));
  EXPECT_EQ(noName.Hostname, "");
  EXPECT_EQ(noName.IPv4, "192.0.2.1");
}

TEST(Detect, AddressesOfOtherKindsAreSkipped) {
  Interface iface;
  iface.up = true;
  iface.addresses = [] {
    // Entries of 3 and 6 bytes belong to neither family. The round brackets matter: IPBytes(6, 7)
    // is six bytes of value 7, while braces would make two bytes.
    return std::optional<std::vector<IPBytes>>({IPBytes{1, 2, 3}, IPBytes(6, 7), ip("192.0.2.4")});
  };
  EXPECT_EQ(detectFrom("h", std::vector<Interface>{iface}).IPv4, "192.0.2.4");
}

std::array<std::uint8_t, 16> ip6(const char* text) {
  std::array<std::uint8_t, 16> out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

// The longest run of zero groups is shortened: 2001:0:0:1:0:0:0:1 has runs of two and three, so
// the second one goes. Of two equal runs the first goes, and a single zero group is written out as
// 0.
TEST(FormatIPv6, CanonicalForms) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::1.2.3.4", "::102:304"},
      {"::0.0.0.2", "::2"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"fe80::ABCD:0012", "fe80::abcd:12"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatIPv6(ip6(in)), want) << in;
}

// glibc's inet_ntop also follows RFC 5952 apart from its dotted IPv4 tails, so it is an
// independent oracle for every address it does not write with a tail.
TEST(FormatIPv6, AgreesWithInetNtopOnZeroHeavyAddresses) {
  // A fixed seed makes every run compare the same addresses, so a failure can be repeated.
  std::mt19937 rng(5952);
  int compared = 0;
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> a{};
    for (std::size_t g = 0; g < 8; ++g) {
      if (rng() % 2 == 0) continue;  // about half the groups zero
      // About a third of these values are below 16, which exercises the dropping of leading zeros
      // inside a group.
      const unsigned v = (rng() % 3 == 0) ? rng() % 16 : rng() % 65536;
      // Groups are stored high byte first, in network order: 0x0db8 becomes 0x0d, 0xb8.
      a[2 * g] = static_cast<std::uint8_t>(v >> 8);
      a[2 * g + 1] = static_cast<std::uint8_t>(v);
    }
    char buf[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, a.data(), buf, sizeof buf), nullptr);
    if (std::string_view(buf).find('.') != std::string_view::npos) continue;
    ASSERT_EQ(formatIPv6(a), buf);
    ++compared;
  }
  // Guards against a test that passes because nearly every address was skipped as dotted.
  EXPECT_GT(compared, 15000);
}

TEST(SystemInterfaces, LoopbackIsListedWithItsIndexAndAddress) {
  const auto interfaces = systemInterfaces();
  ASSERT_TRUE(interfaces.has_value());
  const auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                               [](const Interface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_EQ(lo->index, if_nametoindex("lo"));
  EXPECT_TRUE(lo->loopback);
  // A loopback interface that is down may have no address, so the address is looked for only when
  // it is up.
  if (lo->up) {
    const auto addrs = lo->addresses();
    ASSERT_TRUE(addrs.has_value());
    EXPECT_NE(std::find(addrs->begin(), addrs->end(), ip("127.0.0.1")), addrs->end());
  }
  for (const Interface& i : *interfaces) EXPECT_EQ(i.index, if_nametoindex(i.name.c_str()));
}

TEST(SystemHostname, MatchesGethostname) {
  char buf[256] = {};
  // gethostname need not terminate a name it cuts short. The zeroed buffer and the length of one
  // less keep the last byte a terminator.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(systemHostname(), std::string(buf));
}

}  // namespace
}  // namespace quillmere::host
