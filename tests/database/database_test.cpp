/*
 * Tests Database against real files in a fresh temporary directory: New creating the parent
 * directory, migrations reaching the final schema or stopping at the first failing one, WAL mode
 * and file permissions, foreign-key deletes, checkpoints, transactions, text binding and use after
 * Close. The fixture puts DBPath one directory below the temporary one, so every Open also
 * exercises directory creation. CreateAtVersion and ExecRaw open the file with plain sqlite3
 * calls, so they can shape an older or damaged file without Database running its migrations first.
 * Rows turns any query into '|'-joined strings, so expected results compare as lists.
 */
#include "database/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "database/internal/migrations.h"
#include "support/temp_database.h"
#include "util/fs.h"

namespace framestash::database {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = util::TempDir::Create(::testing::TempDir(), "framestash-db-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    // The nested directory does not exist yet, so Database::New has to create it.
    cfg_.DBPath = dir_->path() + "/nested/framestash.db";
  }

  std::unique_ptr<Database> Open() {
    auto db = Database::New(cfg_);
    // A failure is recorded here together with its message and nullptr is returned, so callers
    // only need ASSERT_TRUE(db).
    EXPECT_TRUE(db.ok()) << db.error().Text();
    return db.ok() ? std::move(db).value() : nullptr;
  }

  // Rows of a query as text, columns joined by '|', NULL as "NULL".
  static std::vector<std::string> Rows(Database& db, const std::string& sql) {
    // The lease is held until Rows returns; the tests end their own lease in a block before
    // calling Rows.
    auto conn = db.Acquire();
    auto stmt = conn->Prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql << ": " << (stmt.ok() ? "" : stmt.error().Text());
    std::vector<std::string> rows;
    if (!stmt.ok()) return rows;
    while (true) {
      auto more = stmt->Step();
      EXPECT_TRUE(more.ok());
      if (!more.ok() || !*more) break;
      std::string row;
      for (int c = 0;; ++c) {
        // The column count is never asked for: reading stops at the first index whose name is
        // empty. A stored text 'NULL' would look the same as a real NULL.
        if (stmt->ColumnName(c).empty()) break;
        if (c > 0) row += '|';
        row += stmt->OptText(c).value_or("NULL");
      }
      rows.push_back(row);
    }
    return rows;
  }

  // Applies the first migrations, up to and including `version`, as an
  // older release of the program would have left the file.
  void CreateAtVersion(int version) {
    // The directory has to be made here because Database::New, which would create it, has not run
    // yet.
    fs::create_directories(fs::path(cfg_.DBPath).parent_path());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(cfg_.DBPath.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw, "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    // The loop takes the list in order and stops at the first version above the target, so
    // CreateAtVersion(14) applies and records every listed migration numbered up to 14.
    for (const auto& m : internal::Migrations()) {
      if (m.version > version) break;
      ASSERT_EQ(sqlite3_exec(raw, m.sql, nullptr, nullptr, nullptr), SQLITE_OK) << m.version;
      const std::string rec = "INSERT INTO schema_migrations VALUES (" + std::to_string(m.version) + ")";
      ASSERT_EQ(sqlite3_exec(raw, rec.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(raw);
  }

  void ExecRaw(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(cfg_.DBPath.c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec leaves err null on success, hence the guard before printing; sqlite3_free
    // accepts null.
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(raw);
  }

  std::optional<util::TempDir> dir_;
  config::Config cfg_;
};

using Strings = std::vector<std::string>;

TEST_F(DatabaseTest, FreshFileEndsAtTheFinalSchema) {
  auto db = Open();
  ASSERT_TRUE(db);
  // Version 2 is absent from the list, so a fresh file records 17 versions, the same count that
  // ReopeningAppliesNothing expects.
  EXPECT_EQ(Rows(*db, "SELECT group_concat(version, ',') FROM schema_migrations"),
            Strings{"1,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18"});

  // name|type|notnull|default|pk for every column, in order.
  auto columns = [&](const std::string& table) {
    // notnull is quoted because it is an SQL keyword.
    return Rows(*db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')");
  };
  EXPECT_EQ(columns("presets"), (Strings{
                                    "id|INTEGER|0|NULL|1",
                                    "name|TEXT|1|NULL|0",
                                    "description|TEXT|0|NULL|0",
                                    "is_default|INTEGER|0|0|0",
                                    "format|TEXT|0|'best'|0",
                                    "quality|TEXT|0|NULL|0",
                                    "extract_audio|INTEGER|0|0|0",
                                    "audio_format|TEXT|0|'mp3'|0",
                                    "embed_subs|INTEGER|0|0|0",
                                    "sub_langs|TEXT|0|'en'|0",
                                    "embed_thumbnail|INTEGER|0|1|0",
                                    "embed_metadata|INTEGER|0|1|0",
                                    "write_info_json|INTEGER|0|1|0",
                                    "custom_flags|TEXT|0|NULL|0",
                                    "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
                                    "format_mode|TEXT|0|'preset'|0",
                                    "custom_format|TEXT|0|NULL|0",
                                    "write_comments|INTEGER|0|0|0",
                                    "comment_sort|TEXT|0|NULL|0",
                                    "max_comments|INTEGER|0|0|0",
                                    "comment_extractor_args|TEXT|0|NULL|0",
                                }));
  EXPECT_EQ(columns("downloads"), (Strings{
                                      "id|INTEGER|0|NULL|1",
                                      "url|TEXT|1|NULL|0",
                                      "status|TEXT|0|'queued'|0",
                                      "logs|TEXT|0|NULL|0",
                                      "error_message|TEXT|0|NULL|0",
                                      "preset_id|INTEGER|0|NULL|0",
                                      "format_override|TEXT|0|NULL|0",
                                      "custom_flags|TEXT|0|NULL|0",
                                      "output_dir|TEXT|0|NULL|0",
                                      "subscription_id|INTEGER|0|NULL|0",
                                      "started_at|DATETIME|0|NULL|0",
                                      "completed_at|DATETIME|0|NULL|0",
                                      "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
                                  }));
  EXPECT_EQ(columns("settings"), (Strings{"key|TEXT|0|NULL|1", "value|TEXT|0|NULL|0"}));
  EXPECT_EQ(columns("subscriptions"), (Strings{
                                          "id|INTEGER|0|NULL|1",
                                          "name|TEXT|1|NULL|0",
                                          "url|TEXT|1|NULL|0",
                                          "enabled|INTEGER|0|1|0",
                                          "refresh_mode|TEXT|0|'overwrite'|0",
                                          "schedule_kind|TEXT|0|'daily'|0",
                                          "cron_expr|TEXT|0|'0 3 * * *'|0",
                                          "preset_id|INTEGER|0|NULL|0",
                                          "format_override|TEXT|0|NULL|0",
                                          "custom_flags|TEXT|0|NULL|0",
                                          "output_dir|TEXT|1|NULL|0",
                                          "prune_removed|INTEGER|0|0|0",
                                          "last_run_at|DATETIME|0|NULL|0",
                                          "next_run_at|DATETIME|0|NULL|0",
                                          "last_status|TEXT|0|NULL|0",
                                          "created_at|DATETIME|0|CURRENT_TIMESTAMP|0",
                                      }));

  // Both references from downloads become NULL when the parent row is deleted;
  // DeletingParentsSetsReferencesToNull checks this on real rows.
  EXPECT_EQ(Rows(*db,
                 "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('downloads') "
                 "ORDER BY \"from\""),
            (Strings{"preset_id|presets|id|SET NULL", "subscription_id|subscriptions|id|SET NULL"}));
  EXPECT_EQ(Rows(*db, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('subscriptions')"),
            (Strings{"preset_id|presets|id|SET NULL"}));
  EXPECT_EQ(Rows(*db,
                 "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' "
                 "ORDER BY name"),
            (Strings{"idx_downloads_created_at|downloads", "idx_downloads_status|downloads",
                     "idx_downloads_subscription_id|downloads", "idx_subscriptions_due|subscriptions"}));
  // The due index covers enabled first and then next_run_at.
  EXPECT_EQ(Rows(*db, "SELECT group_concat(name) FROM pragma_index_info('idx_subscriptions_due')"),
            Strings{"enabled,next_run_at"});
  EXPECT_EQ(Rows(*db, "SELECT key, value FROM settings ORDER BY key"),
            (Strings{"auto_refresh_downloads|1", "auto_refresh_library|0", "refresh_interval|5"}));
  // No table named media remains after the migrations.
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'media'"), Strings{"0"});
  EXPECT_EQ(Rows(*db, "PRAGMA journal_mode"), Strings{"wal"});
  // foreign_keys is a per-connection setting in SQLite, so reading it through an acquired lease
  // shows that the connections have it switched on.
  EXPECT_EQ(Rows(*db, "PRAGMA foreign_keys"), Strings{"1"});
  EXPECT_EQ(Rows(*db, "PRAGMA busy_timeout"), Strings{"5000"});
}

TEST_F(DatabaseTest, VersionFourteenMigratesThroughEighteenKeepingRows) {
  CreateAtVersion(14);
  // Rows are written at version 14 through plain sqlite3, so migrations 15 to 18 must carry them
  // over; the subscription's next_run_at text is later compared unchanged.
  ExecRaw(R"sql(
    UPDATE settings SET value = '9' WHERE key = 'refresh_interval';
    INSERT INTO presets (id, name) VALUES (4, 'audio');
    INSERT INTO subscriptions (id, name, url, output_dir, preset_id, next_run_at)
      VALUES (7, 'chan', 'https://example.test/c', 'subs/chan', 4, '2026-03-01 03:00:00 +0100 CET');
    INSERT INTO downloads (id, url, status, logs, preset_id, output_dir, subscription_id, created_at)
      VALUES (11, 'https://example.test/v', 'completed', 'log text', 4, 'out', 7, '2026-01-02 03:04:05');
    INSERT INTO downloads (id, url) VALUES (12, 'https://example.test/w');
  )sql");
  auto db = Open();
  ASSERT_TRUE(db);
  EXPECT_EQ(Rows(*db, "SELECT version FROM schema_migrations WHERE version > 14"), (Strings{"15", "16", "17", "18"}));
  EXPECT_EQ(Rows(*db,
                 "SELECT id, url, status, logs, preset_id, output_dir, subscription_id, created_at "
                 "FROM downloads ORDER BY id"),
            (Strings{"11|https://example.test/v|completed|log text|4|out|7|2026-01-02 03:04:05",
                     "12|https://example.test/w|queued|NULL|NULL|NULL|NULL|" +
                         Rows(*db, "SELECT created_at FROM downloads WHERE id = 12")[0]}));
  EXPECT_EQ(Rows(*db, "SELECT id, name, preset_id, next_run_at, enabled FROM subscriptions"),
            Strings{"7|chan|4|2026-03-01 03:00:00 +0100 CET|1"});
  EXPECT_EQ(Rows(*db, "SELECT value FROM settings WHERE key = 'refresh_interval'"), Strings{"9"});
  // A new row continues after the copied ids.
  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn->Exec("INSERT INTO downloads (url) VALUES ('u')").ok());
  }
  // Ids 11 and 12 already exist, so the next automatic id is 13.
  EXPECT_EQ(Rows(*db, "SELECT max(id) FROM downloads"), Strings{"13"});
}

TEST_F(DatabaseTest, ReopeningAppliesNothing) {
  ASSERT_TRUE(Open());
  auto db = Open();
  ASSERT_TRUE(db);
  // Still 17 recorded versions, the same as after the first Open, so the second Open applied none.
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM schema_migrations"), Strings{"17"});
}

TEST_F(DatabaseTest, FailingMigrationKeepsThePreviousVersionAndNoneOfItsStatements) {
  auto db = Open();
  ASSERT_TRUE(db);
  std::vector<internal::Migration> list(internal::Migrations().begin(), internal::Migrations().end());
  // The first statement of version 19 creates a table and the second fails, which shows whether
  // the first is undone.
  list.push_back({19, "CREATE TABLE half_done (x INTEGER); INSERT INTO nowhere VALUES (1)"});
  util::Status s;
  {
    auto conn = db->Acquire();
    // Run in a block so that the lease ends before Rows acquires one.
    s = internal::Migrate(*conn, list);
  }
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "migration 19: no such table: nowhere");
  // The version stays 18 and half_done does not exist, so the failed migration's first statement
  // is undone together with its record.
  EXPECT_EQ(Rows(*db, "SELECT max(version) FROM schema_migrations"), Strings{"18"});
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), Strings{"0"});
}

TEST_F(DatabaseTest, FailingMigrationStopsNewWithMigratePrefix) {
  CreateAtVersion(11);
  // Migration 12 drops a column; without it the step fails.
  ExecRaw("ALTER TABLE presets DROP COLUMN output_template");
  // Database::New adds the 'migrate: ' prefix in front of the per-migration text seen in the
  // previous test.
  auto db = Database::New(cfg_);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().Text(), "migrate: migration 12: no such column: \"output_template\"");
}

TEST_F(DatabaseTest, DeletingParentsSetsReferencesToNull) {
  auto db = Open();
  ASSERT_TRUE(db);
  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn->Exec(R"sql(
      INSERT INTO presets (id, name) VALUES (1, 'p');
      INSERT INTO subscriptions (id, name, url, output_dir, preset_id) VALUES (2, 's', 'u', 'o', 1);
      INSERT INTO downloads (id, url, preset_id, subscription_id) VALUES (3, 'u', 1, 2);
      DELETE FROM presets WHERE id = 1;
    )sql")
                    .ok());
  }
  // Deleting preset 1 clears preset_id in both downloads and subscriptions; the download row
  // itself remains.
  EXPECT_EQ(Rows(*db, "SELECT preset_id, subscription_id FROM downloads"), Strings{"NULL|2"});
  EXPECT_EQ(Rows(*db, "SELECT preset_id FROM subscriptions"), Strings{"NULL"});
  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn->Exec("DELETE FROM subscriptions WHERE id = 2").ok());
  }
  // Deleting the subscription likewise clears the download's subscription_id and keeps the row.
  EXPECT_EQ(Rows(*db, "SELECT id, subscription_id FROM downloads"), Strings{"3|NULL"});
}

TEST_F(DatabaseTest, FileIsOwnerOnlyAndAnOpenFileIsTightened) {
  fs::create_directories(fs::path(cfg_.DBPath).parent_path());
  // An empty file is left here; New accepts it and narrows its mode from 0644.
  std::ofstream(cfg_.DBPath).close();
  ASSERT_EQ(::chmod(cfg_.DBPath.c_str(), 0644), 0);
  auto db = Open();
  ASSERT_TRUE(db);
  // The WAL and shared-memory files next to the database get the same owner-only mode.
  for (const std::string& path : {cfg_.DBPath, cfg_.DBPath + "-wal", cfg_.DBPath + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST_F(DatabaseTest, UnusableFilesFailWithTheStepThatNoticed) {
  fs::create_directories(fs::path(cfg_.DBPath).parent_path());
  // 4096 bytes of 'x' are not a database, and the error carries the prefix of the WAL step.
  std::ofstream(cfg_.DBPath) << std::string(4096, 'x');
  auto garbage = Database::New(cfg_);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Text(), "enable wal mode: file is not a database");

  config::Config blocked;
  std::ofstream(dir_->path() + "/plainfile") << "x";
  // A regular file sits where the parent directory should be, so creating the directory fails;
  // only the prefix is compared, because the rest of the message comes from the operating system.
  blocked.DBPath = dir_->path() + "/plainfile/framestash.db";
  auto no_dir = Database::New(blocked);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().Text().rfind("create db dir: mkdir ", 0), 0u) << no_dir.error().Text();
}

TEST_F(DatabaseTest, CheckpointEmptiesTheLogAndNullReadsFailLikeAScan) {
  auto db = Open();
  ASSERT_TRUE(db);
  {
    auto conn = db->Acquire();
    ASSERT_TRUE(conn->Exec("INSERT INTO downloads (url) VALUES ('u')").ok());
    auto stmt = conn->Prepare("SELECT logs FROM downloads");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(*stmt->Step());
    auto text = stmt->Text(0);
    // logs was never set, so Text fails on the NULL while OptText returns an empty optional.
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().Text(),
              "sql: Scan error on column index 0, name \"logs\": converting NULL to string is unsupported");
    EXPECT_FALSE(stmt->OptText(0).has_value());
  }
  // The insert left data in the WAL file, and the statement and lease have ended by now;
  // Checkpoint must shrink the file to zero bytes.
  ASSERT_GT(fs::file_size(cfg_.DBPath + "-wal"), 0u);
  ASSERT_TRUE(db->Checkpoint().ok());
  EXPECT_EQ(fs::file_size(cfg_.DBPath + "-wal"), 0u);
  EXPECT_TRUE(db->Close().ok());
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  auto db = Open();
  ASSERT_TRUE(db);
  {
    auto conn = db->Acquire();
    // tx is destroyed at the end of the block without Commit, which rolls back the insert made
    // through the same connection.
    auto tx = conn->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(conn->Exec("INSERT INTO presets (name) VALUES ('gone')").ok());
  }
  EXPECT_EQ(Rows(*db, "SELECT count(*) FROM presets"), Strings{"0"});
  {
    auto conn = db->Acquire();
    auto tx = conn->Begin();
    ASSERT_TRUE(conn->Exec("INSERT INTO presets (name) VALUES ('kept')").ok());
    ASSERT_TRUE(tx->Commit().ok());
  }
  EXPECT_EQ(Rows(*db, "SELECT name FROM presets"), Strings{"kept"});
}

TEST_F(DatabaseTest, AnEmptyTextIsBoundAsTextEvenWithoutStorage) {
  auto db = Open();
  ASSERT_TRUE(db);
  auto conn = db->Acquire();
  // A default string_view has a null data pointer, unlike the empty literal; both must bind as an
  // empty text, never as NULL.
  for (const std::string_view value : {std::string_view(), std::string_view("")}) {
    auto stmt = conn->Prepare("SELECT typeof(?1), ?1 IS NULL");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->Bind(1, value).ok());
    ASSERT_TRUE(*stmt->Step());
    EXPECT_EQ(*stmt->Text(0), "text");
    EXPECT_EQ(*stmt->Int64(1), 0);
  }
}

}  // namespace
}  // namespace framestash::database

namespace framestash::database {
namespace {

// A request that outlives shutdown may still reach a repository after the
// handle was closed: it must get an error, never the freed connection.
TEST(DatabaseCloseTest, StatementsAfterCloseFailCleanly) {
  testing::TempDatabase tdb;
  ASSERT_TRUE(tdb.db().Close().ok());
  ASSERT_TRUE(tdb.db().Close().ok());  // idempotent
  // Acquire still hands out a lease after Close; the failure shows up on Prepare, Exec and Begin
  // instead.
  auto lease = tdb.db().Acquire();
  auto stmt = lease->Prepare("SELECT 1");
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().Text(), "sql: database is closed");
  EXPECT_FALSE(lease->Exec("SELECT 1").ok());
  EXPECT_FALSE(lease->Begin().ok());
}

}  // namespace
}  // namespace framestash::database
