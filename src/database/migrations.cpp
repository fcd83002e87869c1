/*
 * Holds the ordered schema migrations and applies the ones a database has not recorded yet.
 * Migrate first makes sure the schema_migrations table exists and reads the highest version
 * recorded there. It then walks the list in order and passes each entry with a larger version to
 * applyMigration. applyMigration runs the entry's SQL and inserts its version row inside one
 * transaction, so a failure leaves neither the schema change nor its record behind, and the next
 * start tries it again. Everything runs on the one Connection the caller passes in.
 */
#include "database/internal/migrations.h"

#include <fmt/format.h>

namespace framestash::database::internal {
namespace {

// Versions must increase down the array, and new entries go at its end. Migrate skips every entry
// at or below the highest recorded version, so an entry added with a smaller number than one
// already applied would never run; gaps between numbers are fine. Versions 15 and 16 rebuild a
// table: they copy its rows into a new table, drop the old one and rename. This is how ON DELETE
// SET NULL is added. Version 16's INSERT names no columns, so its SELECT must list them in the new
// table's declared order.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE IF NOT EXISTS presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    is_default INTEGER DEFAULT 0,
    format TEXT DEFAULT 'best',
    quality TEXT,
    extract_audio INTEGER DEFAULT 0,
    audio_format TEXT DEFAULT 'mp3',
    embed_subs INTEGER DEFAULT 0,
    sub_langs TEXT DEFAULT 'en',
    embed_thumbnail INTEGER DEFAULT 1,
    embed_metadata INTEGER DEFAULT 1,
    write_info_json INTEGER DEFAULT 1,
    output_template TEXT DEFAULT '%(title)s.%(ext)s',
    custom_flags TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql"},
    {3, R"sql(
CREATE TABLE IF NOT EXISTS downloads (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    status TEXT DEFAULT 'queued',
    logs TEXT,
    error_message TEXT,
    preset_id INTEGER,
    format_override TEXT,
    custom_flags TEXT,
    started_at DATETIME,
    completed_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (preset_id) REFERENCES presets(id)
))sql"},
    {4, R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
))sql"},
    {5, "INSERT OR IGNORE INTO settings (key, value) VALUES ('refresh_interval', '5')"},
    {6, "INSERT OR IGNORE INTO settings (key, value) VALUES ('auto_refresh_library', '0')"},
    {7, "INSERT OR IGNORE INTO settings (key, value) VALUES ('auto_refresh_downloads', '1')"},
    {8, "ALTER TABLE presets ADD COLUMN format_mode TEXT DEFAULT 'preset'"},
    {9, "ALTER TABLE presets ADD COLUMN custom_format TEXT"},
    {10, "ALTER TABLE downloads ADD COLUMN output_dir TEXT"},
    {11, "DROP TABLE IF EXISTS media"},
    {12, "ALTER TABLE presets DROP COLUMN output_template"},
    {13, R"sql(
CREATE TABLE IF NOT EXISTS subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    enabled INTEGER DEFAULT 1,
    refresh_mode TEXT DEFAULT 'overwrite',
    schedule_kind TEXT DEFAULT 'daily',
    cron_expr TEXT DEFAULT '0 3 * * *',
    preset_id INTEGER,
    format_override TEXT,
    custom_flags TEXT,
    output_dir TEXT NOT NULL,
    prune_removed INTEGER DEFAULT 0,
    last_run_at DATETIME,
    next_run_at DATETIME,
    last_status TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (preset_id) REFERENCES presets(id)
))sql"},
    {14, "ALTER TABLE downloads ADD COLUMN subscription_id INTEGER"},
    {15, R"sql(
CREATE TABLE downloads_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT NOT NULL,
    status TEXT DEFAULT 'queued',
    logs TEXT,
    error_message TEXT,
    preset_id INTEGER,
    format_override TEXT,
    custom_flags TEXT,
    output_dir TEXT,
    subscription_id INTEGER,
    started_at DATETIME,
    completed_at DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (preset_id) REFERENCES presets(id) ON DELETE SET NULL,
    FOREIGN KEY (subscription_id) REFERENCES subscriptions(id) ON DELETE SET NULL
);
INSERT INTO downloads_new (id, url, status, logs, error_message, preset_id, format_override,
                           custom_flags, output_dir, subscription_id, started_at, completed_at, created_at)
SELECT id, url, status, logs, error_message, preset_id, format_override,
       custom_flags, output_dir, subscription_id, started_at, completed_at, created_at
FROM downloads;
DROP TABLE downloads;
ALTER TABLE downloads_new RENAME TO downloads)sql"},
    {16, R"sql(
CREATE TABLE subscriptions_new (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    url TEXT NOT NULL,
    enabled INTEGER DEFAULT 1,
    refresh_mode TEXT DEFAULT 'overwrite',
    schedule_kind TEXT DEFAULT 'daily',
    cron_expr TEXT DEFAULT '0 3 * * *',
    preset_id INTEGER,
    format_override TEXT,
    custom_flags TEXT,
    output_dir TEXT NOT NULL,
    prune_removed INTEGER DEFAULT 0,
    last_run_at DATETIME,
    next_run_at DATETIME,
    last_status TEXT,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (preset_id) REFERENCES presets(id) ON DELETE SET NULL
);
INSERT INTO subscriptions_new
SELECT id, name, url, enabled, refresh_mode, schedule_kind, cron_expr, preset_id, format_override,
       custom_flags, output_dir, prune_removed, last_run_at, next_run_at, last_status, created_at
FROM subscriptions;
DROP TABLE subscriptions;
ALTER TABLE subscriptions_new RENAME TO subscriptions)sql"},
    {17, R"sql(
CREATE INDEX IF NOT EXISTS idx_downloads_status ON downloads(status);
CREATE INDEX IF NOT EXISTS idx_downloads_subscription_id ON downloads(subscription_id);
CREATE INDEX IF NOT EXISTS idx_downloads_created_at ON downloads(created_at);
CREATE INDEX IF NOT EXISTS idx_subscriptions_due ON subscriptions(enabled, next_run_at))sql"},
    {18, R"sql(
ALTER TABLE presets ADD COLUMN write_comments INTEGER DEFAULT 0;
ALTER TABLE presets ADD COLUMN comment_sort TEXT;
ALTER TABLE presets ADD COLUMN max_comments INTEGER DEFAULT 0;
ALTER TABLE presets ADD COLUMN comment_extractor_args TEXT)sql"},
};

// The Transaction from Begin rolls back when it leaves scope uncommitted, so every early return
// below undoes the migration's statements together with any version row. Errors carry the version:
// a failing version 8 reads "migration 8: ..." for its SQL and "record migration 8: ..." when
// preparing or running the insert fails.
Status applyMigration(Connection& conn, const Migration& m) {
  auto tx = conn.Begin();
  if (!tx.ok()) return Error::Wrap(fmt::format("migration {}: begin", m.version), tx.error());
  // Exec runs every semicolon-separated statement of the entry, which migrations 15 to 18 need.
  if (Status s = conn.Exec(m.sql); !s.ok()) return Error::Wrap(fmt::format("migration {}", m.version), s.error());
  auto insert = conn.Prepare("INSERT INTO schema_migrations (version) VALUES (?)");
  // A failed Prepare is folded into the same Status as a failed Bind or Exec, so all three report
  // under one message. Exec on the next line runs only after a successful Bind.
  Status recorded = insert.ok() ? insert->Bind(1, m.version) : Status(insert.error());
  if (recorded.ok()) recorded = insert->Exec();
  if (!recorded.ok()) return Error::Wrap(fmt::format("record migration {}", m.version), recorded.error());
  if (Status s = tx->Commit(); !s.ok()) return Error::Wrap(fmt::format("migration {}: commit", m.version), s.error());
  return util::Ok();
}

}  // namespace

// A view over the static array, valid for the whole program.
std::span<const Migration> Migrations() { return kMigrations; }

Status Migrate(Connection& conn, std::span<const Migration> migrations) {
  // Creating the table when it is missing lets a fresh database start from version 0. The PRIMARY
  // KEY on version makes recording the same version twice fail.
  if (Status s = conn.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY)"); !s.ok()) {
    return Error::Wrap("create migrations table", s.error());
  }
  // Stays 0 when the table has no rows, so on a new database every entry runs in order. With
  // versions 1, 3 and 4 recorded, current becomes 4 and entries 5 onward run.
  std::int64_t current = 0;
  {
    // The statement belongs to this block and is destroyed when it ends, before any migration
    // begins its transaction.
    auto stmt = conn.Prepare("SELECT version FROM schema_migrations ORDER BY version DESC LIMIT 1");
    if (!stmt.ok()) return Error::Wrap("get current version", stmt.error());
    auto row = stmt->Step();
    if (!row.ok()) return Error::Wrap("get current version", row.error());
    if (*row) {
      auto v = stmt->Int64(0);
      if (!v.ok()) return Error::Wrap("get current version", v.error());
      current = *v;
    }
  }
  // Stops at the first failure and returns its error unchanged; migrations applied before it stay
  // committed.
  for (const Migration& m : migrations) {
    if (m.version <= current) continue;
    if (Status s = applyMigration(conn, m); !s.ok()) return s;
  }
  return util::Ok();
}

}  // namespace framestash::database::internal
