// The schema migrations, internal to the database module (and its tests).
#pragma once

#include <span>

#include "database/database.h"

namespace framestash::database::internal {

struct Migration {
  int version;
  const char* sql;  // one or more statements separated by semicolons
};

// The system's migrations, in the order they apply.
std::span<const Migration> Migrations();

// Applies every migration above the highest recorded version, each in its
// own transaction together with its version row. Stops at the first error.
Status Migrate(Connection& conn, std::span<const Migration> migrations);

}  // namespace framestash::database::internal
