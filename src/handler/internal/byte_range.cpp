/*
 * Turns the value of a Range header into a RangeRequest for a file of known size. Anything outside
 * the single "bytes=first-last" or "bytes=-suffix" form falls back to kWhole. Only a syntactically
 * valid range that cannot fit the file gives kUnsatisfiable.
 */
#include "handler/internal/byte_range.h"

#include <algorithm>
#include <optional>

namespace framestash::handler::internal {
namespace {

std::optional<std::uint64_t> parseDigits(std::string_view text) {
  // At most 19 digits, so the largest accepted value, 10^19-1, fits in uint64. Signs and blanks
  // are rejected.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  RangeRequest out;
  header = trimBlanks(header);
  if (!header.starts_with("bytes=")) return out;
  const std::string_view spec = trimBlanks(header.substr(6));
  if (spec.empty() || spec.find(',') != std::string_view::npos) return out;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  const std::string_view first = trimBlanks(spec.substr(0, dash));
  const std::string_view last = trimBlanks(spec.substr(dash + 1));
  if (first.empty()) {
    // "-N": the last N bytes.
    const auto n = parseDigits(last);
    if (!n) return out;
    // "-0", or any suffix on an empty file, has no bytes to give.
    if (*n == 0 || size == 0) {
      out.kind = RangeRequest::Kind::kUnsatisfiable;
      return out;
    }
    // With size 1000, "-300" gives {700, 300} and "-5000" is clamped to {0, 1000}.
    const std::uint64_t length = std::min(*n, size);
    out.kind = RangeRequest::Kind::kPart;
    out.range = {size - length, length};
    return out;
  }
  const auto start = parseDigits(first);
  if (!start) return out;
  // An open end means through the last byte. A given end is clamped, so "900-1999" of 1000 bytes
  // gives {900, 100}. A last before the first is bad syntax and gives the whole file.
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    const auto e = parseDigits(last);
    if (!e || *e < *start) return out;
    end = std::min(*e, end);
  }
  // This also covers every start on an empty file.
  if (*start >= size) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  out.kind = RangeRequest::Kind::kPart;
  out.range = {*start, end - *start + 1};
  return out;
}

}  // namespace framestash::handler::internal
