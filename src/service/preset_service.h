// PresetService: the presets store plus the yt-dlp arguments a preset
// stands for.
//
// Thread safety: no state of its own beyond the repository reference; any
// thread. Errors: the repository's, unchanged, and Save's refusal of flags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/preset.h"
#include "repository/preset_repository.h"
#include "util/error.h"

namespace framestash::service {

class PresetService {
 public:
  explicit PresetService(repository::PresetRepository& repo) : repo_(repo) {}

  // Stores the preset; custom flags holding a control character are refused
  // (checkFlagCharacters) and nothing is stored.
  util::Status Save(models::Preset& preset);
  util::Result<models::Preset> GetByID(std::int64_t id) { return repo_.GetByID(id); }
  util::Result<std::vector<models::Preset>> GetAll() { return repo_.GetAll(); }
  util::Result<models::Preset> GetDefault() { return repo_.GetDefault(); }
  util::Status Delete(std::int64_t id) { return repo_.Delete(id); }

  // The ordered yt-dlp arguments for `preset`, a per-job format override and
  // per-job custom flags (see ytdlp_flags.h).
  std::vector<std::string> BuildArgs(const models::Preset& preset, std::string_view format_override,
                                     std::string_view custom_flags) const;
  // BuildArgs joined with single blanks, as shown to the user.
  std::string EffectiveFlags(const models::Preset& preset, std::string_view format_override,
                             std::string_view custom_flags) const;

 private:
  repository::PresetRepository& repo_;
};

}  // namespace framestash::service
