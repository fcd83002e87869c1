// Column readers shared by the repositories: the typed reads of the
// database layer plus the time texts that this system stores.
#pragma once

#include <optional>
#include <string>

#include "database/database.h"
#include "util/time_text.h"

namespace framestash::repository::internal {

// A CURRENT_TIMESTAMP column (UTC text); NULL fails like any plain scan.
util::Result<util::TimePoint> ReadSQLiteTime(const database::Statement& stmt, int col);
// The same, NULL reading as absent.
util::Result<std::optional<util::TimePoint>> ReadOptSQLiteTime(const database::Statement& stmt, int col);
// A local-time text as written by FormatLocalTime; NULL reads as absent.
util::Result<std::optional<util::TimePoint>> ReadOptLocalTime(const database::Statement& stmt, int col);
// A nullable text column, NULL reading as empty text.
std::string ReadTextOrEmpty(const database::Statement& stmt, int col);

}  // namespace framestash::repository::internal
