// What the system says to yt-dlp, in one place. Every caller builds its
// command line from these pieces so that all runs use the same words.
//
// Relied on: with "--newline", progress arrives as one line per update;
// standard output and error may be merged into one line stream; exit status 0
// means every entry succeeded; each entry goes into its own "item-" directory
// under the "-P" directory with its media, "*.info.json" and subtitle files;
// "--download-archive" files are extended by yt-dlp; "--cookies" files may be
// rewritten by it. Pure data, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace framestash::tools::ytdlp {

// Marks the end of options: whatever follows is a URL, even "-x".
inline constexpr const char* kEndOfOptions = "--";

// Each entry in its own directory, numbered in download order.
inline constexpr const char* kOutputTemplate = "item-%(autonumber)05d/%(title)s.%(ext)s";

inline constexpr const char* kCookies = "--cookies";
inline constexpr const char* kWriteInfoJSON = "--write-info-json";
inline constexpr const char* kDownloadArchive = "--download-archive";
inline constexpr const char* kSkipDownload = "--skip-download";
inline constexpr const char* kPaths = "-P";
inline constexpr const char* kOutput = "-o";
// URLs read from a file, one a line.
inline constexpr const char* kBatchFile = "--batch-file";
inline constexpr const char* kSelfUpdate = "-U";
inline constexpr const char* kVersion = "--version";

// The options every download run starts with.
inline std::vector<std::string> LeadingDownloadArgs() {
  return {"--newline", "--no-write-playlist-metafiles", "--socket-timeout", "30"};
}

// Appends "--cookies <file>" when a cookie file is given.
inline void AppendCookies(std::vector<std::string>& args, const std::optional<std::string>& cookie_file) {
  if (cookie_file) {
    args.push_back(kCookies);
    args.push_back(*cookie_file);
  }
}

// Appends "-P <dir> -o <template> -- <url>": always last, so that no URL can
// be taken for an option.
inline void AppendOutputAndURL(std::vector<std::string>& args, const std::string& working_dir, const std::string& url) {
  args.insert(args.end(), {kPaths, working_dir, kOutput, kOutputTemplate, kEndOfOptions, url});
}

// The metadata of a URL (its first playlist item only) as one JSON document.
inline std::vector<std::string> FormatListingArgs(const std::optional<std::string>& cookie_file,
                                                  const std::string& url) {
  std::vector<std::string> args = {"-J", "--no-warnings", "-I", "1"};
  AppendCookies(args, cookie_file);
  args.insert(args.end(), {kEndOfOptions, url});
  return args;
}

// One entry id per line ("NA" for an entry without one).
inline std::vector<std::string> EnumerationArgs(const std::optional<std::string>& cookie_file, const std::string& url) {
  std::vector<std::string> args = {"--flat-playlist", "--no-warnings", "--print", "%(id)s"};
  AppendCookies(args, cookie_file);
  args.insert(args.end(), {kEndOfOptions, url});
  return args;
}

}  // namespace framestash::tools::ytdlp
