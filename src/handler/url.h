// Percent-encoding and query strings, as pages and cookies use them.
//
// Pure functions over texts; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace framestash::handler {

// An ordered list of decoded key/value pairs: a query string or a form body.
// A key may repeat; Get answers the first value.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  void Add(std::string key, std::string value) { pairs_.emplace_back(std::move(key), std::move(value)); }
  // The first value of `key`, or "" when there is none.
  std::string_view Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string_view> All(std::string_view key) const;
  // Removes every pair of `key`.
  void Erase(std::string_view key);
  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

  // "a=1&b=2&b=3": keys in sorted order, each key's values in their own
  // order, every key and value escaped with QueryEscape.
  std::string EncodeSorted() const;

 private:
  std::vector<Pair> pairs_;
};

// Escapes a text for one component of a query: letters, digits and "-_.~"
// stay, a space becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view text);

// The reverse of QueryEscape: "+" is a space, %XX a byte. Fails on a "%" not
// followed by two hexadecimal digits.
util::Result<std::string> QueryUnescape(std::string_view text);

// Decodes %XX in a path segment; "+" stays a "+". Fails on a malformed
// escape.
util::Result<std::string> PathUnescape(std::string_view text);

// Parses "a=1&b=x+y" into pairs; a pair without "=" has an empty value.
// Pairs that are malformed (a bad escape, or a ";" which some servers take as
// a separator) are dropped and make the result's `malformed` true; the rest
// are kept, so one bad pair does not hide the others.
struct ParsedQuery {
  Values values;
  bool malformed = false;
};
ParsedQuery ParseQuery(std::string_view query);

}  // namespace framestash::handler
