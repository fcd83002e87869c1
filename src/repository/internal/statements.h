// The three shapes every repository statement takes: run it, run it and
// learn whether it changed a row, or read its rows into records. Each holds
// the database lease for the whole statement.
#pragma once

#include <string_view>
#include <vector>

#include "database/database.h"

namespace framestash::repository::internal {

template <typename... Args>
util::Status Exec(database::Database& db, std::string_view query, const Args&... args) {
  auto conn = db.Acquire();
  auto stmt = conn->Prepare(query);
  if (!stmt.ok()) return stmt.error();
  if constexpr (sizeof...(args) > 0) {
    if (util::Status s = stmt->BindAll(args...); !s.ok()) return s;
  }
  return stmt->Exec();
}

// True when the statement changed at least one row. The count is read under
// the same lease, so no other statement can run in between: this is what
// lets a conditional update decide a race.
template <typename... Args>
util::Result<bool> ExecAffected(database::Database& db, std::string_view query, const Args&... args) {
  auto conn = db.Acquire();
  auto stmt = conn->Prepare(query);
  if (!stmt.ok()) return stmt.error();
  if constexpr (sizeof...(args) > 0) {
    if (util::Status s = stmt->BindAll(args...); !s.ok()) return s.error();
  }
  if (util::Status s = stmt->Exec(); !s.ok()) return s.error();
  return conn->Changes() > 0;
}

// Every row read with `scan`; the first row that fails to read fails the
// whole query.
template <typename T, typename Scan, typename... Args>
util::Result<std::vector<T>> QueryRows(database::Database& db, std::string_view query, Scan scan, const Args&... args) {
  auto conn = db.Acquire();
  auto stmt = conn->Prepare(query);
  if (!stmt.ok()) return stmt.error();
  if constexpr (sizeof...(args) > 0) {
    if (util::Status s = stmt->BindAll(args...); !s.ok()) return s.error();
  }
  std::vector<T> out;
  while (true) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    util::Result<T> record = scan(*stmt);
    if (!record.ok()) return record.error();
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace framestash::repository::internal
