// The Range header of the media endpoint, against files of many sizes. The
// input is "<file size>\n<header>" (a first line that is not a size only
// adds nothing to the sizes tried). Nothing crashes; a range that is
// served lies inside the file, is not empty, and starts where it ends or
// before; a suffix ("-N") or open ("N-") range ends at the file's last byte;
// blanks around the header change nothing; an empty file has nothing to
// serve.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "handler/internal/byte_range.h"

namespace {

using framestash::handler::internal::parseRange;
using framestash::handler::internal::RangeRequest;

bool same(const RangeRequest& a, const RangeRequest& b) {
  return a.kind == b.kind && a.range.offset == b.range.offset && a.range.length == b.range.length;
}

void check(std::string_view header, std::uint64_t size) {
  const RangeRequest want = parseRange(header, size);
  FUZZ_CHECK(same(parseRange(" \t" + std::string(header) + "\t ", size), want));
  if (want.kind != RangeRequest::Kind::kPart) return;
  const auto& r = want.range;
  FUZZ_CHECK(size > 0);
  FUZZ_CHECK(r.length >= 1);
  FUZZ_CHECK(r.offset < size);
  FUZZ_CHECK(r.length <= size - r.offset);
  // The last byte, as Content-Range names it.
  const std::uint64_t last = r.offset + r.length - 1;
  FUZZ_CHECK(r.offset <= last && last < size);
  const std::size_t dash = header.find('-');
  const std::string_view before = header.substr(0, dash);
  const std::string_view after = header.substr(dash + 1);
  const bool suffix = before.find_first_of("0123456789") == std::string_view::npos;
  const bool open = after.find_first_of("0123456789") == std::string_view::npos;
  if (suffix || open) FUZZ_CHECK(last == size - 1);
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(range_header) {
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const std::size_t nl = text.find('\n');
  const std::string_view header = nl == std::string_view::npos ? text : text.substr(nl + 1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> sizes = {0, 1, 2, 1000, 1048576, std::uint64_t{1} << 63, kMax - 1, kMax};
  if (nl != std::string_view::npos) {
    std::uint64_t given = 0;
    const std::string_view first = text.substr(0, nl);
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), given);
    if (ec == std::errc() && end == first.data() + first.size()) {
      for (std::uint64_t s : {given, given - 1, given + 1}) sizes.push_back(s);
    }
  }
  for (std::uint64_t s : sizes) check(header, s);
}
