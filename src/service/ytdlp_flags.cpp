/*
 * Turns a preset and free-text custom flags into a yt-dlp argument list, and vets those custom
 * flags before a job may use them. checkReservedFlags refuses control characters and text that
 * splitShellWords cannot parse. It also refuses any word that names or abbreviates a flag from
 * kReservedFlags (or, for subscription jobs, kModeManagedFlags), or that carries a refused short
 * option in a cluster. BuildArgs emits format, audio, subtitle, metadata and extractor arguments
 * from the preset, then appends the preset's and the job's custom flags through splitCustomFlags,
 * which uses the same shell splitter. EffectiveFlags renders that argument list as one line.
 */
#include "service/ytdlp_flags.h"

#include <utf8proc.h>

#include <array>
#include <optional>

#include "util/format.h"

namespace framestash::service {
namespace {

using Flag = ManagedFlag;

// A flag and its aliases share one reason string, so every spelling reports the same text in
// checkReservedFlags's error message.
constexpr std::string_view kOutputTemplate = "the output template";
constexpr std::string_view kDownloadPath = "the download path";
constexpr std::string_view kCookies = "cookies (set these in Settings instead)";
constexpr std::string_view kPlaylistMeta = "playlist metadata files (FrameStash imports per-item metadata only)";
constexpr std::string_view kExternalCommands = "running external commands (not permitted)";
constexpr std::string_view kPostprocessorArgs = "post-processor arguments (not permitted)";
constexpr std::string_view kDownloader = "selecting an external downloader (not permitted)";
constexpr std::string_view kDownloaderArgs = "external downloader arguments (not permitted)";
constexpr std::string_view kBatchFile = "reading URLs from a file (not permitted)";
constexpr std::string_view kConfigFiles = "loading configuration files (not permitted)";

// Flags refused for every job. The first block is the published table; the
// rest close ways around it: options that run commands, define aliases, or
// load code, options or files from the server.
constexpr std::array kReservedFlags = {
    Flag{"-o", kOutputTemplate},
    Flag{"--output", kOutputTemplate},
    Flag{"-P", kDownloadPath},
    Flag{"--paths", kDownloadPath},
    Flag{"--cookies", kCookies},
    Flag{"--no-cookies", kCookies},
    Flag{"--newline", "progress output formatting (FrameStash sets this to stream logs)"},
    Flag{"--write-playlist-metafiles", kPlaylistMeta},
    Flag{"--no-write-playlist-metafiles", kPlaylistMeta},
    Flag{"--exec", kExternalCommands},
    Flag{"--exec-before-download", kExternalCommands},
    Flag{"--postprocessor-args", kPostprocessorArgs},
    Flag{"--ppa", kPostprocessorArgs},
    Flag{"--downloader", kDownloader},
    Flag{"--external-downloader", kDownloader},
    Flag{"--downloader-args", kDownloaderArgs},
    Flag{"--external-downloader-args", kDownloaderArgs},

    Flag{"--", "the end of options (FrameStash puts the URL after it)"},
    Flag{"--netrc-cmd", kExternalCommands},
    Flag{"--alias", "defining option aliases (not permitted)"},
    Flag{"--config-locations", kConfigFiles},
    Flag{"--config-location", kConfigFiles},
    Flag{"--print-to-file", "writing files outside the download (not permitted)"},
    Flag{"--plugin-dirs", "loading plugins (not permitted)"},
    Flag{"--use-postprocessor", "running post-processor plugins (not permitted)"},
    Flag{"--ffmpeg-location", "selecting the ffmpeg program (not permitted)"},
    Flag{"-a", kBatchFile},
    Flag{"--batch-file", kBatchFile},
    Flag{"--load-info-json", "loading info-json files (not permitted)"},
    Flag{"--enable-file-urls", "reading local files (not permitted)"},
};

// These reasons are used only for jobs of subscription origin.
constexpr std::string_view kInfoJSON = "info-json writing (needed to track item identity)";
constexpr std::string_view kArchive = "the download archive (managed by Skip mode)";
constexpr std::string_view kSkipDownload = "media downloading (managed by Metadata mode)";

// Flags that a subscription's refresh mode sets itself.
constexpr std::array kModeManagedFlags = {
    Flag{"--write-info-json", kInfoJSON},   Flag{"--no-write-info-json", kInfoJSON},
    Flag{"--download-archive", kArchive},   Flag{"--no-download-archive", kArchive},
    Flag{"--skip-download", kSkipDownload}, Flag{"--no-skip-download", kSkipDownload},
};

// Real yt-dlp options that are prefixes of refused ones; yt-dlp takes an
// exact match over an abbreviation, so these mean themselves.
constexpr std::array kExactOptions = {std::string_view("--print"), std::string_view("--netrc")};

// Shortest abbreviation (after the dashes) that the prefix rule considers.
constexpr std::size_t kMinAbbreviation = 3;

// Short options of yt-dlp that take a value: in a cluster, whatever follows
// one of them is its value, not further options.
constexpr std::string_view kShortWithValue = "IrRNoPOfSup2at";
// Short options that a cluster or a glued value may not contain.
constexpr std::string_view kShortRefused = "oPa";

// isBlank is the shell splitter's separator set; isFieldSpace adds vertical tab and form feed for
// the fallback split.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of ASCII white space with no quoting: "a  'b c'" gives "a", "'b" and "c'".
std::vector<std::string> splitFields(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isFieldSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isFieldSpace(text[i])) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// White space as Unicode defines it (the ASCII blanks, NEL, NBSP and the
// separator categories).
bool isUnicodeSpace(utf8proc_int32_t cp) {
  // NEL (U+0085) and NBSP (U+00A0) are listed by hand; other spaces come from the Zs, Zl and Zp
  // categories.
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ' || cp == 0x85 || cp == 0xA0) {
    return true;
  }
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text) {
  // `first` stays at text.size() until a non-space is seen and `last` marks the end of the latest
  // one, so NBSP, "ab c", space trims to "ab c".
  std::size_t first = text.size();
  std::size_t last = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                          static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      n = 1;  // an invalid byte is not white space
      cp = -1;
    }
    if (cp < 0 || !isUnicodeSpace(cp)) {
      if (first == text.size()) first = i;
      last = i + static_cast<std::size_t>(n);
    }
    i += static_cast<std::size_t>(n);
  }
  // Text of nothing but white space gives an empty view.
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

// Empty or nothing but white space, by the same Unicode rule as trimSpace.
bool allSpace(std::string_view text) { return trimSpace(text).empty(); }

// Exact, case-sensitive match; reserved flags apply to every origin, mode-managed flags only to
// subscriptions.
std::optional<std::string_view> lookup(std::string_view name, JobOrigin origin) {
  for (const Flag& f : kReservedFlags) {
    if (f.name == name) return f.reason;
  }
  if (origin == JobOrigin::kSubscription) {
    for (const Flag& f : kModeManagedFlags) {
      if (f.name == name) return f.reason;
    }
  }
  return std::nullopt;
}

// A long option that yt-dlp would expand to a refused one.
std::optional<std::string_view> lookupAbbreviation(std::string_view name, JobOrigin origin) {
  // "--out" (five characters) finds "--output", while "--ou" is shorter than 2 + 3 and is not
  // considered; "--pri" matches "--print-to-file", but "--print" itself is in kExactOptions and
  // passes.
  if (name.size() < 2 + kMinAbbreviation || !name.starts_with("--")) return std::nullopt;
  for (std::string_view exact : kExactOptions) {
    if (name == exact) return std::nullopt;
  }
  auto search = [&](const auto& table) -> std::optional<std::string_view> {
    for (const Flag& f : table) {
      // Requiring a longer table name leaves exact matches to lookup; the first entry with the
      // prefix supplies the reason.
      if (f.name.size() > name.size() && f.name.starts_with(name)) return f.reason;
    }
    return std::nullopt;
  };
  if (auto reason = search(kReservedFlags)) return reason;
  // Mode-managed abbreviations such as "--write-info" for "--write-info-json" count only for
  // subscription jobs.
  if (origin == JobOrigin::kSubscription) return search(kModeManagedFlags);
  return std::nullopt;
}

// A single-dash word such as "-xo" or "-ofile" that carries a refused short
// option inside a cluster or glued to its value.
std::optional<std::string_view> lookupCluster(std::string_view word) {
  // Words shorter than three characters or starting with "--" are left to the exact and
  // abbreviation lookups, which catch a lone "-o".
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return std::nullopt;
  for (std::size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    // Scans left to right: "-xo" gets the reason of "-o", "-ofile" is refused at its first letter,
    // and "-fo" passes because "f" takes "o" as its value; the refused check comes first since
    // "o", "P" and "a" are in both strings.
    if (kShortRefused.find(c) != std::string_view::npos) {
      // All three refused letters have entries in kReservedFlags, so the plain origin suffices.
      return lookup(std::string{'-', c}, JobOrigin::kPlain);
    }
    if (kShortWithValue.find(c) != std::string_view::npos) break;
  }
  return std::nullopt;
}

}  // namespace

// Handles a small shell subset: backslash escapes outside single quotes, single and double quotes,
// and "$( ... )" kept as part of a word. An unquoted ;, &, |, < or > ends the parse and drops the
// rest, so "-f best; rm x" gives "-f" and "best". Open quotes, a trailing backslash, "(" not after
// "$", a nested or unclosed group, or a stray ")" fail.
util::Result<std::vector<std::string>> splitShellWords(std::string_view text) {
  const util::Error invalid("invalid command line string");
  std::vector<std::string> words;
  std::string buf;
  bool have_word = false;  // buf holds a word, possibly empty ("")
  bool escaped = false;
  bool single_quoted = false;
  bool double_quoted = false;
  bool in_group = false;  // inside "$( ... )"

  for (char c : text) {
    if (escaped) {
      // An escaped character, blank or quote included, is taken literally and opens a word.
      buf += c;
      escaped = false;
      have_word = true;
      continue;
    }
    if (c == '\\') {
      // Inside single quotes a backslash is literal, so 'a\b' keeps both characters.
      if (single_quoted) {
        buf += c;
      } else {
        escaped = true;
      }
      continue;
    }
    if (isBlank(c)) {
      // Blanks inside quotes or a group belong to the word; outside, they end a word only if one
      // is open, so runs of blanks give no empty words.
      if (single_quoted || double_quoted || in_group) {
        buf += c;
      } else if (have_word) {
        words.push_back(std::move(buf));
        buf.clear();
        have_word = false;
      }
      continue;
    }
    const bool quoted = single_quoted || double_quoted;
    if (c == '"' && !single_quoted && !in_group) {
      // Closing a quote marks the word as present, which is how "" or '' yields an empty argument.
      if (double_quoted) have_word = true;
      double_quoted = !double_quoted;
      continue;
    }
    if (c == '\'' && !double_quoted && !in_group) {
      if (single_quoted) have_word = true;
      single_quoted = !single_quoted;
      continue;
    }
    if (!quoted) {
      if (c == '(') {
        // "(" opens a group only directly after "$": "$(date)" stays one word, while "a(b" fails.
        if (in_group || !buf.ends_with('$')) return invalid;
        in_group = true;
      } else if (c == ')') {
        if (!in_group) return invalid;
        in_group = false;
      } else if (!in_group && (c == ';' || c == '&' || c == '|' || c == '<' || c == '>')) {
        // Text after the operator is never examined, so it cannot make the parse fail either.
        break;
      }
    }
    buf += c;
    have_word = true;
  }
  // Any state still open at the end invalidates the whole text.
  if (escaped || single_quoted || double_quoted || in_group) return invalid;
  if (have_word) words.push_back(std::move(buf));
  return words;
}

std::vector<std::string> splitCustomFlags(std::string_view text) {
  // Blank text gives no words; text the shell splitter rejects falls back to plain white-space
  // fields here, whereas checkReservedFlags refuses it.
  if (allSpace(text)) return {};
  auto words = splitShellWords(text);
  if (words.ok()) return std::move(*words);
  return splitFields(text);
}

// Caps only the part before the first '+' and appends the uncapped format as a fallback: "bv*+ba"
// with "1080" gives "bv*[height<=1080]+ba/bv*+ba", and "best" gives "best[height<=1080]/best".
std::string applyHeightCap(std::string_view format, std::string_view quality) {
  std::string out;
  const std::size_t plus = format.find('+');
  const std::string_view first = format.substr(0, plus);
  out.append(first).append("[height<=").append(quality).append("]");
  if (plus != std::string_view::npos) out.append(format.substr(plus));
  out.append("/").append(format);
  return out;
}

// ASCII case-insensitive: "YouTube:x" matches with `rest` "x"; `rest` is set only on a match.
bool cutYoutubePrefix(std::string_view text, std::string_view* rest) {
  constexpr std::string_view kPrefix = "youtube:";
  if (text.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  *rest = text.substr(kPrefix.size());
  return true;
}

std::vector<std::string> BuildArgs(const models::Preset& preset, std::string_view format_override,
                                   std::string_view custom_flags) {
  std::vector<std::string> args;
  auto add = [&args](std::string_view a) { args.emplace_back(a); };

  // The format comes from one source: a non-empty override, else the custom format in "custom"
  // mode, else the preset format (height-capped when Quality is set) in "preset" mode; otherwise
  // no -f is passed.
  if (!format_override.empty()) {
    add("-f");
    add(format_override);
  } else if (preset.FormatMode == "custom" && !preset.CustomFormat.empty()) {
    add("-f");
    add(preset.CustomFormat);
  } else if (preset.FormatMode == "preset" && !preset.Format.empty()) {
    add("-f");
    add(preset.Quality.empty() ? preset.Format : applyHeightCap(preset.Format, preset.Quality));
  }

  if (preset.ExtractAudio) {
    add("--extract-audio");
    if (!preset.AudioFormat.empty()) {
      add("--audio-format");
      add(preset.AudioFormat);
    }
  }
  if (preset.EmbedSubs) {
    add("--embed-subs");
    if (!preset.SubLangs.empty()) {
      add("--sub-langs");
      add(preset.SubLangs);
    }
  }
  if (preset.EmbedThumbnail) add("--embed-thumbnail");
  if (preset.EmbedMetadata) add("--embed-metadata");
  // WriteComments alone still adds "--write-info-json", emitted once whichever of the two is set.
  if (preset.WriteInfoJSON || preset.WriteComments) add("--write-info-json");
  if (preset.WriteComments) add("--write-comments");

  std::vector<std::string> parts;
  if (const std::string_view sort = trimSpace(preset.CommentSort); !sort.empty()) {
    parts.push_back("comment_sort=" + std::string(sort));
  }
  if (preset.MaxComments > 0) parts.push_back("max_comments=" + std::to_string(preset.MaxComments));
  std::string_view separate = trimSpace(preset.CommentExtractorArgs);
  // CommentSort "top", MaxComments 50 and CommentExtractorArgs "YouTube: player_client=web" merge
  // into one "--extractor-args youtube:comment_sort=top;max_comments=50;player_client=web"; text
  // without that prefix is passed as its own --extractor-args after it.
  if (std::string_view rest; cutYoutubePrefix(separate, &rest)) {
    if (rest = trimSpace(rest); !rest.empty()) parts.emplace_back(rest);
    // The merged text must not be passed again as a separate argument.
    separate = {};
  }
  if (!parts.empty()) {
    std::string joined = "youtube:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += ';';
      joined += parts[i];
    }
    add("--extractor-args");
    args.push_back(std::move(joined));
  }
  if (!separate.empty()) {
    add("--extractor-args");
    add(separate);
  }

  // Custom flags come last, the preset's before the job's, split by the same shell parser that
  // checkReservedFlags uses when it accepts them.
  for (auto& w : splitCustomFlags(preset.CustomFlags)) args.push_back(std::move(w));
  for (auto& w : splitCustomFlags(custom_flags)) args.push_back(std::move(w));
  return args;
}

// Words are joined with single spaces and not re-quoted, so a word containing a space reads as
// two.
std::string EffectiveFlags(const models::Preset& preset, std::string_view format_override,
                           std::string_view custom_flags) {
  const std::vector<std::string> args = BuildArgs(preset, format_override, custom_flags);
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

// Refuses C0 controls other than tab, LF and CR, and U+007F through U+009F: ESC fails with
// "control character U+001B"; bytes that are not valid UTF-8 are skipped one at a time.
util::Status checkFlagCharacters(std::string_view flags) {
  for (std::size_t i = 0; i < flags.size();) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(flags.data() + i),
                                                static_cast<utf8proc_ssize_t>(flags.size() - i), &cp);
    if (n <= 0) {
      ++i;  // a byte that is not UTF-8 is no character, control or other
      continue;
    }
    if ((cp < 0x20 && !isBlank(static_cast<char>(cp))) || (cp >= 0x7f && cp <= 0x9f)) {
      return util::Errorf("invalid custom flags: control character U+{:04X} is not allowed", cp);
    }
    i += static_cast<std::size_t>(n);
  }
  return util::Ok();
}

std::span<const ManagedFlag> ReservedFlags() { return kReservedFlags; }
std::span<const ManagedFlag> ModeManagedFlags() { return kModeManagedFlags; }

util::Status checkReservedFlags(std::string_view flags, JobOrigin origin) {
  // Characters are checked before the blank test, so text holding only a control character is
  // still refused.
  if (util::Status s = checkFlagCharacters(flags); !s.ok()) return s;
  if (allSpace(flags)) return util::Ok();
  auto words = splitShellWords(flags);
  // Unlike splitCustomFlags, unparseable text is refused here rather than split on white space.
  if (!words.ok()) return util::Error::Wrap("invalid custom flags", words.error());
  for (const std::string& word : *words) {
    // Only text before the first "=" is compared, so "--output=x" and "--out=x" are both caught;
    // the cluster check still sees the whole word.
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    std::optional<std::string_view> reason = lookup(name, origin);
    // Exact match first, then abbreviation, then short cluster; the first reason found is reported
    // with the whole word quoted.
    if (!reason) reason = lookupAbbreviation(name, origin);
    if (!reason) reason = lookupCluster(word);
    if (reason) {
      return util::Errorf("custom flag {} conflicts with FrameStash's handling of {}; remove it and try again",
                          util::Quote(word), *reason);
    }
  }
  return util::Ok();
}

}  // namespace framestash::service
