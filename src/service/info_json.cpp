#include "service/info_json.h"

#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace framestash::service {
namespace {

std::string* fieldFor(InfoJSON& info, std::string_view key) {
  if (key == "id") return &info.ID;
  if (key == "_type") return &info.Type;
  if (key == "title") return &info.Title;
  if (key == "description") return &info.Description;
  if (key == "webpage_url") return &info.WebpageURL;
  return nullptr;
}

util::Error notAString(std::string_view key) { return util::Errorf("json: value of {} is not a string", key); }

// The slower, unbounded reader for the valid documents simdjson refuses:
// integers beyond 64 bits and nesting deeper than it allows.
util::Result<InfoJSON> decodeUnbounded(std::string_view json, simdjson::error_code original) {
  const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return util::Error(simdjson::error_message(original));
  if (!doc.is_object()) return util::Error("info.json is not a JSON object");
  InfoJSON info;
  for (const auto& [key, value] : doc.items()) {
    std::string* target = fieldFor(info, key);
    if (target == nullptr || value.is_null()) continue;
    if (!value.is_string()) return notAString(key);
    *target = value.get<std::string>();
  }
  return info;
}

util::Result<InfoJSON> decode(const simdjson::padded_string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto code = parser.parse(json).get(doc); code != simdjson::SUCCESS) {
    if (code == simdjson::NUMBER_ERROR || code == simdjson::DEPTH_ERROR) {
      return decodeUnbounded(std::string_view(json.data(), json.size()), code);
    }
    return util::Error(simdjson::error_message(code));
  }
  simdjson::dom::object object;
  if (doc.get(object) != simdjson::SUCCESS) return util::Error("info.json is not a JSON object");
  InfoJSON info;
  // In document order, so that a repeated key ends with its last value.
  for (const auto field : object) {
    std::string* target = fieldFor(info, field.key);
    if (target == nullptr || field.value.is_null()) continue;
    std::string_view text;
    if (field.value.get(text) != simdjson::SUCCESS) return notAString(field.key);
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
