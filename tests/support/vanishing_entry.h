// VanishingEntry: while alive, readdir() in this process behaves as on a
// file system that reports no entry types (every d_type is DT_UNKNOWN), and
// the entry `<dir>/<name>` is removed the moment readdir reaches it but is
// still handed out, last in its directory, as when another process deletes
// it between the listing and a stat of it. The code under test then finds
// that its stat of a listed entry fails.
//
// Works by defining readdir in the test program, which takes precedence
// over the C library's; outside a VanishingEntry's lifetime it only passes
// calls through. One at a time.
#pragma once

#include <string>

namespace framestash::testing {

class VanishingEntry {
 public:
  // `dir` is the directory as the code under test opens it; `name` an empty
  // directory or a file in it.
  VanishingEntry(const std::string& dir, const std::string& name);
  ~VanishingEntry();
  VanishingEntry(const VanishingEntry&) = delete;
  VanishingEntry& operator=(const VanishingEntry&) = delete;
};

}  // namespace framestash::testing
