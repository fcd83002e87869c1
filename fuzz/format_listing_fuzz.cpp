// The format listing: yt-dlp's "-J" document turned into rows. Any bytes
// give rows or an error that says what failed.
#include "fuzz_target.h"
#include "service/internal/formats.h"

FRAMESTASH_FUZZ_TARGET(format_listing) {
  const auto listing = framestash::service::internal::parseFormatJSON(framestash::fuzz::AsText(data, size));
  if (!listing.ok()) FUZZ_CHECK(listing.error().Text().starts_with("parse yt-dlp JSON: "));
}
