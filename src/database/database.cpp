/*
 * Wraps the SQLite C API in owning types. Database::New gives the file owner-only permissions,
 * opens it, switches to WAL, sets a busy timeout, runs the migrations and then turns on foreign
 * keys. Connection prepares Statements and runs plain SQL on its one handle. Statement owns a
 * prepared statement: it binds parameters, steps rows and reads columns. Transaction issues BEGIN
 * and rolls back when destroyed unless Commit ran. After Database::Close the handle is null, so
 * Prepare and Exec return a closed error.
 */
#include "database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "database/internal/migrations.h"
#include "util/format.h"
#include "util/fs.h"

namespace framestash::database {
namespace {

// Reads the handle's latest error message, so it must be called right after the failing call and
// before anything else runs on that handle.
Error sqliteError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// The database holds the session secret and saved cookies: create it for the
// owner only, and tighten a file left readable by an older version. SQLite
// gives the -wal and -shm files the database file's mode.
Status restrictFileMode(const std::string& path) {
  // The 0600 mode applies only when this call creates the file. An existing file keeps its mode
  // and is narrowed below to the owner bits, e.g. 0644 becomes 0600.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  struct stat st {};
  // The descriptor is closed on every path, and a stat or chmod error is carried out through
  // result.
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = Error::FromErrno("stat " + path, errno);
  } else if ((st.st_mode & 0077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    result = Error::FromErrno("chmod " + path, errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

Error NoRowsError() { return Error("sql: no rows in result set", util::ErrorKind::kNotFound); }

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The self-move check stops a statement from finalizing itself. The old statement is finalized
// before the other's is taken, and the moved-from object ends with null handles, which finalizing
// treats as a no-op.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Wraps the connection's most recent message with the name of what failed, such as bind.
Error Statement::lastError(std::string_view what) const { return Error::Wrap(what, sqliteError(db_)); }

Status Statement::Bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return lastError("bind");
  return util::Ok();
}

Status Statement::Bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return lastError("bind");
  return util::Ok();
}

Status Statement::Bind(int index, std::string_view value) {
  // SQLite binds a null pointer as NULL, and an empty view may have one (a
  // form field that was not sent): an empty text is still a text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end before the statement is
  // stepped. The explicit length means the text needs no terminating NUL and may contain NULs.
  if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return lastError("bind");
  }
  return util::Ok();
}

Status Statement::Bind(int index, std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return lastError("bind");
  return util::Ok();
}

// True means a row is ready for the column readers, and false means the statement has finished.
// Any other code becomes an error taken from the connection.
Result<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(db_);
}

// Steps until done and discards any rows, for statements run only for their effect.
Status Statement::Exec() {
  while (true) {
    auto row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return util::Ok();
  }
}

// Reads the current row, so the column readers mean something only after Step returned true.
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::ColumnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

Error Statement::nullError(int col, std::string_view type) const {
  return util::Errorf("sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported", col,
                      util::Quote(ColumnName(col)), type);
}

// A NULL is an error here, unlike OptInt64, which maps NULL to an empty optional.
Result<std::int64_t> Statement::Int64(int col) const {
  if (IsNull(col)) return nullError(col, "int64");
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::string> Statement::Text(int col) const {
  if (IsNull(col)) return nullError(col, "string");
  // The text pointer is taken before the byte count, as SQLite's conversion rules require. The
  // length comes from the count, not from a NUL.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::int64_t> Statement::OptInt64(int col) const {
  if (IsNull(col)) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

std::optional<std::string> Statement::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// There is no NULL check here because SQLite reads NULL as 0.0.
double Statement::Double(int col) const { return sqlite3_column_double(stmt_, col); }

// ---- Connection ------------------------------------------------------------

constexpr std::string_view kClosed = "sql: database is closed";

Result<Statement> Connection::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Error(std::string(kClosed));
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored because the tail
  // pointer is not requested.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return sqliteError(db_);
  }
  return Statement(db_, stmt);
}

Status Connection::Exec(std::string_view sql) {
  if (db_ == nullptr) return Error(std::string(kClosed));
  // sqlite3_exec needs a NUL-terminated string, hence the copy. Unlike Prepare, it runs every
  // statement in the text.
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message SQLite allocated is copied into the Error before sqlite3_free releases it.
    Error err(message != nullptr ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return err;
  }
  return util::Ok();
}

// Both this and Changes return zero after Close instead of touching a null handle.
std::int64_t Connection::LastInsertRowID() const { return db_ == nullptr ? 0 : sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::Changes() const { return db_ == nullptr ? 0 : sqlite3_changes64(db_); }

// The Transaction keeps a pointer to this connection, so the connection must outlive it.
Result<Transaction> Connection::Begin() {
  if (Status s = Exec("BEGIN"); !s.ok()) return s.error();
  return Transaction(this);
}

// ---- Transaction -----------------------------------------------------------

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  // Rolling back a transaction that an error already ended is harmless.
  if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
}

Status Transaction::Commit() {
  // conn_ is cleared first, so the destructor issues no second ROLLBACK whichever way COMMIT goes.
  Connection* conn = std::exchange(conn_, nullptr);
  // A failed COMMIT, e.g. on a busy lock, can leave the transaction open, so it is rolled back
  // here before the error is returned.
  if (Status s = conn->Exec("COMMIT"); !s.ok()) {
    (void)conn->Exec("ROLLBACK");
    return s;
  }
  return util::Ok();
}

// ---- Database --------------------------------------------------------------

Result<std::unique_ptr<Database>> Database::New(const config::Config& cfg) {
  // A bare file name such as "framestash.db" has an empty parent, so no directory is made.
  const std::string dir = std::filesystem::path(cfg.DBPath).parent_path().string();
  if (!dir.empty()) {
    if (Status s = util::MkdirAll(dir, 0755); !s.ok()) return Error::Wrap("create db dir", s.error());
  }
  // This runs before SQLite opens the file, so a new database file already exists owner-only when
  // SQLite first touches it.
  if (Status s = restrictFileMode(cfg.DBPath); !s.ok()) return Error::Wrap("open db", s.error());

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(cfg.DBPath.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // The handle can be null when SQLite could not allocate it; then only the result code gives a
    // message. Closing a null handle is a no-op.
    Error err = raw != nullptr ? sqliteError(raw) : Error(sqlite3_errstr(rc));
    sqlite3_close_v2(raw);
    return Error::Wrap("open db", err);
  }
  // From here on the unique_ptr owns the handle, so each early return below closes it through the
  // destructor.
  std::unique_ptr<Database> db(new Database(raw));
  Connection& conn = db->conn_;
  // Opening is lazy: a file that is not a database fails at the first read.
  if (Status s = conn.Exec("PRAGMA journal_mode=WAL"); !s.ok()) return Error::Wrap("enable wal mode", s.error());
  if (Status s = conn.Exec("PRAGMA busy_timeout=5000"); !s.ok()) return Error::Wrap("set busy timeout", s.error());
  // Migrations run while foreign-key enforcement is still off; enforcement is turned on only after
  // they all succeed.
  if (Status s = internal::Migrate(conn, internal::Migrations()); !s.ok()) return Error::Wrap("migrate", s.error());
  if (Status s = conn.Exec("PRAGMA foreign_keys=ON"); !s.ok()) return Error::Wrap("enable foreign keys", s.error());
  return db;
}

// Closes the handle only when Close has not already done so; Close nulls the handle and sets
// closed_.
Database::~Database() {
  if (!closed_) sqlite3_close_v2(conn_.db_);
}

// TRUNCATE copies the WAL into the database and cuts the WAL file to zero bytes.
Status Database::Checkpoint() {
  auto lease = Acquire();
  if (Status s = lease->Exec("PRAGMA wal_checkpoint(TRUNCATE)"); !s.ok()) {
    return Error::Wrap("wal checkpoint", s.error());
  }
  return util::Ok();
}

Status Database::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return util::Ok();
  // closed_ stays set even if closing fails, so a second call returns Ok.
  closed_ = true;
  // Whoever still holds a repository after this (a request that outlived
  // the server's shutdown) gets an error instead of a freed handle.
  sqlite3* db = std::exchange(conn_.db_, nullptr);
  // sqlite3_close refuses while statements are still unfinalized. close_v2 then defers the close
  // until they are finalized, and the error is still returned.
  if (sqlite3_close(db) != SQLITE_OK) {
    Error err = sqliteError(db);
    sqlite3_close_v2(db);
    return err;
  }
  return util::Ok();
}

}  // namespace framestash::database
