// Importing what yt-dlp left in a job's working directory into the library:
// one new item directory per "item-" directory, the marker written last.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "service/download_service.h"
#include "service/info_json.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;
using models::Download;
using util::Error;
using util::Status;

bool isSubtitleName(const std::string& name) {
  const std::string ext = util::ToLower(FileExtension(name));
  return ext == ".vtt" || ext == ".srt" || ext == ".ass" || ext == ".ssa";
}

// The files directly in `dir` (no directories), sorted by name.
util::Result<std::vector<std::string>> fileNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error("open " + dir + ": " + ec.message());
  for (const auto& entry : it) {
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The directory name for a new item: the title, else the stem of the
// largest media file.
std::string deriveItemName(const std::string& item_dir, const std::vector<std::string>& media, const InfoJSON& info) {
  if (!info.Title.empty()) return internal::sanitizeDirName(info.Title);
  const std::string* chosen = nullptr;
  std::uintmax_t largest = 0;
  for (const std::string& name : media) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(item_dir) / name, ec);
    if (ec) continue;
    if (chosen == nullptr || size > largest) {
      chosen = &name;
      largest = size;
    }
  }
  if (chosen == nullptr) chosen = &media.front();
  return internal::sanitizeDirName(LibraryService::mediaFileStem(*chosen));
}

}  // namespace

util::Result<internal::MimeSniffer*> DownloadService::sniffer() {
  std::call_once(sniffer_once_, [this] {
    auto made = internal::MimeSniffer::New();
    if (made.ok()) {
      sniffer_ = std::move(made).value();
    } else {
      sniffer_err_ = made.error();
    }
  });
  if (sniffer_err_) return *sniffer_err_;
  return sniffer_.get();
}

util::Result<std::string> DownloadService::resolveBaseLibraryDir(const Download& download) {
  const std::string wanted = download.OutputDir.value_or("");
  auto dir = library_->ResolveWithinLibrary(wanted);
  if (!dir.ok() && !wanted.empty()) return Error::Wrap("invalid output directory", dir.error());
  return dir;
}

util::Result<DownloadService::ImportCount> DownloadService::importDownloadedItems(const util::Context& ctx,
                                                                                  const Download& download,
                                                                                  const std::string& tempDir,
                                                                                  std::string_view refreshMode,
                                                                                  const std::string& ytdlpFlags) {
  std::error_code ec;
  fs::directory_iterator it(tempDir, ec);
  if (ec) return Error("open " + tempDir + ": " + ec.message());
  std::vector<std::string> item_dirs;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code type_ec;
    if (name.rfind("item-", 0) == 0 && entry.is_directory(type_ec)) item_dirs.push_back(entry.path().string());
  }
  std::sort(item_dirs.begin(), item_dirs.end());

  auto base = resolveBaseLibraryDir(download);
  if (!base.ok()) return base.error();
  if (Status s = util::MkdirAll(*base, 0755); !s.ok()) return s.error();

  ImportCount count;
  for (const std::string& dir : item_dirs) {
    if (auto err = ctx.Err()) return *err;
    Status s = importItemDir(ctx, download.URL, dir, *base, refreshMode, ytdlpFlags);
    if (!s.ok()) {
      if (auto err = ctx.Err()) return *err;
      log::Warn("import item failed", {{"dir", dir}, {"err", s.error()}});
      ++count.failed;
      if (!count.firstFailure) count.firstFailure = s.error();
      continue;
    }
    ++count.imported;
  }
  return count;
}

Status DownloadService::importItemDir(const util::Context& ctx, const std::string& sourceURL,
                                      const std::string& itemTempDir, const std::string& baseDir,
                                      std::string_view refreshMode, const std::string& ytdlpFlags) {
  auto names = fileNames(itemTempDir);
  if (!names.ok()) return names.error();
  auto sniff = sniffer();
  if (!sniff.ok()) return sniff.error();

  std::string info_name;
  std::vector<std::string> subtitles;
  std::vector<std::string> media;
  for (const std::string& name : *names) {
    if (IsInfoJSONName(name)) {
      info_name = name;  // the last one in name order wins
    } else if (isSubtitleName(name)) {
      subtitles.push_back(name);
    } else if ((*sniff)->IsMedia(itemTempDir + "/" + name)) {
      media.push_back(name);
    }
  }
  if (media.empty()) return util::Errorf("no media files found in {}", itemTempDir);

  const InfoJSON info = info_name.empty() ? InfoJSON{} : ReadInfoJSON(itemTempDir + "/" + info_name);
  const std::string name = deriveItemName(itemTempDir, media, info);
  if (auto err = ctx.Err()) return *err;

  // The old item of an overwrite refresh goes only once the new one is
  // complete: a failed re-download must not cost the user the copy they had.
  std::optional<std::string> replaced;
  if (refreshMode == "overwrite" && !info.ID.empty()) replaced = library_->FindByVideoID(baseDir, info.ID);

  auto dest = internal::uniqueDir(ctx, baseDir, name);
  if (!dest.ok()) return dest.error();

  if (!info_name.empty()) {
    if (Status s = internal::moveFile(itemTempDir + "/" + info_name, *dest + "/info.json"); !s.ok()) return s;
  }
  models::ItemMetadata metadata;
  metadata.Name = name;
  metadata.SourceURL = sourceURL;
  metadata.VideoID = info.ID;
  metadata.YtdlpFlags = ytdlpFlags;
  for (const std::string& file : media) {
    const std::string target = *dest + "/" + file;
    if (Status s = internal::moveFile(itemTempDir + "/" + file, target); !s.ok()) return s;
    if (auto seconds = internal::probeDuration(ctx, library_->ffprobePath(), target)) {
      metadata.FileDurations[file] = *seconds;
    }
  }
  if (!subtitles.empty()) {
    const std::string subs_dir = *dest + "/subtitles";
    if (::mkdir(subs_dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir " + subs_dir, errno);
    }
    for (const std::string& file : subtitles) {
      if (Status s = internal::moveFile(itemTempDir + "/" + file, subs_dir + "/" + file); !s.ok()) return s;
    }
  }
  if (Status s = LibraryService::writeMetadata(*dest, metadata); !s.ok()) return s;

  if (replaced && *replaced != *dest) {
    library_->evictCachedDir(*replaced);
    std::error_code ec;
    fs::remove_all(*replaced, ec);  // a failure leaves both; the new one is complete
    // The new item takes the old directory's name when that was its own,
    // and only while it is free: a concurrent import of the same title may
    // have just created its own, still empty, directory there, which a
    // plain rename would replace (mixing that import's files into this
    // item). When taken, the new item keeps the name it was given.
    if (!ec && fs::path(*replaced).parent_path() == fs::path(*dest).parent_path() &&
        fs::path(*replaced).filename() == name) {
      (void)internal::renameNoReplace(*dest, *replaced);
    }
  }
  return util::Ok();
}

}  // namespace framestash::service
