// WebVTT subtitle tracks: listed from the item's "subtitles" directory, or
// extracted there from the embedded text subtitle streams on first request.

#include "service/subtitles.h"

#include "service/library_service.h"

namespace framestash::service {

bool isSafeSubtitleLanguage(std::string_view) { return false; }

std::vector<subtitleStream> selectSubtitleStreams(const std::vector<ffprobeStream>&) { return {}; }

std::string LibraryService::SubtitleDir(std::string_view) const { return {}; }

util::Result<std::string> LibraryService::GetSubtitlePath(std::string_view, std::string_view) const {
  return util::Error("not yet");
}

util::Result<std::vector<models::SubtitleTrack>> LibraryService::GetSubtitles(const util::Context&,
                                                                              std::string_view) {
  return std::vector<models::SubtitleTrack>{};
}

util::Result<std::vector<subtitleStream>> LibraryService::extractSubtitleInfo(const util::Context&,
                                                                              const std::string&) const {
  return std::vector<subtitleStream>{};
}

util::Status LibraryService::extractSubtitleToVTT(const util::Context&, const std::string&, const std::string&,
                                                  int) const {
  return util::Error("not yet");
}

}  // namespace framestash::service
