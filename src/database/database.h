// The SQLite database: exactly one connection, used by one statement at a
// time, with the write-ahead log, a busy timeout and (after migrating)
// foreign keys.
//
// Callers borrow the connection with Acquire(); the returned Lease holds the
// database's mutex until it goes away, so statements of different threads
// never overlap and a transaction keeps the connection for its whole length.
// Statements and transactions are RAII types that must not outlive the lease
// they were made under.
//
// SQL text belongs in repositories; this module only runs it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace framestash::database {

using util::Error;
using util::Result;
using util::Status;

// The error a single-row read gives when there is no row
// ("sql: no rows in result set"); Is(ErrorKind::kNotFound) holds.
Error NoRowsError();

// A prepared statement. Bind parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status Bind(int index, std::int64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<std::int64_t>(value)); }
  Status Bind(int index, bool value) { return Bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view value);
  Status Bind(int index, const std::string& value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
  Status Bind(int index, std::nullopt_t);
  template <typename T>
  Status Bind(int index, const std::optional<T>& value) {
    return value ? Bind(index, *value) : Bind(index, std::nullopt);
  }

  // Binds every argument in order, starting at parameter 1.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    int index = 0;
    Status result;
    ((result.ok() ? (void)(result = Bind(++index, args)) : (void)0), ...);
    return result;
  }

  // Advances to the next row: true when a row is available, false when done.
  Result<bool> Step();
  // Steps until done; for statements that return no rows.
  Status Exec();

  bool IsNull(int col) const;
  // Reads that fail on NULL, as a scan into a plain value would.
  Result<std::int64_t> Int64(int col) const;
  Result<std::string> Text(int col) const;
  // Reads that map NULL to nullopt.
  std::optional<std::int64_t> OptInt64(int col) const;
  std::optional<std::string> OptText(int col) const;
  double Double(int col) const;
  std::string ColumnName(int col) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error lastError(std::string_view what) const;
  Error nullError(int col, std::string_view type) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction;

// The one connection. Reached only through a Database::Lease.
class Connection {
 public:
  Result<Statement> Prepare(std::string_view sql);
  // Runs one or more statements separated by semicolons.
  Status Exec(std::string_view sql);
  std::int64_t LastInsertRowID() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t Changes() const;
  // BEGIN; the transaction rolls back unless committed.
  Result<Transaction> Begin();

 private:
  friend class Database;
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status Commit();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;  // null once committed or rolled back
};

// Thread safety: Acquire, Checkpoint and Close may be called from any thread;
// they wait for the connection when another thread holds it.
class Database {
 public:
  // Opens `cfg.DBPath` (creating its directory and, owner-only, the file),
  // turns on the write-ahead log and the busy timeout, migrates, and turns on
  // foreign keys. Errors read "create db dir: ...", "open db: ...",
  // "enable wal mode: ...", "set busy timeout: ...", "migrate: ...",
  // "enable foreign keys: ...".
  static Result<std::unique_ptr<Database>> New(const config::Config& cfg);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  class Lease {
   public:
    Connection& operator*() { return db_->conn_; }
    Connection* operator->() { return &db_->conn_; }

   private:
    friend class Database;
    explicit Lease(Database* db) : db_(db), lock_(db->mu_) {}
    Database* db_;
    std::unique_lock<std::mutex> lock_;
  };

  // Borrows the connection, waiting while another thread holds it.
  Lease Acquire() { return Lease(this); }

  // "PRAGMA wal_checkpoint(TRUNCATE)"; error "wal checkpoint: ...".
  Status Checkpoint();

  // Closes the connection; afterwards the database must not be used.
  Status Close();

 private:
  explicit Database(sqlite3* db) : conn_(db) {}

  std::mutex mu_;  // guards conn_ and every statement made on it
  Connection conn_;
  bool closed_ = false;  // guarded by mu_
};

}  // namespace framestash::database
