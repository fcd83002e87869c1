#include "support/vanishing_entry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace framestash::testing {
namespace {

std::atomic<bool> armed{false};
std::mutex mu;  // guards target_path, target_name, held, held_dir
std::string target_path;
std::string target_name;
dirent held;  // the vanished entry, handed out at the end of its directory
DIR* held_dir = nullptr;

using ReaddirFn = dirent* (*)(DIR*);

ReaddirFn realReaddir() {
  static const auto fn = reinterpret_cast<ReaddirFn>(::dlsym(RTLD_NEXT, "readdir"));
  return fn;
}

}  // namespace

VanishingEntry::VanishingEntry(const std::string& dir, const std::string& name) {
  std::lock_guard lock(mu);
  target_path = dir + "/" + name;
  target_name = name;
  armed = true;
}

VanishingEntry::~VanishingEntry() {
  std::lock_guard lock(mu);
  armed = false;
  held_dir = nullptr;
  target_path.clear();
  target_name.clear();
}

}  // namespace framestash::testing

// Interposes the C library's readdir for the whole test program. The
// vanishing entry is handed out last, once the directory has no others, so
// that no later entry can hide what its failed stat leaves behind.
extern "C" dirent* readdir(DIR* dir) {
  using namespace framestash::testing;
  dirent* entry = realReaddir()(dir);
  if (!armed) return entry;
  std::lock_guard lock(mu);
  if (entry == nullptr) {
    if (held_dir != dir) return nullptr;
    held_dir = nullptr;
    return &held;
  }
  entry->d_type = DT_UNKNOWN;
  if (target_name.empty() || target_name != entry->d_name) return entry;
  // errno stays as readdir left it; the caller reads it after a null
  // return only.
  const int saved = errno;
  if (::unlink(target_path.c_str()) != 0) ::rmdir(target_path.c_str());
  std::memcpy(&held, entry, sizeof held);
  held_dir = dir;
  target_name.clear();
  entry = realReaddir()(dir);
  errno = saved;
  if (entry != nullptr) {
    entry->d_type = DT_UNKNOWN;
    return entry;
  }
  held_dir = nullptr;
  return &held;
}
