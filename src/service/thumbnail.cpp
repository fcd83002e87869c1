// Thumbnails made on demand with ffmpeg.

#include "service/library_service.h"

namespace framestash::service {

int imageAttachmentScore(std::string_view) { return 20; }

std::optional<std::string> LibraryService::ThumbnailForFile(const util::Context&, std::string_view,
                                                            std::string_view) {
  return std::nullopt;
}

std::optional<std::string> LibraryService::ensureThumbnailForFile(const util::Context&, const models::MediaFile&) {
  return std::nullopt;
}

std::optional<std::string> LibraryService::findExistingThumbnail(const std::string&) const { return std::nullopt; }

int LibraryService::findImageAttachment(const util::Context&, const std::string&) const { return -1; }

util::Result<std::string> LibraryService::extractThumbnail(const util::Context&, const models::MediaFile&) const {
  return util::Error("not yet");
}

util::Result<util::TempFile> LibraryService::dumpAttachment(const util::Context&, const std::string&, int) const {
  return util::Error("not yet");
}

util::Result<std::string> LibraryService::tryWriteThumbnail(const util::Context&, const std::string&,
                                                            std::vector<std::string>) const {
  return util::Error("not yet");
}

internal::KeyedLocks::Held LibraryService::lockThumbFile(const std::string& mediaPath) {
  return thumbLocks_.Lock(mediaPath);
}

}  // namespace framestash::service
