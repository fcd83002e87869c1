#include "service/internal/info_merge.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace framestash::service::internal {
namespace {

// Checks a document without building it; keeps the parser's message.
class Validator final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    message = ex.what();
    return false;
  }

  std::string message;
};

// Empty when `json` is one valid JSON value; the parser's message otherwise.
std::optional<std::string> invalid(std::string_view json) {
  Validator v;
  try {
    if (nlohmann::json::sax_parse(json.begin(), json.end(), &v)) return std::nullopt;
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  }
  return v.message.empty() ? std::string("invalid JSON") : v.message;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// `i` at an opening quote; the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// `i` at the first character of a value of a valid document; the index after
// its last character.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

// The members of a valid document that is an object, as spans of its text;
// a key given twice keeps its last value. Empty for null; nullopt for any
// other kind of value.
using Members = std::map<std::string, std::string_view>;
std::optional<Members> members(std::string_view s) {
  std::size_t i = skipSpace(s, 0);
  Members out;
  if (s.substr(i, 4) == "null") return out;
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipSpace(s, i + 1);
  if (s[i] == '}') return out;
  while (i < s.size()) {
    const std::size_t key_end = skipString(s, i);
    std::string key;
    try {
      key = nlohmann::json::parse(s.substr(i, key_end - i)).get<std::string>();
    } catch (const std::exception&) {
      return std::nullopt;  // unreachable for a valid document
    }
    i = skipSpace(s, key_end) + 1;  // past ':'
    i = skipSpace(s, i);
    const std::size_t value_end = skipValue(s, i);
    out[std::move(key)] = s.substr(i, value_end - i);
    i = skipSpace(s, value_end);
    if (i >= s.size() || s[i] == '}') break;
    i = skipSpace(s, i + 1);  // past ','
  }
  return out;
}

bool isNull(std::string_view json) { return json.substr(skipSpace(json, 0), 4) == "null"; }

}  // namespace

std::string compactJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (json[i] == '"') {
      const std::size_t end = skipString(json, i);
      out.append(json.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(json[i])) out.push_back(json[i]);
      ++i;
    }
  }
  return out;
}

bool isEmptyJSONArray(std::string_view json) {
  if (invalid(json)) return false;
  const std::size_t i = skipSpace(json, 0);
  if (isNull(json)) return true;
  return json[i] == '[' && json[skipSpace(json, i + 1)] == ']';
}

util::Result<std::string> mergeInfoJSON(std::string_view existing, std::string_view refreshed) {
  if (auto why = invalid(refreshed)) return util::Error("json: " + *why);
  std::optional<Members> fresh = members(refreshed);
  if (!fresh) return util::Error("json: cannot unmarshal a value that is not an object");
  if (isNull(refreshed) || invalid(existing)) return std::string(refreshed);
  std::optional<Members> merged = members(existing);
  if (!merged) return std::string(refreshed);

  // Comments and the replay heatmap come from extraction options that a
  // refresh may run without; an absent or empty list then means "not
  // fetched", not "none", and the stored ones stay.
  std::map<std::string, std::string_view> kept;
  for (const char* key : {"comments", "heatmap"}) {
    auto old_value = merged->find(key);
    if (old_value == merged->end()) continue;
    auto new_value = fresh->find(key);
    if (new_value == fresh->end() || isEmptyJSONArray(new_value->second)) kept[key] = old_value->second;
  }
  for (auto& [key, value] : *fresh) (*merged)[key] = value;
  for (auto& [key, value] : kept) (*merged)[key] = value;

  std::string out = "{";
  for (const auto& [key, value] : *merged) {
    if (out.size() > 1) out.push_back(',');
    out += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.push_back(':');
    out += compactJSON(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace framestash::service::internal
