// The settings page on real services: the preset form and its checks, the
// global and tool settings, the background JS runtime install from a local
// release host, "Update Now" with fake managed tools, and the page itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../tools/tool_fixture.h"
#include "handler/url.h"
#include "support/log_capture.h"
#include "support/release_server.h"
#include "support/web_fixture.h"
#include "tools/tools.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "util/time_text.h"

namespace framestash::handler {
namespace {

using framestash::testing::Gate;
using framestash::testing::ReleaseServer;
using framestash::testing::WebFixture;
using framestash::testing::WriteAll;
using tools::testing::Body;
using tools::testing::FakeTool;
using tools::testing::MakeZip;
using tools::testing::Sha256Hex;
using Form = std::vector<std::pair<std::string, std::string>>;

// The repository and asset name the local release host serves deno under; PublishDeno serves
// exactly these, and the install tests wait for requests to this asset path.
constexpr char kDenoRepo[] = "denoland/deno";
constexpr char kDenoAsset[] = "deno-x86_64-unknown-linux-gnu.zip";
// One minute, used both as the polling deadline in WaitFor and as the handler's health-probe
// timeout in Rebuild, so slow machines neither time out probes nor give up waiting too early.
constexpr auto kPatience = std::chrono::seconds(60);

// Joins the pairs in their given order as key=value with '&' between them, escaping both sides
// with QueryEscape. Duplicate keys are kept and an empty form gives an empty body; for example
// {{"a","1"},{"b","2"}} becomes "a=1&b=2".
std::string Encode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// Waits up to a minute for `done`; true when it came.
bool WaitFor(const std::function<bool()>& done) {
  // The deadline is fixed once before polling, so the total wait stays bounded however long each
  // call to done takes.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is checked before the deadline, so a condition that turns true on the last poll
  // still counts as success; polls come every 20 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Plain substring test; an empty part is found in any text.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The whole preset form as a browser sends it for a new preset.
Form PresetForm(const std::string& name) {
  // The name is deliberately the first pair, because Create looks the stored preset up by
  // form.front(). The fields left out here (is_default, extract_audio, embed_subs, write_comments)
  // reach the handler as unticked boxes.
  return {{"name", name},
          {"description", ""},
          {"format_mode", "default"},
          {"format", "best"},
          {"quality", ""},
          {"custom_format", ""},
          {"audio_format", ""},
          {"sub_langs", "en"},
          {"embed_thumbnail", "1"},
          {"embed_metadata", "1"},
          {"write_info_json", "1"},
          {"comment_sort", ""},
          {"max_comments", ""},
          {"comment_extractor_args", ""},
          {"custom_flags", ""}};
}

// Sets a field, adding it when the form lacks it; an empty key removes it.
Form With(Form form, const std::string& key, const std::string& value) {
  // Only the first pair with this key is changed, in place, and the form is returned at once. The
  // form is taken by value, so calls can be chained and the caller's copy stays unchanged.
  for (auto& [k, v] : form) {
    if (k == key) {
      v = value;
      return form;
    }
  }
  // A missing key is appended at the end, so adding "name" to a form without it would not make it
  // the first pair.
  form.emplace_back(key, value);
  return form;
}

// Removes every pair with the key, which is how a browser sends an unticked checkbox or an omitted
// field.
Form Without(Form form, const std::string& key) {
  std::erase_if(form, [&](const auto& kv) { return kv.first == key; });
  return form;
}

// Runs the real settings handler through WebFixture, with a local ReleaseServer standing in as the
// release host and a real tools::Manager built from the same config.
class SettingsTest : public ::testing::Test {
 protected:
  // The order matters: the config is filled in before Manager::New reads it, the manager is handed
  // to the fixture before the handler is built, and the sign-in comes last so it goes through the
  // built handler.
  void SetUp() override {
    config::Config& cfg = web_.cfg();
    // Managed tools install into BinDir, so it has to exist before any background install writes
    // there.
    cfg.BinDir = dir() + "/bin";
    std::filesystem::create_directories(cfg.BinDir);
    // An external yt-dlp whose fake reports 2025.01.15; the tools-table and update tests look for
    // this exact version string.
    cfg.YTDLPPath = dir() + "/yt-dlp";
    cfg.YTDLPManaged = false;
    WriteAll(cfg.YTDLPPath, FakeTool("2025.01.15"), 0755);
    cfg.FFmpegPath = dir() + "/ffmpeg";
    WriteAll(cfg.FFmpegPath, "#!/bin/sh\necho 'ffmpeg version 7.1'\n", 0755);
    cfg.FFprobePath = dir() + "/ffprobe";
    WriteAll(cfg.FFprobePath, "#!/bin/sh\necho 'ffprobe version 7.1'\n", 0755);
    // Deno is managed and points into BinDir, but no file is written there, so every test starts
    // with the JS runtime not installed.
    cfg.DenoPath = cfg.BinDir + "/deno";
    cfg.DenoManaged = true;
    // Both the config and the manager options point at the local release server, so no download
    // leaves the machine.
    cfg.ReleaseBaseURL = releases_.BaseURL();
    tools::Options options;
    options.base_url = releases_.BaseURL();
    options.arch = "amd64";
    auto manager = tools::Manager::New(cfg, std::move(options));
    // An ASSERT inside SetUp ends the test before any test body runs on a fixture that is only
    // half built.
    ASSERT_TRUE(manager.ok());
    manager_ = std::move(manager).value();
    web_.SetTools(manager_.get());
    Rebuild();
    session_ = web_.SignIn();
  }

  // A new handler, with an empty version cache. The probes get a deadline
  // that a busy machine cannot reach.
  void Rebuild() {
    // Each build starts with a new handler and therefore an empty version cache, so a changed
    // config or tool is probed again.
    HandlerOptions options;
    options.health_timeout = kPatience;
    web_.Build(std::move(options));
  }

  // The handler goes first: its background install uses the manager.
  void TearDown() override { web_.Stop(); }

  // Every fake tool and marker file lives under the pipeline's test database directory.
  std::string dir() { return web_.pipeline().tdb().dir(); }

  ResponseRecorder Post(const std::string& target, const Form& form) {
    // Every form post carries the session cookie from SetUp, so it passes sign-in.
    return web_.PostForm(target, Encode(form), {{"Cookie", session_}});
  }

  // The flash a response set, as "kind|message".
  static std::string FlashOf(const ResponseRecorder& w) {
    // Takes the first Set-Cookie line starting with "flash=". The value runs from after those 6
    // characters up to the first ';', or to the end when there is no ';'. It is then
    // query-unescaped, so "flash=success%7CSaved; Path=/" yields "success|Saved".
    for (const std::string& line : w.SetCookies()) {
      if (!line.starts_with("flash=")) continue;
      const std::string raw = line.substr(6, line.find(';') - 6);
      auto text = QueryUnescape(raw);
      // An undecodable value is returned, marked, instead of failing here, so the caller's
      // comparison shows the raw text.
      return text.ok() ? *text : "undecodable " + raw;
    }
    // A sentinel that never equals an expected "kind|message" flash.
    return "no flash";
  }

  // Posts and expects the redirect back to the settings page; returns the
  // flash.
  std::string PostBack(const std::string& target, const Form& form) {
    ResponseRecorder w = Post(target, form);
    // EXPECT rather than ASSERT, so the flash is still returned and compared even when the status
    // or redirect is wrong.
    EXPECT_EQ(w.Status(), 303) << target << ": " << w.Body();
    EXPECT_EQ(w.Headers()[http::field::location], "/settings") << target;
    return FlashOf(w);
  }

  std::string Page(const std::string& theme = "") {
    std::string cookies = session_;
    // The theme cookie is appended after the session cookie with "; ", as a browser joins cookies.
    if (!theme.empty()) cookies += "; theme=" + theme;
    ResponseRecorder w = web_.Do("GET", "/settings", {{"Cookie", cookies}});
    EXPECT_EQ(w.Status(), 200) << w.Body();
    return w.Body();
  }

  std::vector<models::Preset> Presets() {
    // Reads straight from the presets store, bypassing the handler; any error gives an empty list
    // after a failed expectation.
    auto all = web_.pipeline().presets.GetAll();
    EXPECT_TRUE(all.ok());
    return all.ok() ? *all : std::vector<models::Preset>{};
  }

  models::Preset Create(const Form& form) {
    // A failed create fails the expectation here, and the lookup below then reports a missing
    // preset.
    EXPECT_EQ(PostBack("/settings/presets", form), "success|Preset created.");
    for (const models::Preset& p : Presets()) {
      // The handler trims the name, so the form's first value is trimmed before comparing; for
      // example "  Audio only  " matches a stored "Audio only".
      if (p.Name == util::TrimSpace(form.front().second)) return p;
    }
    ADD_FAILURE() << "preset not stored";
    return {};
  }

  std::string Setting(const std::string& key) {
    // Reads the raw stored string, not the typed settings view, so it shows exactly what the
    // handler wrote, such as "abc" for an interval.
    auto v = web_.pipeline().settings_repo.Get(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : "";
  }

  void PublishDeno(const std::string& deno, std::shared_ptr<Gate> gate = nullptr) {
    // The fake deno is zipped under the entry name "deno" and served with a sidecar .sha256sum
    // file in the "hex  filename" line format.
    const std::string zip = MakeZip({{"deno", deno}});
    framestash::testing::Response asset = Body(zip);
    // The gate is attached only to the archive, not to the checksum file, so a test can hold the
    // download back until it opens the gate.
    asset.gate = std::move(gate);
    releases_.ServeAsset(kDenoRepo, kDenoAsset, asset);
    releases_.ServeAsset(kDenoRepo, std::string(kDenoAsset) + ".sha256sum",
                         Body(Sha256Hex(zip) + "  " + kDenoAsset + "\n"));
  }

  // Makes yt-dlp a managed tool whose updater runs `update` (shell). Its
  // version is the content of "ytdlp-version" once an update wrote one.
  void ManagedYTDLP(const std::string& update) {
    // Moves yt-dlp into BinDir and marks it managed, so "Update Now" runs this script with -U.
    web_.cfg().YTDLPManaged = true;
    web_.cfg().YTDLPPath = web_.cfg().BinDir + "/yt-dlp";
    // --version prints the ytdlp-version file when an update has written one, and otherwise falls
    // back to 2025.01.15. Errors from cat for a missing file go to /dev/null, so only the fallback
    // line is printed.
    const std::string version = "  --version) cat '" + dir() + "/ytdlp-version' 2>/dev/null || echo 2025.01.15 ;;\n";
    WriteAll(web_.cfg().YTDLPPath, "#!/bin/sh\ncase \"$1\" in\n" + version + "  -U) " + update + " ;;\nesac\n", 0755);
  }

  ReleaseServer releases_;
  WebFixture web_;
  std::unique_ptr<tools::Manager> manager_;
  std::string session_;
};

// The cases also fix the order of the checks: name first, then format mode, then max comments. A
// form with both a blank name and format mode "auto" gets only the name error.
TEST_F(SettingsTest, PresetFormRefusalsComeInOrderAndStoreNothing) {
  const Form base = PresetForm("Clips");
  struct Case {
    Form form;
    std::string flash;
  };
  // The unknown format mode is quoted with its quote and backslash escaped, so a"b\c appears as
  // "a\"b\\c". Max comments refuses negatives, non-numbers, fractions and values too large to fit.
  const Case cases[] = {
      {With(base, "name", "   "), "error|A preset needs a name."},
      {Without(base, "name"), "error|A preset needs a name."},
      {With(With(base, "name", " "), "format_mode", "auto"), "error|A preset needs a name."},
      {With(base, "format_mode", "auto"), "error|Unknown format mode \"auto\"."},
      {With(base, "format_mode", "Preset"), "error|Unknown format mode \"Preset\"."},
      {With(base, "format_mode", "a\"b\\c"), "error|Unknown format mode \"a\\\"b\\\\c\"."},
      {With(With(base, "format_mode", "auto"), "max_comments", "-1"), "error|Unknown format mode \"auto\"."},
      {With(base, "max_comments", "-1"), "error|Max comments must be a non-negative number."},
      {With(base, "max_comments", "abc"), "error|Max comments must be a non-negative number."},
      {With(base, "max_comments", "1.5"), "error|Max comments must be a non-negative number."},
      {With(base, "max_comments", "99999999999999999999"), "error|Max comments must be a non-negative number."},
      // Checked even when the comment settings are about to be cleared.
      {With(Without(base, "write_info_json"), "max_comments", "x"),
       "error|Max comments must be a non-negative number."},
  };
  // Each refusal still answers with the 303 back to /settings, carrying an error flash.
  for (const Case& c : cases) {
    EXPECT_EQ(PostBack("/settings/presets", c.form), c.flash) << Encode(c.form);
  }
  // No refused create may leave a row behind.
  EXPECT_TRUE(Presets().empty());

  // An edit that fails leaves the stored preset as it was.
  const models::Preset stored = Create(With(base, "description", "before"));
  // The edit target is built from the stored ID, as the page's edit form would post it.
  const std::string target = "/settings/presets/" + std::to_string(stored.ID);
  EXPECT_EQ(PostBack(target, With(With(base, "description", "after"), "max_comments", "-1")),
            "error|Max comments must be a non-negative number.");
  // An empty name is refused on edit as well as on create.
  EXPECT_EQ(PostBack(target, With(base, "name", "")), "error|A preset needs a name.");
  // Both failed edits left the stored preset unchanged, including its description and name.
  ASSERT_EQ(Presets().size(), 1u);
  EXPECT_EQ(Presets()[0].Description, "before");
  EXPECT_EQ(Presets()[0].Name, "Clips");
}

TEST_F(SettingsTest, CreateStoresTheFormTrimmingOnlyWhatItShould) {
  // Only the name, comment_sort, max_comments and comment_extractor_args are trimmed; description,
  // custom_format and custom_flags keep their spaces, as the checks below show.
  Form form = {{"name", "  Audio only  "},
               {"description", "  kept as typed  "},
               {"is_default", "1"},
               {"format_mode", "preset"},
               {"format", "bestvideo+bestaudio"},
               {"quality", "1080"},
               {"custom_format", " bv*+ba "},
               {"extract_audio", "1"},
               {"audio_format", "flac"},
               {"embed_subs", "1"},
               {"sub_langs", "en,de"},
               {"embed_thumbnail", "on"},  // only exactly "1" ticks a box
               {"write_info_json", "1"},
               {"write_comments", "1"},
               {"comment_sort", "  top "},
               {"max_comments", " 100 "},
               {"comment_extractor_args", "  youtube:player_client=web  "},
               {"custom_flags", "  --limit-rate 1M "}};
  const models::Preset p = Create(form);
  EXPECT_EQ(p.Name, "Audio only");
  EXPECT_EQ(p.Description, "  kept as typed  ");
  EXPECT_TRUE(p.IsDefault);
  EXPECT_EQ(p.FormatMode, "preset");
  EXPECT_EQ(p.Format, "bestvideo+bestaudio");
  EXPECT_EQ(p.Quality, "1080");
  EXPECT_EQ(p.CustomFormat, " bv*+ba ");
  EXPECT_TRUE(p.ExtractAudio);
  EXPECT_EQ(p.AudioFormat, "flac");
  EXPECT_TRUE(p.EmbedSubs);
  EXPECT_EQ(p.SubLangs, "en,de");
  // embed_thumbnail was sent as "on" and embed_metadata was not sent at all; both store false.
  EXPECT_FALSE(p.EmbedThumbnail);
  EXPECT_FALSE(p.EmbedMetadata);
  EXPECT_TRUE(p.WriteInfoJSON);
  EXPECT_TRUE(p.WriteComments);
  EXPECT_EQ(p.CommentSort, "top");
  EXPECT_EQ(p.MaxComments, 100);
  EXPECT_EQ(p.CommentExtractorArgs, "youtube:player_client=web");
  EXPECT_EQ(p.CustomFlags, "  --limit-rate 1M ");

  // Blank max comments stores 0; an empty format mode is accepted.
  const models::Preset blank = Create(With(With(PresetForm("Blank"), "max_comments", "  "), "format_mode", ""));
  EXPECT_EQ(blank.MaxComments, 0);
  EXPECT_EQ(blank.FormatMode, "");
}

TEST_F(SettingsTest, CommentSettingsAreKeptOnlyWithBothBoxesTicked) {
  struct Case {
    const char* name;
    bool info_json;
    bool comments;
    bool kept;
  };
  // The comment settings survive only when both write_info_json and write_comments are ticked;
  // otherwise all three comment fields are cleared.
  const Case cases[] = {
      {"both", true, true, true},
      {"comments without info json", false, true, false},
      {"info json without comments", true, false, false},
      {"neither", false, false, false},
  };
  for (const Case& c : cases) {
    Form form = PresetForm(c.name);
    // write_info_json is removed first and then added back only when ticked, so it appears at most
    // once in the body.
    form = Without(form, "write_info_json");
    if (c.info_json) form.emplace_back("write_info_json", "1");
    if (c.comments) form.emplace_back("write_comments", "1");
    // All three comment fields are filled in every case, so a cleared field shows up as a
    // difference.
    form = With(With(With(form, "comment_sort", "newest"), "max_comments", "50"), "comment_extractor_args", "x:y=1");
    const models::Preset p = Create(form);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p.WriteInfoJSON, c.info_json);
    EXPECT_EQ(p.WriteComments, c.kept);
    EXPECT_EQ(p.CommentSort, c.kept ? "newest" : "");
    EXPECT_EQ(p.MaxComments, c.kept ? 50 : 0);
    EXPECT_EQ(p.CommentExtractorArgs, c.kept ? "x:y=1" : "");
  }
}

TEST_F(SettingsTest, EditAndDeleteAPreset) {
  const models::Preset first = Create(With(PresetForm("First"), "is_default", "1"));
  const std::string target = "/settings/presets/" + std::to_string(first.ID);

  // Every field is written from the form, unticked boxes included.
  Form edit = With(With(With(PresetForm(" Renamed "), "format_mode", "custom"), "custom_format", "worst"),
                   "embed_thumbnail", "0");
  EXPECT_EQ(PostBack(target, edit), "success|Preset updated.");
  auto stored = web_.pipeline().presets.GetByID(first.ID);
  ASSERT_TRUE(stored.ok());
  // The name was sent as " Renamed " and is stored trimmed, the same as on create.
  EXPECT_EQ(stored->Name, "Renamed");
  EXPECT_EQ(stored->FormatMode, "custom");
  EXPECT_EQ(stored->CustomFormat, "worst");
  EXPECT_FALSE(stored->IsDefault);
  EXPECT_FALSE(stored->EmbedThumbnail);
  EXPECT_TRUE(stored->EmbedMetadata);

  // A second preset may not take the first one's name.
  const models::Preset second = Create(PresetForm("Second"));
  {
    // The capture lives only in this block, so the counts cover just these two posts.
    testing::LogCapture logs;
    // A name clash answers with a generic error flash; each failing post is logged once under the
    // same message.
    EXPECT_EQ(PostBack("/settings/presets/" + std::to_string(second.ID), PresetForm("Renamed")),
              "error|Couldn't update this preset.");
    EXPECT_EQ(PostBack("/settings/presets", PresetForm("Renamed")), "error|Couldn't create this preset.");
    EXPECT_EQ(logs.WithMessage("Couldn't update this preset.").size(), 1u);
    EXPECT_EQ(logs.WithMessage("Couldn't create this preset.").size(), 1u);
  }

  // A delete needs no form fields.
  EXPECT_EQ(PostBack(target + "/delete", {}), "success|Preset deleted.");
  ASSERT_EQ(Presets().size(), 1u);
  EXPECT_EQ(Presets()[0].Name, "Second");

  // The deleted one is gone for edits; ids must be numbers.
  ResponseRecorder gone = Post(target, PresetForm("Again"));
  EXPECT_EQ(gone.Status(), 404);
  EXPECT_EQ(gone.Body(), "Not found\n");
  // IDs that do not parse as a number, including "1x" and a space, are refused with 400 before any
  // lookup.
  for (const std::string bad : {"/settings/presets/abc", "/settings/presets/1x/delete", "/settings/presets/ /delete"}) {
    ResponseRecorder w = Post(bad, PresetForm("Again"));
    EXPECT_EQ(w.Status(), 400) << bad;
    EXPECT_EQ(w.Body(), "Invalid ID\n") << bad;
  }
}

TEST_F(SettingsTest, SavingTheGlobalSettings) {
  // The cookies text is stored verbatim, tabs and newlines included.
  EXPECT_EQ(
      PostBack("/settings", {{"refresh_interval", "12"},
                             {"auto_refresh_library", "1"},
                             {"auto_refresh_downloads", "1"},
                             {"cookies", "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t0\tk\tv\n"}}),
      "success|Settings saved.");
  EXPECT_EQ(Setting("refresh_interval"), "12");
  EXPECT_EQ(Setting("auto_refresh_library"), "1");
  EXPECT_EQ(Setting("auto_refresh_downloads"), "1");
  EXPECT_EQ(Setting("cookies"), "# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tFALSE\t0\tk\tv\n");

  // Unticked boxes are absent from the form and store "0"; an empty interval
  // keeps the stored one; empty cookies clear them.
  EXPECT_EQ(PostBack("/settings", {{"refresh_interval", ""}, {"cookies", ""}}), "success|Settings saved.");
  EXPECT_EQ(Setting("refresh_interval"), "12");
  EXPECT_EQ(Setting("auto_refresh_library"), "0");
  EXPECT_EQ(Setting("auto_refresh_downloads"), "0");
  EXPECT_EQ(Setting("cookies"), "");
  auto typed = web_.pipeline().settings.GetAll();
  ASSERT_TRUE(typed.ok());
  EXPECT_FALSE(typed->AutoRefreshDownloads);

  // The interval is stored as typed; the range belongs to the form.
  EXPECT_EQ(PostBack("/settings", {{"refresh_interval", "abc"}, {"auto_refresh_library", "yes"}}),
            "success|Settings saved.");
  EXPECT_EQ(Setting("refresh_interval"), "abc");
  EXPECT_EQ(Setting("auto_refresh_library"), "0");
  typed = web_.pipeline().settings.GetAll();
  ASSERT_TRUE(typed.ok()) << typed.error().Text();
  EXPECT_EQ(typed->RefreshInterval, 5);
}

TEST_F(SettingsTest, StoreFailures) {
  const models::Preset p = Create(PresetForm("Kept"));
  // Closing the database makes every later read and write fail, which drives each handler down its
  // error path.
  ASSERT_TRUE(web_.pipeline().tdb().db().Close().ok());
  testing::LogCapture logs;

  const std::string settings_flash = PostBack("/settings", {{"refresh_interval", "7"}, {"auto_refresh_library", "1"}});
  // The flash names only the first failing write, even though several settings are posted.
  EXPECT_TRUE(settings_flash.starts_with("error|Some settings couldn't be saved: ")) << settings_flash;
  // The first failure is the one shown, once.
  EXPECT_EQ(settings_flash.find("Some settings", 10), std::string::npos) << settings_flash;
  ASSERT_EQ(logs.WithMessage("failed to update settings").size(), 1u);
  EXPECT_TRUE(logs.WithMessage("failed to update settings")[0].contains("err"));

  // Tool settings and preset writes each answer with their own generic error flash.
  EXPECT_EQ(PostBack("/settings/tools", {{"tool_auto_update", "1"}}), "error|Couldn't save the tool settings.");
  EXPECT_EQ(PostBack("/settings/presets", PresetForm("New")), "error|Couldn't create this preset.");
  EXPECT_EQ(PostBack("/settings/presets/" + std::to_string(p.ID) + "/delete", {}),
            "error|Couldn't delete this preset.");
  EXPECT_EQ(logs.WithMessage("Couldn't delete this preset.").size(), 1u);

  // Rendering the page needs the preset list, so a failed read gives a 500 with a generic body
  // instead of a redirect, and one "list presets" log record.
  ResponseRecorder page = web_.Do("GET", "/settings", {{"Cookie", session_}});
  EXPECT_EQ(page.Status(), 500);
  EXPECT_EQ(page.Body(), "Something went wrong. Please try again.\n");
  EXPECT_EQ(logs.WithMessage("list presets").size(), 1u);
}

TEST_F(SettingsTest, ThePageShowsPresetsWithTheirFlags) {
  EXPECT_TRUE(Contains(Page(), "No presets yet. Create one below."));

  // The name and description hold '<', '>' and '&', so the page's escaping can be checked.
  Create(With(With(With(With(PresetForm("Clips <720>"), "format_mode", "preset"), "quality", "720"), "description",
                   "Small & quick"),
              "is_default", "1"));
  // PresetForm already ticks write_info_json, so adding write_comments keeps the comment settings
  // and the max_comments value.
  Create(With(With(PresetForm("Archive"), "write_comments", "1"), "max_comments", "100"));
  const std::string page = Page();
  EXPECT_FALSE(Contains(page, "No presets yet."));

  // Sorted by name, escaped, the default badged, each with its effective
  // flags and its own edit and delete targets.
  const std::size_t archive = page.find("<h3>Archive</h3>");
  const std::size_t clips = page.find("<h3>Clips &lt;720&gt; <span class=\"badge\">default</span></h3>");
  ASSERT_NE(archive, std::string::npos) << page;
  ASSERT_NE(clips, std::string::npos) << page;
  EXPECT_LT(archive, clips);
  EXPECT_TRUE(Contains(page, "<p class=\"preset-description\">Small &amp; quick</p>"));
  // Archive uses the default format mode, so its flags have no -f. Clips uses preset mode with
  // quality 720, which shows as -f best[height<=720]/best, escaped in the HTML.
  EXPECT_TRUE(Contains(page,
                       "<pre class=\"preset-flags\">--embed-thumbnail --embed-metadata --write-info-json "
                       "--write-comments --extractor-args youtube:max_comments=100</pre>"));
  EXPECT_TRUE(Contains(page,
                       "<pre class=\"preset-flags\">-f best[height&lt;=720]/best --embed-thumbnail --embed-metadata "
                       "--write-info-json</pre>"));
  const auto presets = Presets();
  // Each stored preset gets its own edit and delete form action, built from its ID.
  for (const models::Preset& p : presets) {
    const std::string id = std::to_string(p.ID);
    EXPECT_TRUE(Contains(page, "action=\"/settings/presets/" + id + "\"")) << id;
    EXPECT_TRUE(Contains(page, "action=\"/settings/presets/" + id + "/delete\"")) << id;
  }
  EXPECT_TRUE(Contains(page, "Delete the preset “Clips &lt;720&gt;”?"));

  // The edit form shows the stored values; the create form its defaults.
  const std::size_t create = page.find("<h2 id=\"create-preset\">Create Preset</h2>");
  ASSERT_NE(create, std::string::npos);
  const std::string edit_forms = page.substr(0, create);
  const std::string create_form = page.substr(create);
  // The edit forms show stored values: the selected quality, max comments 100 and the ticked
  // comments box.
  EXPECT_TRUE(Contains(edit_forms, "name=\"quality\">"));
  EXPECT_TRUE(Contains(edit_forms, "<option value=\"720\" selected>720p</option>"));
  EXPECT_TRUE(Contains(edit_forms, "name=\"max_comments\" min=\"0\" value=\"100\""));
  EXPECT_TRUE(Contains(edit_forms, "name=\"write_comments\" value=\"1\" checked"));
  // The create form shows the defaults: format mode default, subtitles "en", thumbnail and info
  // json ticked, comments and default not ticked.
  EXPECT_TRUE(Contains(create_form, "action=\"/settings/presets\""));
  EXPECT_TRUE(Contains(create_form, "name=\"name\" required value=\"\""));
  EXPECT_TRUE(Contains(create_form, "name=\"format_mode\" value=\"default\" checked"));
  EXPECT_TRUE(Contains(create_form, "name=\"sub_langs\" value=\"en\""));
  EXPECT_TRUE(Contains(create_form, "name=\"embed_thumbnail\" value=\"1\" checked"));
  EXPECT_TRUE(Contains(create_form, "name=\"write_info_json\" value=\"1\" checked"));
  EXPECT_FALSE(Contains(create_form, "name=\"write_comments\" value=\"1\" checked"));
  EXPECT_FALSE(Contains(create_form, "name=\"is_default\" value=\"1\" checked"));
  EXPECT_TRUE(Contains(create_form, "<button type=\"submit\">Create Preset</button>"));
  EXPECT_TRUE(Contains(create_form, "yt-dlp options managed by FrameStash"));
  EXPECT_FALSE(Contains(create_form, "--download-archive"));  // the download variant of the notes
}

TEST_F(SettingsTest, ThePageShowsTheSettingsAndTheTheme) {
  // The cookies text holds a tab and markup, to check that the textarea escapes '<' and '>' but
  // keeps the tab.
  ASSERT_TRUE(web_.pipeline().settings.SetCookies("a\t<b>").ok());
  ASSERT_TRUE(web_.pipeline().settings.SetRefreshInterval("9").ok());
  ASSERT_TRUE(web_.pipeline().settings.SetAutoRefreshLibrary(true).ok());
  ASSERT_TRUE(web_.pipeline().settings.SetAutoRefreshDownloads(false).ok());
  std::string page = Page();
  EXPECT_TRUE(Contains(page, "<title>Settings - FrameStash</title>"));
  EXPECT_TRUE(Contains(page, "href=\"/settings\" class=\"active\""));
  // The settings page carries no meta refresh, even with library auto-refresh switched on.
  EXPECT_FALSE(Contains(page, "http-equiv=\"refresh\""));
  EXPECT_TRUE(Contains(page, "name=\"refresh_interval\" min=\"1\" max=\"300\" value=\"9\""));
  EXPECT_TRUE(Contains(page, "name=\"auto_refresh_library\" value=\"1\" checked"));
  EXPECT_FALSE(Contains(page, "name=\"auto_refresh_downloads\" value=\"1\" checked"));
  EXPECT_TRUE(Contains(page, ">a\t&lt;b&gt;</textarea>"));

  struct Case {
    std::string cookie;
    std::string active;
  };
  // With no theme cookie the page marks "auto" as active, and an unknown theme marks no button at
  // all.
  for (const Case& c : {Case{"", "auto"}, Case{"dark", "dark"}, Case{"light", "light"}, Case{"sepia", ""}}) {
    page = Page(c.cookie);
    // Counting the marked buttons makes sure at most one is active, not merely that the expected
    // one is.
    int marked = 0;
    for (const std::string theme : {"light", "dark", "auto"}) {
      const bool on = Contains(page,
                               "<form method=\"post\" action=\"/theme\"><button type=\"submit\" name=\"theme\" "
                               "value=\"" +
                                   theme + "\" class=\"active\"");
      EXPECT_EQ(on, theme == c.active) << c.cookie << " " << theme;
      marked += on ? 1 : 0;
    }
    EXPECT_EQ(marked, c.active.empty() ? 0 : 1);
  }
}

TEST_F(SettingsTest, TheToolsTable) {
  const std::string bin = web_.cfg().BinDir;
  struct Case {
    std::string name;
    std::function<void(config::Config&)> set;
    std::vector<std::string> want;
  };
  // The cases run in order on the same config, and each set builds on the changes before it.
  const Case cases[] = {
      {"external yt-dlp, managed deno not installed",
       [](config::Config&) {},
       {"<tr><th scope=\"row\">yt-dlp</th><td>2025.01.15</td><td><code>" + dir() +
            "/yt-dlp</code></td><td>external</td>",
        "<tr><th scope=\"row\">JS runtime (deno)</th><td>not installed</td><td><code>" + bin +
            "/deno</code></td><td>managed</td>",
        "Last automatic check: never"}},
      {"managed yt-dlp missing, managed deno installed",
       [&](config::Config& c) {
         // yt-dlp becomes managed at a path where no file exists, so it shows as not installed,
         // while a fake deno is now written at the managed path.
         c.YTDLPManaged = true;
         c.YTDLPPath = bin + "/yt-dlp";
         WriteAll(c.DenoPath, FakeTool("deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)"), 0755);
       },
       {"<td>not installed</td><td><code>" + bin + "/yt-dlp</code></td><td>managed</td>",
        "<td>2.1.4</td><td><code>" + bin + "/deno</code></td><td>managed</td>"}},
      {"external tools with updates, deno printing nothing",
       [&](config::Config& c) {
         // Both tools are switched to external with updates enabled. This deno prints no version,
         // so it shows as not installed even though the file exists.
         c.YTDLPManaged = false;
         c.YTDLPPath = dir() + "/yt-dlp";
         c.UpdateExternalTools = true;
         c.DenoManaged = false;
         c.DenoPath = dir() + "/deno";
         WriteAll(c.DenoPath, "#!/bin/sh\nexit 0\n", 0755);
       },
       {"<td>2025.01.15</td><td><code>" + dir() + "/yt-dlp</code></td><td>external, updates enabled</td>",
        "<td>not installed</td><td><code>" + dir() + "/deno</code></td><td>external, updates enabled</td>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set(web_.cfg());
    // A new handler after each config change keeps cached versions from an earlier case out of
    // this one.
    Rebuild();
    const std::string page = Page();
    for (const std::string& want : c.want) EXPECT_TRUE(Contains(page, want)) << want << "\n" << page;
  }

  // The switches and the last check, in local time to the minute.
  ASSERT_TRUE(web_.pipeline().settings.SetToolAutoUpdate(true).ok());
  ASSERT_TRUE(web_.pipeline().settings.SetJSRuntimeEnabled(true).ok());
  // A fixed UTC instant; the page shows it in local time, and only the first 16 characters of
  // FormatLocalTime are compared, so seconds do not matter.
  auto at = util::ParseRFC3339("2026-03-01T03:04:59Z");
  ASSERT_TRUE(at.ok());
  ASSERT_TRUE(web_.pipeline().settings.SetToolsCheckedAt(*at).ok());
  const std::string page = Page();
  EXPECT_TRUE(Contains(page, "name=\"tool_auto_update\" value=\"1\" checked"));
  EXPECT_TRUE(Contains(page, "name=\"js_runtime_enabled\" value=\"1\" checked"));
  EXPECT_TRUE(Contains(page, "Last automatic check: " + util::FormatLocalTime(*at).substr(0, 16) + "</p>"));
}

TEST_F(SettingsTest, SwitchingTheJSRuntimeOnInstallsDenoInTheBackground) {
  auto gate = std::make_shared<Gate>();
  PublishDeno(FakeTool("deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)"), gate);
  // The page shows deno not installed before the switch.
  EXPECT_TRUE(Contains(Page(), "<td>not installed</td><td><code>" + web_.cfg().DenoPath));

  // The answer does not wait for the download, which the gate holds back.
  EXPECT_EQ(PostBack("/settings/tools", {{"tool_auto_update", "1"}, {"js_runtime_enabled", "1"}}),
            "success|Tool settings saved. The JS runtime is downloading in the background.");
  EXPECT_EQ(Setting("tool_auto_update"), "1");
  EXPECT_EQ(Setting("js_runtime_enabled"), "1");
  // A request for the archive shows the background install has started and is now blocked on the
  // gate.
  ASSERT_TRUE(WaitFor([&] { return releases_.RequestCount(ReleaseServer::AssetPath(kDenoRepo, kDenoAsset)) > 0; }));
  // While it is blocked, nothing is installed yet.
  EXPECT_TRUE(Contains(Page(), "<td>not installed</td><td><code>" + web_.cfg().DenoPath));

  // A second switch while the first install runs is answered the same way;
  // the manager lets only one install run.
  EXPECT_EQ(PostBack("/settings/tools", {{"js_runtime_enabled", "1"}}),
            "success|Tool settings saved. The JS runtime is downloading in the background.");

  // Opening the gate lets the held download finish, so the install can complete.
  gate->Open();
  // The install empties the version cache when it is done, so the page
  // probes the new deno without waiting for the cache to expire.
  EXPECT_TRUE(WaitFor([&] { return Contains(Page(), "<td>2.1.4</td><td><code>" + web_.cfg().DenoPath); }));
  EXPECT_TRUE(tools::Installed(web_.cfg().DenoPath));

  // Installed: switching on again has nothing to start; off never does.
  EXPECT_EQ(PostBack("/settings/tools", {{"js_runtime_enabled", "1"}}), "success|Tool settings saved.");
  EXPECT_EQ(PostBack("/settings/tools", {}), "success|Tool settings saved.");
  EXPECT_EQ(Setting("tool_auto_update"), "0");
  EXPECT_EQ(Setting("js_runtime_enabled"), "0");
}

TEST_F(SettingsTest, NoBackgroundInstallForAnExternalDeno) {
  web_.cfg().DenoManaged = false;
  web_.cfg().DenoPath = dir() + "/no-deno";
  // An external deno is never installed by the manager, so the release host gets no request at
  // all.
  EXPECT_EQ(PostBack("/settings/tools", {{"js_runtime_enabled", "1"}}), "success|Tool settings saved.");
  EXPECT_TRUE(releases_.Requests().empty());
}

TEST_F(SettingsTest, AFailedBackgroundInstallIsLogged) {
  testing::LogCapture logs;
  PublishDeno(FakeTool("deno 2.1.4"));
  // A checksum that does not match the archive.
  releases_.ServeAsset(kDenoRepo, std::string(kDenoAsset) + ".sha256sum",
                       Body(Sha256Hex("other bytes") + "  " + kDenoAsset + "\n"));
  EXPECT_EQ(PostBack("/settings/tools", {{"js_runtime_enabled", "1"}}),
            "success|Tool settings saved. The JS runtime is downloading in the background.");
  // The install runs in the background, so the test polls for the log record instead of reading it
  // from the response.
  ASSERT_TRUE(WaitFor([&] { return !logs.WithMessage("JS runtime install failed").empty(); }));
  const auto record = logs.WithMessage("JS runtime install failed")[0];
  EXPECT_EQ(record["level"], "ERROR");
  // The error in the record carries the "install deno: " prefix.
  EXPECT_TRUE(Contains(record.value("err", ""), "install deno: ")) << record.dump();
  // A failed install leaves no deno behind, and the page still says not installed.
  EXPECT_FALSE(tools::testing::Exists(web_.cfg().DenoPath));
  EXPECT_TRUE(Contains(Page(), "<td>not installed</td><td><code>" + web_.cfg().DenoPath));
}

TEST_F(SettingsTest, AnInstallStillRunningEndsWithTheHandler) {
  auto gate = std::make_shared<Gate>();
  PublishDeno(FakeTool("deno 2.1.4"), gate);
  EXPECT_EQ(PostBack("/settings/tools", {{"js_runtime_enabled", "1"}}),
            "success|Tool settings saved. The JS runtime is downloading in the background.");
  // The install is started and held on the gate before the handler is destroyed.
  ASSERT_TRUE(WaitFor([&] { return releases_.RequestCount(ReleaseServer::AssetPath(kDenoRepo, kDenoAsset)) > 0; }));
  // Rebuilding destroys the handler: its install is cancelled and waited
  // for instead of running on against a handler that is gone.
  Rebuild();
  EXPECT_FALSE(tools::testing::Exists(web_.cfg().DenoPath));
  // BinDir is empty, so the cancelled install left no partial file behind.
  EXPECT_TRUE(tools::testing::ListDir(web_.cfg().BinDir).empty());
  // Opened last, so the release server's held response can end.
  gate->Open();
}

TEST_F(SettingsTest, UpdateNowReportsTheSummaryOrTheFailure) {
  struct Case {
    std::string name;
    std::string ytdlp_update;
    std::string deno;  // a managed deno's script; empty for none
    std::string flash;
  };
  // The updater prints a progress line, colour codes and trailing blank lines; the flash keeps
  // only the "Updated" line, with the colour codes removed.
  const Case cases[] = {
      {"success", "printf 'Updating to 2025.02.02\\nUpdated yt-dlp to \\033[0;32mstable@2025.02.02\\033[0m\\n\\n'", "",
       "success|yt-dlp: Updated yt-dlp to stable@2025.02.02"},
      {"failure", "echo 'ERROR: Unable to download'; exit 1", "",
       "error|Tool update failed: update yt-dlp: exit status 1: ERROR: Unable to download"},
      {"summary before the failure", "echo 'yt-dlp is up to date'", FakeTool("deno 2.1.4", "error: no network\n", 1),
       "error|yt-dlp: yt-dlp is up to date Tool update failed: update deno: exit status 1: error: no network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the yt-dlp script and removes deno, so only the case with a deno script
    // has a managed deno to update.
    ManagedYTDLP(c.ytdlp_update);
    std::filesystem::remove(web_.cfg().DenoPath);
    if (!c.deno.empty()) WriteAll(web_.cfg().DenoPath, c.deno, 0755);
    testing::LogCapture logs;
    EXPECT_EQ(PostBack("/settings/tools/update", {}), c.flash);
    // Every error flash is logged once, with a message equal to the flash text after "error|".
    if (c.flash.starts_with("error|")) {
      ASSERT_EQ(logs.WithMessage(c.flash.substr(6)).size(), 1u);
    }
  }

  // The version cache is emptied after an update, so the next page shows
  // what the updater left.
  ManagedYTDLP("echo 2025.03.03 > '" + dir() + "/ytdlp-version'; echo done");
  std::filesystem::remove(web_.cfg().DenoPath);
  EXPECT_TRUE(Contains(Page(), "<td>2025.01.15</td>"));
  EXPECT_EQ(PostBack("/settings/tools/update", {}), "success|yt-dlp: done");
  EXPECT_TRUE(Contains(Page(), "<td>2025.03.03</td>"));

  // No tool under FrameStash's control.
  web_.cfg().YTDLPManaged = false;
  web_.cfg().DenoManaged = false;
  // With neither tool managed, "Update Now" answers with a success flash saying there is nothing
  // to do.
  EXPECT_EQ(PostBack("/settings/tools/update", {}),
            "success|Nothing to update: no tool is under FrameStash's control.");
}

TEST_F(SettingsTest, UpdateNowHoldsOnlyItsOwnRequest) {
  const std::string started = dir() + "/update-started";
  const std::string release = dir() + "/update-release";
  // The updater appends "run" to the started file, then waits until the release file exists, so
  // the first request stays busy as long as the test needs.
  ManagedYTDLP("echo run >> '" + started + "'; while [ ! -e '" + release +
               "' ]; do sleep 0.05; done; echo 'Updated yt-dlp to stable@2025.02.02'");
  std::string first_flash;
  // The first press runs on its own thread because it blocks until the release file appears.
  std::thread first([&] { first_flash = PostBack("/settings/tools/update", {}); });
  // Whatever happens below, the updater is let go and the request joined.
  util::ScopeGuard finish([&] {
    std::ofstream(release) << "go";
    first.join();
  });
  ASSERT_TRUE(WaitFor([&] { return tools::testing::Exists(started); }));

  // While it waits: a second press gets the busy answer at once, and the
  // other pages and operations answer as usual.
  EXPECT_EQ(PostBack("/settings/tools/update", {}), "success|An install or update is already running.");
  EXPECT_TRUE(Contains(Page(), "<h1>Settings</h1>"));
  EXPECT_EQ(PostBack("/settings", {{"auto_refresh_downloads", "1"}}), "success|Settings saved.");
  // The release file does not exist yet, so the first update was still running during all of the
  // checks above.
  EXPECT_FALSE(tools::testing::Exists(release));

  // Releases the updater and joins the thread now, so first_flash can be read safely.
  finish.Run();
  EXPECT_EQ(first_flash, "success|yt-dlp: Updated yt-dlp to stable@2025.02.02");
  // A single "run" line shows the second press never started the updater.
  EXPECT_EQ(tools::testing::ReadFile(started), "run\n");
}

}  // namespace
}  // namespace framestash::handler
