// Sets the process's local zone (TZ) for the life of a test and puts the old one back.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "logs/parse/local_zone.h"

namespace quillmere::logs::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ReloadLocalZone();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ReloadLocalZone();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quillmere::logs::testing
