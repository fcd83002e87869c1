// Replays every stored input of every fuzz target: the corpus the fuzzer
// built (fuzz/corpus/<target>) and the inputs that once found a fault
// (fuzz/regressions/<target>), so that a fixed fault stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace framestash::fuzz {
namespace {

namespace fs = std::filesystem;

std::string current_input;  // the file being replayed, for failure messages

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const Target& t : Targets()) names.emplace_back(t.name);
  return names;
}

// The regular files under `dir`, sorted; none when it does not exist.
std::vector<fs::path> inputs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplayTest : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzReplayTest, StoredInputsKeepEveryProperty) {
  const Target* target = nullptr;
  for (const Target& t : Targets()) {
    if (GetParam() == t.name) target = &t;
  }
  ASSERT_NE(target, nullptr);
  const fs::path root(FRAMESTASH_FUZZ_DIR);
  const auto corpus = inputs(root / "corpus" / GetParam());
  EXPECT_FALSE(corpus.empty()) << "no stored corpus for " << GetParam();
  auto all = corpus;
  for (const auto& file : inputs(root / "regressions" / GetParam())) all.push_back(file);
  for (const auto& file : all) {
    std::ifstream in(file, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    current_input = file.string();
    target->fn(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  current_input.clear();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

}  // namespace

void Fail(const char* what, const char* file, int line) {
  ADD_FAILURE_AT(file, line) << "fuzz check failed: " << what << " for " << current_input;
}

}  // namespace framestash::fuzz
