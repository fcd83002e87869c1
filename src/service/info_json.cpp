#include "service/info_json.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <vector>

#include "service/internal/info_fields.h"
#include "util/error.h"
#include "util/log.h"

namespace framestash::service {
namespace {

// The import's record from the decoded fields. A key whose last value is
// neither text nor null makes the document malformed for the import.
util::Result<InfoJSON> fromFields(internal::InfoFields fields) {
  constexpr std::array<std::pair<unsigned, std::string_view>, 5> kKeys = {{
      {internal::kInfoID, "id"},
      {internal::kInfoType, "_type"},
      {internal::kInfoTitle, "title"},
      {internal::kInfoDescription, "description"},
      {internal::kInfoWebpageURL, "webpage_url"},
  }};
  for (const auto& [bit, key] : kKeys) {
    if ((fields.notText & bit) != 0) return util::Errorf("json: value of {} is not a string", key);
  }
  return InfoJSON{
      .ID = std::move(fields.ID),
      .Type = std::move(fields.Type),
      .Title = std::move(fields.Title),
      .Description = std::move(fields.Description),
      .WebpageURL = std::move(fields.WebpageURL),
  };
}

}  // namespace

util::Result<InfoJSON> DecodeInfoJSON(std::string_view json) {
  auto fields = internal::DecodeInfoFields(json, internal::InfoDecoder::kLean);
  if (!fields.ok()) return fields.error();
  return fromFields(std::move(*fields));
}

InfoJSON ReadInfoJSON(const std::string& path) {
  if (path.empty()) return {};
  // The import reads each file once, so it takes the decoder that holds no
  // index of the document, with the scan's size limit.
  internal::InfoRead read = internal::ReadInfoFields(path, internal::InfoDecoder::kLean);
  util::Result<InfoJSON> info =
      read.malformed ? util::Result<InfoJSON>(*read.malformed) : fromFields(std::move(read.fields));
  if (!info.ok()) {
    log::Warn("ignoring malformed info.json", {{"path", path}, {"err", info.error()}});
    return {};
  }
  return std::move(info).value();
}

bool IsInfoJSONName(std::string_view name) {
  return name == "info.json" || (name.size() > 9 && name.ends_with(".info.json"));
}

std::string FindInfoJSON(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    if (IsInfoJSONName(name)) names.push_back(name);
  }
  if (names.empty()) return "";
  return (std::filesystem::path(dir) / *std::min_element(names.begin(), names.end())).string();
}

}  // namespace framestash::service
