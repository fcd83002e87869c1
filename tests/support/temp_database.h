// A migrated database in a temporary directory that removes itself, for
// tests of repositories and the services above them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "database/database.h"
#include "util/fs.h"

namespace framestash::testing {

class TempDatabase {
 public:
  TempDatabase() {
    auto dir = util::TempDir::Create(std::filesystem::temp_directory_path().string(), "framestash-test-");
    if (!dir.ok()) {
      ADD_FAILURE() << "create temp dir: " << dir.error().Text();
      return;
    }
    dir_ = std::make_unique<util::TempDir>(std::move(*dir));
    cfg_.DataDir = dir_->path();
    cfg_.DBPath = dir_->path() + "/framestash.db";
    cfg_.TempDir = dir_->path() + "/tmp";
    cfg_.LibraryDir = dir_->path() + "/library";
    auto db = database::Database::New(cfg_);
    if (!db.ok()) {
      ADD_FAILURE() << "open database: " << db.error().Text();
      return;
    }
    db_ = std::move(*db);
  }

  database::Database& db() { return *db_; }
  const config::Config& cfg() const { return cfg_; }
  const std::string& dir() const { return dir_->path(); }

  // Runs SQL that the repositories would never write (NULLs, odd values).
  void Exec(const std::string& sql) {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn->Exec(sql).ok()) << sql;
  }

 private:
  std::unique_ptr<util::TempDir> dir_;
  config::Config cfg_;
  std::unique_ptr<database::Database> db_;
};

}  // namespace framestash::testing
