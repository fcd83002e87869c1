// The libFuzzer entry point of one fuzz program: it runs the one target
// linked into it.
#include <cstdio>
#include <cstdlib>

#include "fuzz_target.h"

namespace framestash::fuzz {

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace framestash::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& targets = framestash::fuzz::Targets();
  if (targets.size() != 1) {
    std::fprintf(stderr, "a fuzz program links exactly one target, not %zu\n", targets.size());
    std::abort();
  }
  targets.front().fn(data, size);
  return 0;
}
