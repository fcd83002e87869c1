// yt-dlp argument building: a preset, a per-job format override and per-job
// custom flags become the middle of a yt-dlp command line, and the guard that
// refuses custom flags which would take over what FrameStash controls itself
// (output location, cookies, progress format, running commands, ...).
//
// Pure functions over immutable tables; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/preset.h"
#include "util/error.h"

namespace framestash::service {

// Whether a job was created by a subscription run; such jobs also may not
// touch the flags that the refresh mode sets.
enum class JobOrigin { kPlain, kSubscription };

// Splits a command-line text into words by shell rules, without any
// expansion: words are separated by unquoted blanks, tabs, carriage returns
// and line feeds; single quotes keep everything literally; double quotes group
// text in which a backslash escapes the next character; outside quotes a
// backslash escapes the next character. "$", backquotes and "#" are ordinary
// characters, except that "$(" opens a group kept verbatim up to its ")". The
// first unquoted ";", "&", "|", "<" or ">" ends the text: the words before it
// are the result. An unclosed quote or group, a trailing backslash, or a
// parenthesis that does not belong to a "$(" group fails with "invalid
// command line string".
util::Result<std::vector<std::string>> splitShellWords(std::string_view text);

// Custom flags as words: an all-white-space text gives none; text that the
// shell rules cannot split is split on runs of white space instead, keeping
// every character.
std::vector<std::string> splitCustomFlags(std::string_view text);

// "<format>" capped to `quality` pixels high: the first "+"-separated piece
// gets "[height<=quality]", followed by "/" and the unchanged format as a
// fallback. bestvideo+bestaudio, 1080 ->
// bestvideo[height<=1080]+bestaudio/bestvideo+bestaudio.
std::string applyHeightCap(std::string_view format, std::string_view quality);

// Whether `text` begins with "youtube:" in any letter case; when it does,
// *rest receives what follows.
bool cutYoutubePrefix(std::string_view text, std::string_view* rest);

// The ordered yt-dlp arguments for a preset, an override and custom flags.
// Never fails: unsplittable flags fall back to a white-space split.
std::vector<std::string> BuildArgs(const models::Preset& preset, std::string_view format_override,
                                   std::string_view custom_flags);

// BuildArgs joined with single blanks.
std::string EffectiveFlags(const models::Preset& preset, std::string_view format_override,
                           std::string_view custom_flags);

// Refuses custom flags that hold a control character: C0 controls other
// than tab, line feed and carriage return (which separate words), DEL and
// the C1 controls. A NUL byte in particular would cut the argument short
// where the program reads it, so "--exec\0" would reach yt-dlp as "--exec".
//   invalid custom flags: control character U+0000 is not allowed
// Checked when a job or preset is saved, and again before a job runs.
util::Status checkFlagCharacters(std::string_view flags);

// Refuses custom flags that collide with what FrameStash controls:
//   invalid custom flags: invalid command line string
//   custom flag "--output=x" conflicts with FrameStash's handling of the
//   output template; remove it and try again
// Besides exact names, it refuses a long option abbreviated to a prefix of a
// refused one (yt-dlp accepts unambiguous prefixes), short options clustered
// or glued with -o, -P or -a, and the bare "--", and control characters
// (checkFlagCharacters). An empty or all-white-space text passes.
util::Status checkReservedFlags(std::string_view flags, JobOrigin origin);

// An option that custom flags may not carry, and the reason the refusal
// gives. The tables below are the ones checkReservedFlags reads, so a page
// that lists them names exactly what the check refuses (abbreviations and
// clusters of these are refused as well).
struct ManagedFlag {
  std::string_view name;
  std::string_view reason;
};
// Refused in every job's flags; options with the same reason are adjacent.
std::span<const ManagedFlag> ReservedFlags();
// Refused in a subscription job's flags as well: its refresh mode sets them.
std::span<const ManagedFlag> ModeManagedFlags();

}  // namespace framestash::service
