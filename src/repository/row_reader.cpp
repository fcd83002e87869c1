/*
 * Turns column values into time points and texts for the repository scans. Each time read first
 * takes the column as text through the Statement, then parses it with a util parser. A parse
 * failure is wrapped with the column's index and name, so the message points at the bad column.
 */
#include "repository/internal/row_reader.h"

namespace framestash::repository::internal {
namespace {

// Yields a message such as "sql: Scan error on column index 20, name created_at", with the
// parser's error as its cause.
util::Error timeError(const database::Statement& stmt, int col, const util::Error& cause) {
  return util::Error::Wrap(fmt::format("sql: Scan error on column index {}, name {}", col, stmt.ColumnName(col)),
                           cause);
}

}  // namespace

util::Result<util::TimePoint> ReadSQLiteTime(const database::Statement& stmt, int col) {
  auto text = stmt.Text(col);
  if (!text.ok()) return text.error();
  auto t = util::ParseSQLiteTime(*text);
  if (!t.ok()) return timeError(stmt, col, t.error());
  return *t;
}

util::Result<std::optional<util::TimePoint>> ReadOptSQLiteTime(const database::Statement& stmt, int col) {
  // The NULL check comes first because ReadSQLiteTime fails on NULL.
  if (stmt.IsNull(col)) return std::optional<util::TimePoint>();
  auto t = ReadSQLiteTime(stmt, col);
  if (!t.ok()) return t.error();
  return std::optional<util::TimePoint>(*t);
}

util::Result<std::optional<util::TimePoint>> ReadOptLocalTime(const database::Statement& stmt, int col) {
  auto text = stmt.OptText(col);
  if (!text) return std::optional<util::TimePoint>();
  auto t = util::ParseLocalTime(*text);
  if (t.ok()) return std::optional<util::TimePoint>(*t);
  // A time written by SQLite itself (an outside edit, CURRENT_TIMESTAMP) is
  // still a time; only text that is neither form fails the read.
  if (auto utc = util::ParseSQLiteTime(*text); utc.ok()) return std::optional<util::TimePoint>(*utc);
  // The error reported is the one from the local-time parser, not the UTC one.
  return timeError(stmt, col, t.error());
}

// A NULL column and a stored empty text both come back as "".
std::string ReadTextOrEmpty(const database::Statement& stmt, int col) { return stmt.OptText(col).value_or(""); }

}  // namespace framestash::repository::internal
