/*
 * Implements PresetService's out-of-line members. Save checks the custom flags before handing the
 * preset to the repository. The two argument builders forward their inputs unchanged to the free
 * functions of the same names.
 */
#include "service/preset_service.h"

#include "service/ytdlp_flags.h"

namespace framestash::service {

util::Status PresetService::Save(models::Preset& preset) {
  if (util::Status s = checkFlagCharacters(preset.CustomFlags); !s.ok()) return s;
  return repo_.Save(preset);
}

std::vector<std::string> PresetService::BuildArgs(const models::Preset& preset, std::string_view format_override,
                                                  std::string_view custom_flags) const {
  // The namespace qualification calls the free function instead of recursing into this member.
  return service::BuildArgs(preset, format_override, custom_flags);
}

std::string PresetService::EffectiveFlags(const models::Preset& preset, std::string_view format_override,
                                          std::string_view custom_flags) const {
  return service::EffectiveFlags(preset, format_override, custom_flags);
}

}  // namespace framestash::service
