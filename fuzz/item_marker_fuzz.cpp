// The item marker. Decoding any bytes must be safe; a marker that was read
// must be written back as it was; and a record made from the input must
// read back as written, except that file names which are not UTF-8 are left
// out of the durations (text fields that are not UTF-8 read back as some
// UTF-8 text).
#include <array>
#include <string>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "service/item_marker.h"

FRAMESTASH_FUZZ_TARGET(item_marker) {
  using namespace framestash;
  using models::ItemMetadata;
  const std::string_view text = fuzz::AsText(data, size);

  const service::DecodedMarker decoded = service::DecodeItemMarker(text);
  if (!decoded.error) {
    const service::DecodedMarker again = service::DecodeItemMarker(service::EncodeItemMarker(decoded.metadata));
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.metadata == decoded.metadata);
  }

  // The input as a record: five text fields, then file names, separated by
  // the record separator byte.
  constexpr std::array<std::string ItemMetadata::*, 5> kFields = {&ItemMetadata::Name, &ItemMetadata::SourceURL,
                                                                  &ItemMetadata::Description, &ItemMetadata::VideoID,
                                                                  &ItemMetadata::YtdlpFlags};
  const auto parts = fuzz::Split(text, '\x1e');
  ItemMetadata md;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i < kFields.size()) {
      (md.*kFields[i]).assign(parts[i]);
    } else {
      md.FileDurations[std::string(parts[i])] = static_cast<std::int64_t>(parts[i].size()) - 3;
    }
  }
  const service::DecodedMarker back = service::DecodeItemMarker(service::EncodeItemMarker(md));
  FUZZ_CHECK(!back.error);
  for (const auto field : kFields) {
    if (fuzz::IsUTF8(md.*field)) {
      FUZZ_CHECK(back.metadata.*field == md.*field);
    } else {
      FUZZ_CHECK(fuzz::IsUTF8(back.metadata.*field));
    }
  }
  std::size_t faithful = 0;
  for (const auto& [name, seconds] : md.FileDurations) {
    const auto it = back.metadata.FileDurations.find(name);
    if (fuzz::IsUTF8(name)) {
      ++faithful;
      FUZZ_CHECK(it != back.metadata.FileDurations.end() && it->second == seconds);
    } else {
      FUZZ_CHECK(it == back.metadata.FileDurations.end());
    }
  }
  FUZZ_CHECK(back.metadata.FileDurations.size() == faithful);
}
