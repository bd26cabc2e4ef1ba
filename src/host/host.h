// Host detection: the host name and the first usable IPv4 and IPv6 address, as the host
// report and enrollment tell them to the server.
#pragma once

#include <string>

namespace quillmere::host {

struct Info {
  std::string Hostname;  // as the kernel reports it; empty when it cannot be read
  std::string IPv4;      // dotted decimal; empty when none was found
  std::string IPv6;      // RFC 5952 text; empty when none was found
};

// Scans the interfaces in the system's order. Never fails: what cannot be found stays empty.
Info Detect();

}  // namespace quillmere::host
