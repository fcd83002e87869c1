/*
 * Tests how a download preset and user-written flag text become yt-dlp arguments. splitShellWords
 * reads text with shell-style quoting and escapes and stops at the first unquoted operator, while
 * splitCustomFlags falls back to plain white-space splitting when that strict parse fails.
 * BuildArgs lays out the format selection, the switches and the extractor arguments, then the
 * preset's custom flags and the extra flags. EffectiveFlags joins that same list with blanks.
 * checkReservedFlags parses custom flags strictly and refuses control characters and any spelling
 * of an option the service manages itself; some options are refused only for subscription jobs.
 */
#include "service/ytdlp_flags.h"

#include <gtest/gtest.h>

namespace framestash::service {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWordsTest, Words) {
  // Single quotes keep everything literally, backslashes included. Inside double quotes a
  // backslash escapes the next character, so \" gives " and \n gives just n, and outside quotes it
  // does the same. Quoted and unquoted pieces that touch join into one word, and "" or '' makes an
  // empty word.
  const struct {
    const char* text;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t\r\n", {}},
      {"a b", {"a", "b"}},
      {"  a\t\tb\n", {"a", "b"}},
      {"'a b' c", {"a b", "c"}},
      {"'a\\b'", {"a\\b"}},
      {R"("a \" b")", {"a \" b"}},
      {R"("a\nb")", {"anb"}},
      {R"(a\ b)", {"a b"}},
      {R"(a\'b)", {"a'b"}},
      {R"("")", {""}},
      {"a '' b", {"a", "", "b"}},
      {"pre'mid dle'\"post\"", {"premid dlepost"}},
      {"$HOME `id` #comment", {"$HOME", "`id`", "#comment"}},
      {"$(echo hi; ls) x", {"$(echo hi; ls)", "x"}},
      // The first unquoted operator ends the text.
      {"--limit-rate 1M; --exec rm", {"--limit-rate", "1M"}},
      {"a&b", {"a"}},
      {"a | b", {"a"}},
      {"a >out", {"a"}},
      {"a<in", {"a"}},
      {"a; 'never closed", {"a"}},
      {"'a;b' \"c|d\" e\\>f", {"a;b", "c|d", "e>f"}},
      {"\"(x)\" '(y)' \\(z\\)", {"(x)", "(y)", "(z)"}},
  };
  // $, backticks and # are plain characters, so no expansion or comment handling happens, and the
  // ; inside "$(echo hi; ls)" stays in that word. After the first unquoted ;, &, |, > or <,
  // nothing more is parsed, so "a; 'never closed" succeeds with just "a".
  for (const auto& c : cases) {
    auto words = splitShellWords(c.text);
    ASSERT_TRUE(words.ok()) << c.text << ": " << words.error().Text();
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(SplitShellWordsTest, Errors) {
  // All of these fail with one message: an unclosed quote, a trailing backslash, an unquoted
  // parenthesis outside a $( ) word, an unclosed $( ), and a parenthesis nested inside one.
  for (const char* text : {"'abc", "\"abc", "abc\\", "(x)", "a)b", "--format (x)", "$(x", "$(a (b))"}) {
    auto words = splitShellWords(text);
    ASSERT_FALSE(words.ok()) << text;
    EXPECT_EQ(words.error().Text(), "invalid command line string") << text;
  }
}

TEST(SplitCustomFlagsTest, FallsBackToWhiteSpace) {
  EXPECT_EQ(splitCustomFlags(""), Words{});
  EXPECT_EQ(splitCustomFlags(" \t\n"), Words{});
  // White space beyond ASCII (no-break and em spaces) is still white space.
  EXPECT_EQ(splitCustomFlags("\u00a0 \u2003\v"), Words{});
  EXPECT_EQ(splitCustomFlags("--sub-langs 'en, de'"), (Words{"--sub-langs", "en, de"}));
  // The parentheses make the shell parse fail, so the whole text is split on white space alone and
  // the quote marks stay inside the words.
  EXPECT_EQ(splitCustomFlags("--match-filter (x)  'y z'"), (Words{"--match-filter", "(x)", "'y", "z'"}));
  EXPECT_EQ(splitCustomFlags("\"unclosed\tquote"), (Words{"\"unclosed", "quote"}));
}

// Builds a preset in "preset" mode, the mode in which BuildArgs reads Format and Quality.
models::Preset PresetMode(std::string format, std::string quality) {
  models::Preset p;
  p.FormatMode = "preset";
  p.Format = std::move(format);
  p.Quality = std::move(quality);
  return p;
}

TEST(BuildArgsTest, FormatSelection) {
  models::Preset custom;
  custom.FormatMode = "custom";
  custom.CustomFormat = "137+140";
  models::Preset custom_empty;
  custom_empty.FormatMode = "custom";
  // custom_empty sets only Format, which custom mode does not read, so it yields no -f.
  custom_empty.Format = "best";
  models::Preset default_mode = PresetMode("best", "720");
  default_mode.FormatMode = "default";
  models::Preset capital = PresetMode("best", "");
  capital.FormatMode = "Preset";

  // In preset mode a quality caps the height of the format's first piece and keeps the uncapped
  // format as a fallback: bestvideo+bestaudio with 1080 gives
  // bestvideo[height<=1080]+bestaudio/bestvideo+bestaudio. A non-empty override replaces the
  // chosen format in preset and custom mode and is never capped. An empty chosen format, any other
  // mode, or "Preset" with a capital letter gives no -f.
  const struct {
    const char* name;
    models::Preset preset;
    const char* override_format;
    Words args;
  } cases[] = {
      {"height cap", PresetMode("best", "720"), "", {"-f", "best[height<=720]/best"}},
      {"cap on the first piece",
       PresetMode("bestvideo+bestaudio", "1080"),
       "",
       {"-f", "bestvideo[height<=1080]+bestaudio/bestvideo+bestaudio"}},
      {"no quality", PresetMode("bestvideo+bestaudio", ""), "", {"-f", "bestvideo+bestaudio"}},
      {"override wins without cap", PresetMode("best", "720"), "bestaudio", {"-f", "bestaudio"}},
      {"override over custom", custom, "worst", {"-f", "worst"}},
      {"custom", custom, "", {"-f", "137+140"}},
      {"custom without format", custom_empty, "", {}},
      {"preset without format", PresetMode("", "720"), "", {}},
      {"default mode", default_mode, "", {}},
      {"mode is case-sensitive", capital, "", {}},
      {"all empty", models::Preset{}, "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildArgs(c.preset, c.override_format, ""), c.args) << c.name;
  }
}

TEST(BuildArgsTest, OptionsInOrderThenFlags) {
  models::Preset p = PresetMode("best", "");
  p.ExtractAudio = true;
  p.AudioFormat = "mp3";
  p.EmbedSubs = true;
  p.SubLangs = "en,de";
  p.EmbedThumbnail = true;
  p.EmbedMetadata = true;
  p.WriteInfoJSON = true;
  p.WriteComments = true;
  p.CustomFlags = "--limit-rate 1M";
  // After -f the switches follow a fixed order, each with its value. Then come the preset's
  // CustomFlags and last the extra flags, both split as shell words. A switch given twice, such as
  // --embed-thumbnail, is kept twice.
  EXPECT_EQ(BuildArgs(p, "", "--embed-thumbnail 'a b'"),
            (Words{"-f", "best", "--extract-audio", "--audio-format", "mp3", "--embed-subs", "--sub-langs", "en,de",
                   "--embed-thumbnail", "--embed-metadata", "--write-info-json", "--write-comments", "--limit-rate",
                   "1M", "--embed-thumbnail", "a b"}));

  models::Preset bare;
  bare.ExtractAudio = true;
  bare.EmbedSubs = true;
  bare.WriteComments = true;
  // bare leaves WriteInfoJSON off, yet --write-info-json appears because WriteComments is on.
  // Empty AudioFormat and SubLangs add no value words, and a preset without a format mode adds no
  // -f.
  EXPECT_EQ(BuildArgs(bare, "", ""),
            (Words{"--extract-audio", "--embed-subs", "--write-info-json", "--write-comments"}));
}

TEST(BuildArgsTest, ExtractorArguments) {
  // Comment sort and a positive maximum become youtube extractor arguments, joined by semicolons
  // with the extra text's youtube part into one value. The key is matched without case and written
  // lower case. Extra text for another extractor gets its own --extractor-args after the youtube
  // one. Parts are trimmed; a bare "youtube:", a zero or negative maximum and blank text add
  // nothing.
  const struct {
    const char* name;
    const char* sort;
    std::int64_t max;
    const char* extra;
    Words args;
  } cases[] = {
      {"youtube parts joined",
       "top",
       100,
       "YouTube:player_client=web",
       {"--extractor-args", "youtube:comment_sort=top;max_comments=100;player_client=web"}},
      {"trimmed",
       " newest\t",
       0,
       "  youtube:  player_client=web  ",
       {"--extractor-args", "youtube:comment_sort=newest;player_client=web"}},
      {"other extractor alone", "", 0, " generic:impersonate ", {"--extractor-args", "generic:impersonate"}},
      {"youtube pair first",
       "top",
       0,
       "generic:impersonate",
       {"--extractor-args", "youtube:comment_sort=top", "--extractor-args", "generic:impersonate"}},
      {"bare youtube prefix", "", 0, "youtube:", {}},
      {"negative maximum", "", -5, "", {}},
      {"nothing", "  ", 0, "   ", {}},
  };
  for (const auto& c : cases) {
    models::Preset p;
    p.CommentSort = c.sort;
    p.MaxComments = c.max;
    p.CommentExtractorArgs = c.extra;
    EXPECT_EQ(BuildArgs(p, "", ""), c.args) << c.name;
  }
}

TEST(BuildArgsTest, EffectiveFlagsJoinsWithBlanks) {
  models::Preset p = PresetMode("best", "720");
  p.EmbedThumbnail = true;
  p.EmbedMetadata = true;
  p.WriteInfoJSON = true;
  EXPECT_EQ(EffectiveFlags(p, "", ""),
            "-f best[height<=720]/best --embed-thumbnail --embed-metadata --write-info-json");
  EXPECT_EQ(EffectiveFlags(models::Preset{}, "", ""), "");
  // Words are joined with one blank each, so the empty first word of "'' x" leaves a leading
  // blank, while an empty preset gives an empty string.
  EXPECT_EQ(EffectiveFlags(models::Preset{}, "", "'' x"), " x");
}

// Rebuilds the full message checkReservedFlags gives for a refused word. The word appears in
// double quotes with escapes, so a tab shows as \t.
std::string Conflict(const std::string& quoted_word, const std::string& reason) {
  return "custom flag " + quoted_word + " conflicts with FrameStash's handling of " + reason +
         "; remove it and try again";
}

TEST(CheckReservedFlagsTest, Messages) {
  const std::string kOutput = "the output template";
  const std::string kCommands = "running external commands (not permitted)";
  const std::string kInfo = "info-json writing (needed to track item identity)";
  // The checked word is the one left after quote removal, so '%(id)s.mp4' is reported without its
  // quotes, and -o is reported alone, without its value. Only the first refused word is reported,
  // as with --cookies before --exec. Names match with exact case, so --OUTPUT passes.
  // --write-info-json is allowed for plain jobs but refused for subscription jobs.
  const struct {
    const char* flags;
    JobOrigin origin;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", JobOrigin::kPlain, ""},
      {"  \t ", JobOrigin::kSubscription, ""},
      {"--limit-rate 1M; --exec rm", JobOrigin::kPlain, ""},
      {"--output=video.mp4", JobOrigin::kPlain, Conflict("\"--output=video.mp4\"", kOutput)},
      {"--output='%(id)s.mp4'", JobOrigin::kPlain, Conflict("\"--output=%(id)s.mp4\"", kOutput)},
      {"-o out.mp4", JobOrigin::kPlain, Conflict("\"-o\"", kOutput)},
      {"--write-info-json", JobOrigin::kPlain, ""},
      {"--write-info-json", JobOrigin::kSubscription, Conflict("\"--write-info-json\"", kInfo)},
      {"--skip-download", JobOrigin::kSubscription,
       Conflict("\"--skip-download\"", "media downloading (managed by Metadata mode)")},
      {"--download-archive=a.txt", JobOrigin::kSubscription,
       Conflict("\"--download-archive=a.txt\"", "the download archive (managed by Skip mode)")},
      {"--cookies c.txt --exec x", JobOrigin::kPlain,
       Conflict("\"--cookies\"", "cookies (set these in Settings instead)")},
      {"'--exec' ls", JobOrigin::kPlain, Conflict("\"--exec\"", kCommands)},
      {"--ppa x", JobOrigin::kPlain, Conflict("\"--ppa\"", "post-processor arguments (not permitted)")},
      {"--OUTPUT x", JobOrigin::kPlain, ""},
      {"'--output=a\tb'", JobOrigin::kPlain, Conflict("\"--output=a\\tb\"", kOutput)},
      {"'unclosed", JobOrigin::kPlain, "invalid custom flags: invalid command line string"},
      {"--format (x)", JobOrigin::kPlain, "invalid custom flags: invalid command line string"},
  };
  // Text after an unquoted operator is never checked, so the --exec after ; passes. Unlike
  // splitCustomFlags there is no white-space fallback: a parse failure is an error prefixed
  // "invalid custom flags:".
  for (const auto& c : cases) {
    const util::Status s = checkReservedFlags(c.flags, c.origin);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.flags << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok()) << c.flags;
      EXPECT_EQ(s.error().Text(), c.error) << c.flags;
    }
  }
}

// A NUL byte cuts an argument short where the program reads it, so
// "--exec\0" would reach yt-dlp as "--exec": control characters are refused
// before any name is looked up. Tabs and line breaks separate words.
TEST(CheckReservedFlagsTest, RefusesControlCharacters) {
  using namespace std::string_literals;
  const struct {
    // flags is a std::string so that the s-suffixed literals keep their NUL bytes; a plain char
    // pointer would stop at the first NUL.
    std::string flags;
    const char* error;  // null: accepted
  } cases[] = {
      {"--\0\0"s, "invalid custom flags: control character U+0000 is not allowed"},
      {"--exec\0 ls"s, "invalid custom flags: control character U+0000 is not allowed"},
      {"'--limit-rate\0' 1M"s, "invalid custom flags: control character U+0000 is not allowed"},
      {"--limit-rate\x01 1M", "invalid custom flags: control character U+0001 is not allowed"},
      {"-f best\x1b[31m", "invalid custom flags: control character U+001B is not allowed"},
      {"--sub-langs en\x7f", "invalid custom flags: control character U+007F is not allowed"},
      {"--sub-langs \u0085en", "invalid custom flags: control character U+0085 is not allowed"},
      {"-x\t-k\r\n--embed-subs", nullptr},
      {"--sub-langs 'caf\u00e9'", nullptr},
  };
  for (const auto& c : cases) {
    for (JobOrigin origin : {JobOrigin::kPlain, JobOrigin::kSubscription}) {
      const util::Status s = checkReservedFlags(c.flags, origin);
      if (c.error == nullptr) {
        EXPECT_TRUE(s.ok()) << c.flags << ": " << s.error().Text();
        continue;
      }
      ASSERT_FALSE(s.ok()) << c.flags;
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

// The ways around an exact-name check: abbreviations, clusters, glued values,
// and options that run commands or load files.
TEST(CheckReservedFlagsTest, RefusesWaysAround) {
  // A long option is refused when the word is a prefix of a refused name, such as --outp, --newl
  // or the three-letter --exe, but the two-letter --ou is not. A word that is a full option name
  // of its own, such as --print or --netrc, is judged as itself and passes. In a short cluster,
  // letters are read in turn until one takes a value, so -xo reaches -o and -wP reaches -P, but in
  // -fbestaudio everything after f belongs to -f.
  const struct {
    const char* flags;
    JobOrigin origin;
    const char* reason;  // null: accepted
  } cases[] = {
      {"--outp x", JobOrigin::kPlain, "the output template"},
      {"--exe=rm", JobOrigin::kPlain, "running external commands (not permitted)"},
      {"--exec-before x", JobOrigin::kPlain, "running external commands (not permitted)"},
      {"--newl", JobOrigin::kPlain, "progress output formatting (FrameStash sets this to stream logs)"},
      {"--load-info x.json", JobOrigin::kPlain, "loading info-json files (not permitted)"},
      {"--skip-d", JobOrigin::kSubscription, "media downloading (managed by Metadata mode)"},
      {"--skip-d", JobOrigin::kPlain, nullptr},
      {"--ou x", JobOrigin::kPlain, nullptr},  // too short to count as an abbreviation
      {"--print title", JobOrigin::kPlain, nullptr},
      {"--netrc", JobOrigin::kPlain, nullptr},
      {"--outtmpl-na-placeholder x", JobOrigin::kPlain, nullptr},
      {"-xo out", JobOrigin::kPlain, "the output template"},
      {"-ofile.mp4", JobOrigin::kPlain, "the output template"},
      {"-wP/tmp", JobOrigin::kPlain, "the download path"},
      {"-aurls.txt", JobOrigin::kPlain, "reading URLs from a file (not permitted)"},
      {"-a urls.txt", JobOrigin::kPlain, "reading URLs from a file (not permitted)"},
      {"-fbestaudio", JobOrigin::kPlain, nullptr},  // "o", "a" belong to the value of -f
      {"-x -k -S res,codec", JobOrigin::kPlain, nullptr},
      {"-- https://evil", JobOrigin::kPlain, "the end of options (FrameStash puts the URL after it)"},
      {"--alias x y", JobOrigin::kPlain, "defining option aliases (not permitted)"},
      {"--netrc-cmd x", JobOrigin::kPlain, "running external commands (not permitted)"},
      {"--config-locations c", JobOrigin::kPlain, "loading configuration files (not permitted)"},
      {"--config-location c", JobOrigin::kPlain, "loading configuration files (not permitted)"},
      {"--print-to-file x f", JobOrigin::kPlain, "writing files outside the download (not permitted)"},
      {"--plugin-dirs d", JobOrigin::kPlain, "loading plugins (not permitted)"},
      {"--use-postprocessor Exec", JobOrigin::kPlain, "running post-processor plugins (not permitted)"},
      {"--ffmpeg-location /x", JobOrigin::kPlain, "selecting the ffmpeg program (not permitted)"},
      {"--batch-file=u", JobOrigin::kPlain, "reading URLs from a file (not permitted)"},
      {"--load-info-json x", JobOrigin::kPlain, "loading info-json files (not permitted)"},
      {"--enable-file-urls", JobOrigin::kPlain, "reading local files (not permitted)"},
  };
  for (const auto& c : cases) {
    const util::Status s = checkReservedFlags(c.flags, c.origin);
    if (c.reason == nullptr) {
      EXPECT_TRUE(s.ok()) << c.flags << ": " << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.flags;
    // Only the reason is compared, through the "handling of <reason>;" part of the message, so the
    // quoted word may be shown in whatever form the check reports.
    EXPECT_NE(s.error().Text().find(std::string("handling of ") + c.reason + ";"), std::string::npos)
        << c.flags << ": " << s.error().Text();
  }
}

}  // namespace
}  // namespace framestash::service
