// The Range header of the media endpoint: which bytes of a file a request
// asks for. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace framestash::handler::internal {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  ByteRange range;  // for kPart: non-empty and inside the file
};

// One "bytes=" range is answered with 206. A header the server may ignore
// (another unit, bad syntax, several ranges, which players never send) gets
// the whole file. A single range that starts at or past the end is 416.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

}  // namespace framestash::handler::internal
