// The shape of a fuzz target: a function of one input, registered under its
// name, that checks properties with FUZZ_CHECK. The same sources build the
// libFuzzer programs (clang, `make fuzz`) and the test that replays the
// stored corpus and regressions (g++, `make test`); each build supplies its
// own Fail().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace framestash::fuzz {

using TargetFn = void (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;
  TargetFn fn;
};

// The targets linked into this program, in registration order.
inline std::vector<Target>& Targets() {
  static std::vector<Target> targets;
  return targets;
}

struct Registration {
  Registration(const char* name, TargetFn fn) { Targets().push_back(Target{name, fn}); }
};

// Reports a property that the current input breaks. The fuzzer aborts so
// that it keeps the input; the replay test records a failure naming it.
void Fail(const char* what, const char* file, int line);

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace framestash::fuzz

#define FUZZ_CHECK(cond)                                              \
  do {                                                                \
    if (!(cond)) ::framestash::fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (false)

#define FRAMESTASH_FUZZ_TARGET(name)                                                                \
  static void FuzzTarget_##name(const std::uint8_t* data, std::size_t size);                        \
  static const ::framestash::fuzz::Registration fuzz_registration_##name(#name, FuzzTarget_##name); \
  static void FuzzTarget_##name(const std::uint8_t* data, std::size_t size)
