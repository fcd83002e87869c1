// PresetRepository: every read and write of the presets table.
//
// Save keeps the single-default rule: saving a preset marked default clears
// the mark of all others in the same transaction, so a failed save (such as a
// duplicate name) leaves the previous default marked.
//
// Thread safety: keeps no state of its own; may be called from any thread.
// Errors: the database layer's errors unchanged (a missing row is
// database::NoRowsError(), a duplicate name the uniqueness error).
#pragma once

#include <cstdint>
#include <vector>

#include "database/database.h"
#include "models/preset.h"
#include "util/error.h"

namespace framestash::repository {

class PresetRepository {
 public:
  explicit PresetRepository(database::Database& db) : db_(db) {}

  // Inserts when preset.ID is 0 (and sets it), otherwise updates the row with
  // that id; updating a missing id changes nothing and is not an error.
  util::Status Save(models::Preset& preset);

  util::Result<models::Preset> GetByID(std::int64_t id);
  // Every preset ordered by name (byte-wise).
  util::Result<std::vector<models::Preset>> GetAll();
  // A preset marked default, or NoRowsError() when none is.
  util::Result<models::Preset> GetDefault();
  util::Status Delete(std::int64_t id);

 private:
  template <typename... Args>
  util::Result<std::vector<models::Preset>> queryPresets(std::string_view query, const Args&... args);

  database::Database& db_;
};

}  // namespace framestash::repository
