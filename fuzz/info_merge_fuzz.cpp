// Merging a refreshed info.json into the stored one, as spans of text. The
// input is the stored document, a NUL byte, and the refreshed one (without
// a NUL each text is merged with itself and with "{}" both ways). Checked
// against a full JSON decoder: the merge fails exactly when the refreshed
// text is not a JSON object or null; it returns the refreshed text as it
// is when that is null or the stored one is not an object (or null);
// otherwise the result is one compact object, keys in byte order, holding
// every key of both with the refreshed value winning, except that
// "comments" and "heatmap" keep their stored value when the refresh lacks
// them or holds null or an empty array. Merging the refresh in again
// changes nothing. isEmptyJSONArray and compactJSON agree with the decoder
// on the input itself.
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_target.h"
#include "service/internal/info_merge.h"

namespace {

using nlohmann::json;
using namespace framestash::service::internal;

json decode(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

bool emptyList(const json& v) { return v.is_null() || (v.is_array() && v.empty()); }

// No white space outside strings.
bool isCompact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

void checkMerge(std::string_view existing, std::string_view refreshed) {
  const auto merged = mergeInfoJSON(existing, refreshed);
  const json fresh = decode(refreshed);
  const bool fresh_ok = !fresh.is_discarded() && (fresh.is_object() || fresh.is_null());
  FUZZ_CHECK(merged.ok() == fresh_ok);
  if (!merged.ok()) {
    FUZZ_CHECK(merged.error().Text().starts_with("json: "));
    return;
  }
  if (!fresh_ok) return;
  const json stored = decode(existing);
  if (fresh.is_null() || stored.is_discarded() || !(stored.is_object() || stored.is_null())) {
    FUZZ_CHECK(*merged == refreshed);
    return;
  }
  FUZZ_CHECK(isCompact(*merged));
  const auto ordered = nlohmann::ordered_json::parse(merged->begin(), merged->end(), nullptr, false);
  FUZZ_CHECK(!ordered.is_discarded() && ordered.is_object());
  if (ordered.is_discarded() || !ordered.is_object()) return;
  std::string previous;
  bool first = true;
  for (const auto& [key, value] : ordered.items()) {
    if (!first) FUZZ_CHECK(previous < key);
    previous = key;
    first = false;
  }

  const json out = decode(*merged);
  json want = stored.is_null() ? json::object() : stored;
  for (const auto& [key, value] : fresh.items()) {
    const bool keeps = (key == "comments" || key == "heatmap") && want.contains(key) && emptyList(value);
    if (!keeps) want[key] = value;
  }
  FUZZ_CHECK(out == want);

  const auto again = mergeInfoJSON(*merged, refreshed);
  FUZZ_CHECK(again.ok() && *again == *merged);
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(info_merge) {
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const json whole = decode(text);
  FUZZ_CHECK(isEmptyJSONArray(text) == (!whole.is_discarded() && emptyList(whole)));
  if (!whole.is_discarded()) FUZZ_CHECK(decode(compactJSON(text)) == whole);

  const std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) {
    checkMerge(text, text);
    checkMerge("{}", text);
    checkMerge(text, "{}");
    return;
  }
  checkMerge(text.substr(0, nul), text.substr(nul + 1));
}
