// TempLibrary: a library root in a fresh temporary directory, removed with
// everything below it at the end of the test, with helpers to lay out items.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "util/fs.h"

namespace framestash::testing {

class TempLibrary {
 public:
  TempLibrary() : dir_(mustCreate()) {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(outside_);
  }

  // The library root (an absolute path without symbolic links).
  const std::string& root() const { return root_; }
  // A directory beside the root, for things that must stay out of reach.
  const std::string& outside() const { return outside_; }
  std::string Path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // Writes `content` to `rel` under the root, creating parent directories.
  void Write(const std::string& rel, const std::string& content) const {
    const std::filesystem::path path(Path(rel));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }

  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }

  // An item directory holding a marker with `marker` as its text.
  void Item(const std::string& rel, const std::string& marker = "") const {
    Write(rel + "/.framestash-item.toml", marker);
  }

  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool Exists(const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Path(rel)));
  }

  ino_t Inode(const std::string& rel) const {
    struct stat st {};
    return ::stat(Path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }

 private:
  static util::TempDir mustCreate() {
    auto dir = util::TempDir::Create(std::filesystem::temp_directory_path().string(), "library-test-");
    if (!dir.ok()) throw std::runtime_error(dir.error().Text());
    return std::move(*dir);
  }

  util::TempDir dir_;
  std::string base_ = std::filesystem::canonical(dir_.path()).string();
  std::string root_ = base_ + "/library";
  std::string outside_ = base_ + "/outside";
};

}  // namespace framestash::testing
