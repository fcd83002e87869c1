#include "service/info_json.h"

#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace framestash::service {
namespace {

util::Result<InfoJSON> decode(const simdjson::padded_string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto code = parser.parse(json).get(doc); code != simdjson::SUCCESS) {
    return util::Error(simdjson::error_message(code));
  }
  simdjson::dom::object object;
  if (doc.get(object) != simdjson::SUCCESS) return util::Error("info.json is not a JSON object");
  InfoJSON info;
  const std::pair<std::string_view, std::string*> fields[] = {
      {"id", &info.ID},
      {"_type", &info.Type},
      {"title", &info.Title},
      {"description", &info.Description},
      {"webpage_url", &info.WebpageURL},
  };
  for (const auto& [key, target] : fields) {
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) continue;
    std::string_view text;
    if (value.get(text) != simdjson::SUCCESS) {
      return util::Errorf("json: value of {} is not a string", key);
    }
    target->assign(text);
  }
  return info;
}

}  // namespace

InfoJSON ReadInfoJSON(const std::string& path) {
  if (path.empty()) return {};
  simdjson::padded_string json;
  if (simdjson::padded_string::load(path).get(json) != simdjson::SUCCESS) return {};
  auto info = decode(json);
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
