// Listing the formats a URL offers, for the download form.

#include "service/internal/formats.h"

#include <simdjson.h>

#include <cmath>

#include "service/download_service.h"
#include "tools/ytdlp_contract.h"
#include "util/format.h"
#include "util/process.h"

namespace framestash::service {
namespace internal {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

util::Error wrongType(std::string_view key, std::string_view want) {
  return util::Errorf("json: value of {} is not {}", key, want);
}

// Reads an optional text field; null and absent are alike.
util::Status text(const object& o, std::string_view key, std::string* out) {
  element v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return util::Ok();
  std::string_view s;
  if (v.get(s) != simdjson::SUCCESS) return wrongType(key, "a string");
  out->assign(s);
  return util::Ok();
}

// Reads an optional whole number; a fraction is a wrong type.
util::Status integer(const object& o, std::string_view key, std::optional<std::int64_t>* out) {
  // Native JSON integers are taken directly. Otherwise a double with no fraction is accepted:
  // 1080.0 gives 1080, while 29.97 fails. The 9.2e18 bound keeps the cast within int64.
  element v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return util::Ok();
  std::int64_t i = 0;
  if (v.get(i) == simdjson::SUCCESS) {
    *out = i;
    return util::Ok();
  }
  double d = 0;
  if (v.get(d) == simdjson::SUCCESS && std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    *out = static_cast<std::int64_t>(d);
    return util::Ok();
  }
  return wrongType(key, "an integer");
}

// simdjson's double conversion also accepts integer values, so 30 reads as 30.0.
util::Status number(const object& o, std::string_view key, std::optional<double>* out) {
  element v;
  if (o.at_key(key).get(v) != simdjson::SUCCESS || v.is_null()) return util::Ok();
  double d = 0;
  if (v.get(d) != simdjson::SUCCESS) return wrongType(key, "a number");
  *out = d;
  return util::Ok();
}

// All fields are read before any error is returned. Display strings are set only when their value
// is meaningful, and stay empty otherwise.
util::Result<models::FormatInfo> toFormatInfo(const element& e) {
  object o;
  if (e.get(o) != simdjson::SUCCESS) return util::Error("json: format is not an object");
  models::FormatInfo f;
  std::string resolution, vcodec, acodec;
  std::optional<std::int64_t> width, height, channels, size, approx;
  std::optional<double> fps;
  util::ErrorList errors;
  errors.Add(text(o, "format_id", &f.ID));
  errors.Add(text(o, "ext", &f.Ext));
  errors.Add(text(o, "resolution", &resolution));
  errors.Add(integer(o, "width", &width));
  errors.Add(integer(o, "height", &height));
  errors.Add(number(o, "fps", &fps));
  errors.Add(text(o, "vcodec", &vcodec));
  errors.Add(text(o, "acodec", &acodec));
  errors.Add(integer(o, "audio_channels", &channels));
  errors.Add(integer(o, "filesize", &size));
  errors.Add(integer(o, "filesize_approx", &approx));
  errors.Add(text(o, "format_note", &f.Note));
  if (util::Status s = std::move(errors).ToStatus(); !s.ok()) return s.error();

  // The "resolution" text is preferred. Otherwise 1920 and 1080 give "1920x1080", and a missing or
  // non-positive dimension gives none.
  if (!resolution.empty()) {
    f.Resolution = resolution;
  } else if (width && height && *width > 0 && *height > 0) {
    f.Resolution = fmt::format("{}x{}", *width, *height);
  }
  // fmt prints the shortest round-trip form: 30.0 gives "30" and 29.97 gives "29.97".
  if (fps && std::isfinite(*fps) && *fps > 0) f.FPS = fmt::format("{}", *fps);
  if (channels && *channels > 0) f.Channels = std::to_string(*channels);
  // An exact size wins over the approximate one, which is marked with "~".
  if (size && *size > 0) {
    f.FileSize = util::FormatBytes(*size);
  } else if (approx && *approx > 0) {
    f.FileSize = "~" + util::FormatBytes(*approx);
  }
  // "none" marks an absent stream. The video codec is preferred over the audio codec.
  if (!vcodec.empty() && vcodec != "none") {
    f.Codec = vcodec;
  } else if (!acodec.empty() && acodec != "none") {
    f.Codec = acodec;
  }
  return f;
}

// An absent or null "formats" adds nothing. The first malformed format fails the whole listing.
util::Status formatsOf(const object& o, std::vector<models::FormatInfo>* out) {
  element list;
  if (o.at_key("formats").get(list) != simdjson::SUCCESS || list.is_null()) return util::Ok();
  simdjson::dom::array array;
  if (list.get(array) != simdjson::SUCCESS) return wrongType("formats", "an array");
  for (element e : array) {
    auto f = toFormatInfo(e);
    if (!f.ok()) return f.error();
    out->push_back(std::move(*f));
  }
  return util::Ok();
}

util::Result<DownloadService::FormatListing> decodeFormats(std::string_view json) {
  // The elements borrow the parser's buffers, so every string is copied out before the function
  // returns.
  simdjson::dom::parser parser;
  element doc;
  if (auto code = parser.parse(json.data(), json.size()).get(doc); code != simdjson::SUCCESS) {
    return util::Error(simdjson::error_message(code));
  }
  object top;
  if (doc.get(top) != simdjson::SUCCESS) return util::Error("json: document is not an object");
  DownloadService::FormatListing listing;
  if (util::Status s = formatsOf(top, &listing.formats); !s.ok()) return s.error();

  element entries_el;
  simdjson::dom::array entries;
  // An absent or null "entries" means no entries. Any other non-array value fails on the next
  // line.
  const bool has_entries = top.at_key("entries").get(entries_el) == simdjson::SUCCESS && !entries_el.is_null();
  if (has_entries && entries_el.get(entries) != simdjson::SUCCESS) return wrongType("entries", "an array");
  // Every entry is decoded, as a strict reader of the whole document would.
  std::vector<std::pair<std::string, std::vector<models::FormatInfo>>> decoded;
  if (has_entries) {
    for (element e : entries) {
      object entry;
      if (e.get(entry) != simdjson::SUCCESS) return util::Error("json: entry is not an object");
      std::pair<std::string, std::vector<models::FormatInfo>> one;
      if (util::Status s = text(entry, "title", &one.first); !s.ok()) return s.error();
      if (util::Status s = formatsOf(entry, &one.second); !s.ok()) return s.error();
      decoded.push_back(std::move(one));
    }
  }
  // The first entry's formats are used only when the top level lists none. The entry is named,
  // with a placeholder when it has no title.
  if (listing.formats.empty() && !decoded.empty()) {
    listing.formats = std::move(decoded.front().second);
    listing.playlistEntry = decoded.front().first.empty() ? "the first entry" : decoded.front().first;
  }
  return listing;
}

}  // namespace

util::Result<DownloadService::FormatListing> parseFormatJSON(std::string_view json) {
  auto listing = decodeFormats(json);
  if (!listing.ok()) return util::Error::Wrap("parse yt-dlp JSON", listing.error());
  return listing;
}

}  // namespace internal

util::Result<DownloadService::FormatListing> DownloadService::ListFormats(const util::Context& ctx,
                                                                          const std::string& url) {
  // The cookie file object is held until the function returns, which outlasts the command run.
  // When it is null, no cookie path is passed.
  std::unique_ptr<CookieFile> cookies = makeCookieFile();
  const std::optional<std::string> cookie_path = cookies ? std::optional<std::string>(cookies->path) : std::nullopt;
  util::CommandOutput out =
      util::KillableCommand(ctx, cfg_.YTDLPPath, tools::ytdlp::FormatListingArgs(cookie_path, url)).SeparateOutput();
  if (!out.status.ok()) return util::Error::Embed("yt-dlp -J failed: ", out.status.error(), "\n" + out.err);
  return internal::parseFormatJSON(out.out);
}

}  // namespace framestash::service
