// ScopedTZ: sets the process's time zone (TZ) while alive and restores the
// previous setting afterwards. Set it before starting threads that read the
// local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace framestash::testing {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  const char* old_ = std::getenv("TZ");
  bool had_ = old_ != nullptr;
  std::string saved_ = old_ != nullptr ? old_ : "";
};

}  // namespace framestash::testing
