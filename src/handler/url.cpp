/*
 * Implements the ordered key/value list, query escaping and percent-decoding, and the query
 * parser. ParseQuery splits on "&", decodes each side through QueryUnescape and appends pairs to a
 * Values; EncodeSorted goes the other way with QueryEscape.
 */
#include "handler/url.h"

#include <algorithm>
#include <boost/url/decode_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "util/format.h"

namespace framestash::handler {
namespace {

util::Result<std::string> unescape(std::string_view text, bool space_as_plus) {
  // The whole text is validated first, so a bad escape anywhere fails the call before anything is
  // decoded.
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return util::Errorf("invalid URL escape in {}", util::Quote(text));
  boost::urls::encoding_opts opts;
  // This is true for queries, where "+" means a space, and false for paths.
  opts.space_as_plus = space_as_plus;
  std::string out;
  out.reserve(text.size());
  for (char c : boost::urls::decode_view(*checked, opts)) out.push_back(c);
  return out;
}

}  // namespace

std::string_view Values::Get(std::string_view key) const {
  for (const Pair& p : pairs_) {
    // A linear scan in which the first match wins: "a=1&a=2" gives "1".
    if (p.first == key) return p.second;
  }
  // An empty view, which cannot be told apart from a present empty value; Has tells them apart.
  return {};
}

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == key; });
}

std::vector<std::string_view> Values::All(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const Pair& p : pairs_) {
    if (p.first == key) out.push_back(p.second);
  }
  return out;
}

void Values::Erase(std::string_view key) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == key; });
}

std::string Values::EncodeSorted() const {
  // Pointers are sorted so that pairs_ keeps its stored order.
  std::vector<const Pair*> sorted;
  sorted.reserve(pairs_.size());
  for (const Pair& p : pairs_) sorted.push_back(&p);
  // Stable, so the values of one key keep their order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Pair* a, const Pair* b) { return a->first < b->first; });
  std::string out;
  for (const Pair* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  // Hex digits are upper case, so "/" becomes "%2F".
  opts.lower_case = false;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

util::Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, true); }

util::Result<std::string> PathUnescape(std::string_view text) { return unescape(text, false); }

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery parsed;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2" or a trailing "&", are skipped without marking the query
    // malformed.
    if (pair.empty()) continue;
    // A ";" anywhere in the pair drops the whole pair, including any "=" part.
    if (pair.find(';') != std::string_view::npos) {
      parsed.malformed = true;
      continue;
    }
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    // A pair with no "=" gets an empty value: "a" parses as key "a" with "".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      parsed.malformed = true;
      continue;
    }
    parsed.values.Add(std::move(key).value(), std::move(value).value());
  }
  return parsed;
}

}  // namespace framestash::handler
