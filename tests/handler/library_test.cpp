// The library pages and the media endpoint through the whole request chain,
// on a real library directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "handler/handler.h"
#include "support/web_fixture.h"
#include "util/format.h"
#include "web/assets.h"

namespace framestash::handler {
namespace {

namespace fs = std::filesystem;
using testing::WebFixture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches without overlap, since the search resumes after each match: count("aaa", "aa") is
// 1.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A signed-in client of a fresh web interface, with helpers that lay out
// the library.
class LibraryPages : public ::testing::Test {
 protected:
  // web_ is declared before session_, so the web interface is constructed before SignIn is called
  // on it; each test gets a fresh interface and session.
  LibraryPages() : session_(web_.SignIn()) {}

  // The library directory of the pipeline; path joins a relative name to it with '/'.
  std::string root() { return web_.pipeline().library(); }
  std::string path(const std::string& rel) { return root() + "/" + rel; }

  void write(const std::string& rel, const std::string& content) {
    // Parent directories are created first, so any nesting depth can be written in one call; an
    // existing file is overwritten.
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }

  // An item directory with a marker naming it, and the given files.
  void item(const std::string& rel, const std::string& name, const std::vector<std::string>& files = {},
            const std::string& extra_marker = "") {
    // The marker file is what makes a directory an item, as a folder without one is listed as a
    // folder; extra_marker is appended as further TOML lines, and each listed file holds
    // placeholder bytes, not real media.
    write(rel + "/.framestash-item.toml", "name = \"" + name + "\"\n" + extra_marker);
    for (const std::string& f : files) write(rel + "/" + f, "media bytes of " + f);
  }

  ResponseRecorder get(const std::string& target, WebFixture::Headers headers = {}) {
    // The session cookie is appended after the caller's headers, so a test's own Cookie header
    // comes first.
    headers.emplace_back("Cookie", session_);
    return web_.Do("GET", target, std::move(headers));
  }

  ResponseRecorder post(const std::string& target, const std::string& form = "") {
    // The form is sent as the body of a POST with the session cookie.
    return web_.PostForm(target, form, {{"Cookie", session_}});
  }

  // The flash a redirect set, as the next page shows it.
  std::string flashOf(const ResponseRecorder& w) {
    // Only the first flash cookie counts; with none, or with no banner on the next page, the
    // result is "".
    for (const std::string& line : w.SetCookies()) {
      if (line.starts_with("flash=")) {
        // Only "flash=value" is replayed, cut at the first ';' so the cookie attributes are left
        // out, together with the session on a GET of /library.
        ResponseRecorder page = web_.Do("GET", "/library", {{"Cookie", session_ + "; " + line.substr(0, line.find(';'))}});
        std::smatch m;
        // Group 1 is the flash kind from the class name, group 2 the banner text up to the next
        // tag.
        const std::regex banner("class=\"flash flash-(\\w+)\"[^>]*>([^<]*)<");
        if (!std::regex_search(page.Body(), m, banner)) return "";
        // The banner's text as the browser shows it.
        return m[1].str() + ": " + std::regex_replace(m[2].str(), std::regex("&#39;"), "'");
      }
    }
    return "";
  }

  WebFixture web_;
  std::string session_;
};

TEST_F(LibraryPages, PagingShowsFiftyItemsAPageAndEveryFolderOnEachPage) {
  // Zero-padded names make title order equal number order: "Clip 010" sorts after "Clip 009",
  // where "Clip 10" would sort before "Clip 9".
  for (int i = 1; i <= 120; ++i) {
    char rel[32];
    std::snprintf(rel, sizeof rel, "item-%03d", i);
    char name[32];
    std::snprintf(name, sizeof name, "Clip %03d", i);
    item(rel, name);
  }
  fs::create_directories(path("Archive"));
  fs::create_directories(path("Music"));

  struct Case {
    int page;
    int first;  // first clip number shown, 0 for none
    int shown;
    bool next;
  };
  // Pages of 50 over 120 items: 1-50, 51-100, 101-120 (20 items), and page 4 beyond the end shows
  // none.
  for (const Case& c : {Case{1, 1, 50, true}, Case{2, 51, 50, true}, Case{3, 101, 20, false}, Case{4, 0, 0, false}}) {
    SCOPED_TRACE("page " + std::to_string(c.page));
    ResponseRecorder w = get("/library?sort=title&page=" + std::to_string(c.page));
    ASSERT_EQ(w.Status(), 200);
    const std::string& body = w.Body();
    // Each tile has exactly one link starting href="/library/item/", so the count is the number of
    // items shown.
    EXPECT_EQ(count(body, "href=\"/library/item/"), static_cast<std::size_t>(c.shown));
    // The names just before and after the window must be absent: page 2 shows Clip 051 to Clip 100
    // but neither Clip 050 nor Clip 101.
    if (c.first > 0) {
      char first[32], before[32], last[32], after[32];
      std::snprintf(first, sizeof first, "Clip %03d", c.first);
      std::snprintf(before, sizeof before, "Clip %03d", c.first - 1);
      std::snprintf(last, sizeof last, "Clip %03d", c.first + c.shown - 1);
      std::snprintf(after, sizeof after, "Clip %03d", c.first + c.shown);
      EXPECT_TRUE(contains(body, first));
      EXPECT_TRUE(contains(body, last));
      EXPECT_FALSE(contains(body, before));
      EXPECT_FALSE(contains(body, after));
    }
    // Folders are not paged.
    EXPECT_TRUE(contains(body, "href=\"/library?path=/Archive\""));
    EXPECT_TRUE(contains(body, "href=\"/library?path=/Music\""));
    // The next link appears only while items remain and the previous one only after page 1; each
    // href is the kept query "sort=title&" plus page, with '&' written as &amp; in HTML.
    EXPECT_EQ(contains(body, "href=\"?sort=title&amp;page=" + std::to_string(c.page + 1) + "\""), c.next);
    EXPECT_EQ(contains(body, "href=\"?sort=title&amp;page=" + std::to_string(c.page - 1) + "\""), c.page > 1);
    // Even page 4, with no items, is no empty state, because the folders are listed on it.
    EXPECT_FALSE(contains(body, "No media found."));
  }
}

TEST_F(LibraryPages, SortIsRememberedAndFilterSearchesNamesAndPaths) {
  item("b-dir", "banana");
  item("a-dir", "Apple");
  item("c-dir", "cherry pie");
  fs::create_directories(path("Pies"));

  ResponseRecorder by_title = get("/library?sort=title");
  bool stored = false;
  for (const std::string& line : by_title.SetCookies()) {
    // The chosen sort is stored in the library_sort cookie.
    if (line.starts_with("library_sort=title;")) stored = true;
  }
  EXPECT_TRUE(stored);
  EXPECT_TRUE(contains(by_title.Body(), "<option value=\"title\" selected>Title</option>"));

  // Without a sort, the cookie decides.
  ResponseRecorder again = get("/library", {{"Cookie", "library_sort=title"}});
  const std::string& body = again.Body();
  // Title order puts Apple, banana and cherry pie in that sequence.
  ASSERT_LT(body.find("Apple"), body.find("banana"));
  ASSERT_LT(body.find("banana"), body.find("cherry pie"));

  // Filtering ignores case: "PIE" finds "cherry pie", and the box keeps the typed text.
  ResponseRecorder filtered = get("/library?filter=PIE");
  EXPECT_TRUE(contains(filtered.Body(), "cherry pie"));
  EXPECT_FALSE(contains(filtered.Body(), "banana"));
  EXPECT_TRUE(contains(filtered.Body(), "value=\"PIE\""));
  EXPECT_TRUE(contains(filtered.Body(), "path=/Pies")) << "folders are never filtered";
  // The filter also matches the item's directory path: "b-DIR" finds the item in b-dir, whose name
  // is banana.
  ResponseRecorder by_path = get("/library?filter=b-DIR");
  EXPECT_TRUE(contains(by_path.Body(), "banana"));
  EXPECT_FALSE(contains(by_path.Body(), "Apple"));
}

TEST_F(LibraryPages, ListingShowsTilesBadgesBreadcrumbsAndTheEmptyState) {
  ResponseRecorder empty = get("/library");
  ASSERT_EQ(empty.Status(), 200);
  EXPECT_TRUE(contains(empty.Body(), "<title>Library - FrameStash</title>"));
  EXPECT_TRUE(contains(empty.Body(), "No media found."));
  EXPECT_TRUE(contains(empty.Body(), "<a href=\"/download\">Start a download</a> or add existing files."));
  EXPECT_TRUE(contains(empty.Body(), "placeholder=\"Search...\""));
  EXPECT_TRUE(contains(empty.Body(), ">Filter</button>"));
  EXPECT_FALSE(contains(empty.Body(), "breadcrumbs")) << "no breadcrumbs at the root";
  EXPECT_FALSE(contains(empty.Body(), "class=\"pagination\""));
  EXPECT_FALSE(contains(empty.Body(), "http-equiv=\"refresh\""));
  // The listing reloads itself when the settings ask for it; item pages never do.
  ASSERT_TRUE(web_.pipeline().settings.SetAutoRefreshLibrary(true).ok());
  ASSERT_TRUE(web_.pipeline().settings.SetRefreshInterval("7").ok());
  EXPECT_TRUE(contains(get("/library").Body(), "<meta http-equiv=\"refresh\" content=\"7\">"));

  // file_durations maps ep.mp4 to 65 seconds, which the tile shows as 1:05.
  item("Shows/Season 1/one", "One file", {"ep.mp4"}, "[file_durations]\n\"ep.mp4\" = 65\n");
  item("Shows/Season 1/song", "A song", {"song.mp3"});
  item("Shows/Season 1/none", "Nothing yet");
  item("Shows/Season 1/three", "Three", {"a.mp4", "b.mp4", "c.mkv"});
  item("Shows/Season 1/six", "Six", {"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4", "6.mp4"});
  fs::create_directories(path("Shows/Season 1/Extras"));

  EXPECT_FALSE(contains(get("/library/item/Shows/Season%201/one").Body(), "http-equiv=\"refresh\""));
  // The path is given without a leading slash and with an escaped space.
  ResponseRecorder w = get("/library?path=Shows/Season%201");
  ASSERT_EQ(w.Status(), 200);
  const std::string& body = w.Body();
  // Breadcrumbs: Home, then every element with the path so far.
  EXPECT_TRUE(contains(body, "<a href=\"/library\">Home</a>"));
  // Breadcrumb links carry a leading slash and escape every '/' as %2F, while the folder link
  // below escapes the current path and appends "/Extras" unescaped.
  EXPECT_TRUE(contains(body, "<a href=\"/library?path=%2FShows\">Shows</a>"));
  EXPECT_TRUE(contains(body,
                       "<a href=\"/library?path=%2FShows%2FSeason%201\" class=\"current\" aria-current=\"page\">Season "
                       "1</a>"));
  // The search keeps the folder.
  EXPECT_TRUE(contains(body, "name=\"path\" value=\"Shows/Season 1\""));
  // A folder links below the current path.
  EXPECT_TRUE(contains(body, "href=\"/library?path=Shows%2FSeason%201/Extras\""));

  // The tile class follows the files: video for the mp4, audio for the mp3, and no kind for an
  // item without files.
  EXPECT_TRUE(contains(body, "class=\"media-item video\" href=\"/library/item/Shows/Season%201/one\""));
  EXPECT_TRUE(contains(body, "class=\"media-item audio\" href=\"/library/item/Shows/Season%201/song\""));
  EXPECT_TRUE(contains(body, "class=\"media-item\" href=\"/library/item/Shows/Season%201/none\""));
  EXPECT_TRUE(contains(body, "src=\"/media/item/Shows/Season%201/one/thumbnail?file=ep.mp4\" alt=\"\" loading=\"lazy\""));
  EXPECT_TRUE(contains(body, "<span class=\"media-duration\">1:05</span>"));
  EXPECT_TRUE(contains(body, "<img src=\"/static/icons/video-icon.svg\""));
  // Three files give count-3, six give count-many with four tiles and a "+2" badge for the
  // remaining two.
  EXPECT_TRUE(contains(body, "media-thumbnail count-3"));
  EXPECT_TRUE(contains(body, "media-thumbnail count-many"));
  EXPECT_TRUE(contains(body, "<span class=\"thumb-more\">+2</span>"));
  EXPECT_TRUE(contains(body, "<span class=\"thumb-count\">6 files</span>"));
  EXPECT_TRUE(contains(body, "<span class=\"thumb-count\">3 files</span>"));
  EXPECT_FALSE(contains(body, "+0<")) << "no extra badge for three files";
  // The items contribute one, one, three and four thumbnails: six files are capped at four tiles,
  // and the item with no files has none, so 9 in all.
  EXPECT_EQ(count(body, "/thumbnail?file="), 1u + 1u + 3u + 4u) << "at most four tiles an item";
}

TEST_F(LibraryPages, ItemPageShowsThePlayerDetailsAndActions) {
  const std::string long_text(200, 'x');
  // The name mixes HTML special characters with non-ASCII letters, and the directory name is
  // non-ASCII too.
  item("Films/ünï dir", "Ünï & <b>", {"b.mkv", "a.mp4", "c.m4a"},
       "source_url = \"https://example.com/watch?v=1\"\ndescription = \"" + long_text +
           "\"\nytdlp_flags = \"-f best\"\n");

  // The directory name appears in the URL as its UTF-8 bytes, percent-encoded.
  ResponseRecorder w = get("/library/item/Films/%C3%BCn%C3%AF%20dir");
  ASSERT_EQ(w.Status(), 200);
  const std::string& body = w.Body();
  // The name is HTML-escaped wherever it appears: title, heading and rename field.
  EXPECT_TRUE(contains(body, "<title>Ünï &amp; &lt;b&gt; - FrameStash</title>"));
  EXPECT_TRUE(contains(body, "<h1>Ünï &amp; &lt;b&gt;</h1>"));
  const std::string item_url = "/library/item/Films/%C3%BCn%C3%AF%20dir";
  EXPECT_TRUE(contains(body, "action=\"" + item_url + "/rename\""));
  EXPECT_TRUE(contains(body, "name=\"name\" value=\"Ünï &amp; &lt;b&gt;\" required autocomplete=\"off\""));
  EXPECT_TRUE(contains(body, "Are you sure you want to delete this item?"));
  EXPECT_TRUE(contains(body, "action=\"" + item_url + "/delete\""));
  EXPECT_TRUE(contains(body, ">Yes, Delete</button>"));
  // The first file in name order plays; the switcher offers all three.
  EXPECT_TRUE(contains(body, "<option value=\"a.mp4\" selected>a.mp4</option>"));
  EXPECT_TRUE(contains(body, "<option value=\"b.mkv\">b.mkv</option>"));
  EXPECT_TRUE(contains(body, ">Switch</button>"));
  EXPECT_TRUE(contains(body, "<video controls preload=\"metadata\">"));
  // The media source is the item URL plus ?file= and the file name.
  EXPECT_TRUE(contains(body, "<source src=\"/media/item/Films/%C3%BCn%C3%AF%20dir?file=a.mp4\" type=\"video/mp4\">"));
  EXPECT_TRUE(contains(body, "Your browser does not support the video element."));
  EXPECT_TRUE(contains(body, "<a href=\"https://example.com/watch?v=1\" target=\"_blank\""));
  // The 200-character description gets a fold toggle; the short one below does not.
  EXPECT_TRUE(contains(body, "class=\"desc-toggle\""));
  EXPECT_TRUE(contains(body, "<dt>yt-dlp flags</dt>"));
  EXPECT_TRUE(contains(body, "<code>-f best</code>"));
  EXPECT_TRUE(contains(body, "<dd>a.mp4</dd>"));

  // Matroska is offered as WebM, which browsers play; an M4A gets an audio
  // player.
  ResponseRecorder mkv = get(item_url + "?file=b.mkv");
  // The item page's ?file= chooses which file plays.
  EXPECT_TRUE(contains(mkv.Body(), "?file=b.mkv\" type=\"video/webm\">"));
  ResponseRecorder m4a = get(item_url + "?file=c.m4a");
  EXPECT_TRUE(contains(m4a.Body(), "<audio controls preload=\"metadata\">"));
  EXPECT_TRUE(contains(m4a.Body(), "?file=c.m4a\" type=\"audio/mp4\">"));
  EXPECT_TRUE(contains(m4a.Body(), "Your browser does not support the audio element."));

  // A name that is no media file of the item: the page without a player.
  ResponseRecorder other = get(item_url + "?file=.framestash-item.toml");
  EXPECT_EQ(other.Status(), 200);
  EXPECT_FALSE(contains(other.Body(), "<video"));
  EXPECT_FALSE(contains(other.Body(), "<audio"));

  // A single short description is not folded; one file needs no switcher.
  item("plain", "Plain", {"only.webm"}, "description = \"short\"\n");
  ResponseRecorder plain = get("/library/item/plain");
  // A short description is shown directly with the description class.
  EXPECT_TRUE(contains(plain.Body(), "<dd class=\"description\">short</dd>"));
  EXPECT_FALSE(contains(plain.Body(), "Switch"));
  // A marker without source_url gives no Source URL row.
  EXPECT_FALSE(contains(plain.Body(), "Source URL"));
}

TEST_F(LibraryPages, MoreDetailsDescribeTheSelectedFile) {
  item("probed", "Probed");
  // A real video, so the details come from an actual probe of the file.
  fs::copy_file(testing::SampleClip(), path("probed/clip.mp4"));
  write("probed/broken.mkv", "not a video");

  ResponseRecorder w = get("/library/item/probed?file=clip.mp4");
  ASSERT_EQ(w.Status(), 200);
  const std::string& body = w.Body();
  EXPECT_TRUE(contains(body, "<summary>More Details</summary>"));
  // Each detail row has a fixed newline and six spaces before its <dd>.
  EXPECT_TRUE(contains(body, "<dt>Container</dt>\n      <dd>mov</dd>"));
  EXPECT_TRUE(contains(body, "<dt>Resolution</dt>\n      <dd>64x48</dd>"));
  // The profile in parentheses and the bitrate are optional in the match, as the probe need not
  // report them.
  EXPECT_TRUE(std::regex_search(body, std::regex("<dt>Video</dt>\n      <dd>h264( \\([^)]+\\))? \\[64x48\\] @ 10 fps, "
                                                 "yuv420p(, [0-9]+ kbps)?</dd>")))
      << body;
  // The expected size is formatted from the file's real size, so the check holds for any sample
  // clip.
  const std::string size = "<dt>File Size</dt>\n      <dd>" + util::FormatBytes(fs::file_size(path("probed/clip.mp4")));
  EXPECT_TRUE(contains(body, size));

  // ffprobe cannot read the other file: its size is all there is to show.
  ResponseRecorder broken = get("/library/item/probed?file=broken.mkv");
  EXPECT_EQ(broken.Status(), 200);
  // "not a video" is 11 bytes, shown as "11 B".
  EXPECT_TRUE(contains(broken.Body(), "<dt>File Size</dt>\n      <dd>11 B</dd>"));
  EXPECT_FALSE(contains(broken.Body(), "<dt>Container</dt>"));
  EXPECT_FALSE(contains(broken.Body(), "<dt>Video</dt>"));
}

TEST_F(LibraryPages, UnknownAndOutsidePathsAreNotFound) {
  item("real", "Real", {"a.mp4"});
  // A complete item lies outside the library, and a directory symlink inside points to it.
  fs::create_directories(web_.pipeline().cfg().DataDir + "/outside");
  std::ofstream(web_.pipeline().cfg().DataDir + "/outside/.framestash-item.toml") << "name = \"Secret\"\n";
  std::ofstream(web_.pipeline().cfg().DataDir + "/outside/a.mp4") << "secret bytes";
  fs::create_directory_symlink(web_.pipeline().cfg().DataDir + "/outside", path("link-out"));
  // How far the data directory lies above the library root.
  const std::string up = fs::relative(web_.pipeline().cfg().DataDir, root()).string();
  std::string up_encoded;
  // Dots and slashes are percent-encoded, so the traversal reaches the handler in escaped form
  // rather than as literal dots.
  for (char c : up) up_encoded += c == '.' ? std::string("%2e") : c == '/' ? std::string("%2F") : std::string(1, c);

  // Each path is tried on the item page, the comments page and the media endpoint; every one must
  // give the same 404 body, so an item outside the library looks exactly like a missing one.
  for (const std::string& item_path : {std::string("missing"), std::string(""), std::string(".."),
                                       std::string("%2e%2e"), up + "/outside", up_encoded + "%2Foutside",
                                       std::string("link-out"), std::string("real%2F..%2F..")}) {
    SCOPED_TRACE(item_path);
    for (const std::string& target : {"/library/item/" + item_path, "/library/comments/" + item_path,
                                      "/media/item/" + item_path + "?file=a.mp4"}) {
      ResponseRecorder w = get(target);
      EXPECT_EQ(w.Status(), 404) << target;
      EXPECT_EQ(w.Body(), "Not found\n") << target;
    }
  }
  // Listing a folder outside is an empty listing, never its items.
  ResponseRecorder listing = get("/library?path=link-out");
  EXPECT_EQ(listing.Status(), 200);
  EXPECT_FALSE(contains(listing.Body(), "Secret"));
  EXPECT_TRUE(contains(listing.Body(), "No media found."));
}

TEST_F(LibraryPages, RenameKeepsTheUserOnTheItemWithAFlash) {
  item("Shows/my clip ü", "Old name", {"a.mp4"});
  const std::string url = "/library/item/Shows/my%20clip%20%C3%BC";

  // "+++" decodes to three spaces, a blank name, which is refused.
  ResponseRecorder blank = post(url + "/rename", "name=+++");
  EXPECT_EQ(blank.Status(), 303);
  EXPECT_EQ(blank.Headers()[http::field::location], url);
  EXPECT_EQ(flashOf(blank), "error: Couldn't rename this item.");
  // A refused rename leaves the stored name as it was.
  EXPECT_TRUE(contains(get(url).Body(), "<h1>Old name</h1>"));

  // %26 decodes to '&', and the new name is shown HTML-escaped.
  ResponseRecorder ok = post(url + "/rename", "name=New+%26+better");
  EXPECT_EQ(ok.Status(), 303);
  EXPECT_EQ(ok.Headers()[http::field::location], url);
  EXPECT_EQ(flashOf(ok), "success: Item renamed.");
  EXPECT_TRUE(contains(get(url).Body(), "<h1>New &amp; better</h1>"));

  // Renaming a missing item still redirects to its own URL with an error, and creates no
  // directory.
  ResponseRecorder gone = post("/library/item/nothing-here/rename", "name=x");
  EXPECT_EQ(gone.Headers()[http::field::location], "/library/item/nothing-here");
  EXPECT_EQ(flashOf(gone), "error: Couldn't rename this item.");
  EXPECT_FALSE(fs::exists(path("nothing-here")));
}

TEST_F(LibraryPages, DeleteRemovesOnlyWhatThePathNames) {
  item("keep", "Keep", {"a.mp4"});
  item("delete", "Named delete", {"a.mp4"});
  item("doomed", "Doomed", {"a.mp4"});
  // A directory beside the library that no request below may remove.
  const std::string outside = web_.pipeline().cfg().DataDir + "/precious";
  fs::create_directories(outside);

  // The item part would be empty: an item page, not a deletion.
  ResponseRecorder bare = post("/library/item/delete");
  EXPECT_EQ(bare.Status(), 200);
  EXPECT_TRUE(contains(bare.Body(), "<h1>Named delete</h1>"));
  EXPECT_TRUE(fs::exists(path("delete")));

  // A GET of a path ending in /delete only shows that path's page.
  ResponseRecorder viewed = get("/library/item/doomed/delete");
  // GET treats the whole path as an item, and there is no item "doomed/delete", so the answer is
  // 404 and nothing is removed.
  EXPECT_EQ(viewed.Status(), 404);
  EXPECT_TRUE(fs::exists(path("doomed")));

  // Plain and escaped "." and "..", and a climb out through a real item, are all refused with a
  // redirect to /library and an error flash.
  for (const std::string& target : {std::string("/library/item/./delete"), std::string("/library/item/%2e/delete"),
                                    std::string("/library/item/../delete"), std::string("/library/item/%2e%2e/delete"),
                                    std::string("/library/item/keep%2F..%2F..%2Fprecious/delete")}) {
    SCOPED_TRACE(target);
    ResponseRecorder refused = post(target);
    EXPECT_EQ(refused.Status(), 303);
    EXPECT_EQ(refused.Headers()[http::field::location], "/library");
    EXPECT_EQ(flashOf(refused), "error: Couldn't delete this item.");
  }
  // The library root, a sibling item and the outside directory all survive the refused requests.
  EXPECT_TRUE(fs::exists(root()));
  EXPECT_TRUE(fs::exists(path("keep/a.mp4")));
  EXPECT_TRUE(fs::exists(outside));

  // A POST of an existing item's path plus /delete removes its directory and redirects to the
  // listing.
  ResponseRecorder done = post("/library/item/doomed/delete");
  EXPECT_EQ(done.Status(), 303);
  EXPECT_EQ(done.Headers()[http::field::location], "/library");
  EXPECT_EQ(flashOf(done), "success: Item deleted.");
  EXPECT_FALSE(fs::exists(path("doomed")));
  EXPECT_EQ(get("/library/item/doomed").Status(), 404);
}

TEST_F(LibraryPages, CommentsAndHeatmapOnTheItemAndCommentPages) {
  std::string comments = "[";
  // 60 comments: c2 replies to c1 and is marked as from the uploader, c1 has 12 likes and a time
  // text, and the rest reply to the root.
  for (int i = 1; i <= 60; ++i) {
    if (i > 1) comments += ",";
    comments += "{\"id\":\"c" + std::to_string(i) + "\",\"parent\":\"" + (i == 2 ? "c1" : "root") +
                "\",\"author\":\"@user" + std::to_string(i) + "\",\"text\":\"comment number " +
                std::to_string(i) + "\",\"like_count\":" + std::to_string(i == 1 ? 12 : 0) +
                (i == 2 ? ",\"author_is_uploader\":true" : "") + (i == 1 ? ",\"time_text\":\"2 days ago\"" : "") +
                "}";
  }
  comments += "]";
  item("talk", "Talk", {"talk.mp4"});
  // Two heatmap segments cover 0-10 s at 0.5 and 10-40 s at 1, 40 seconds in all.
  write("talk/info.json", "{\"comments\":" + comments +
                              ",\"heatmap\":[{\"start_time\":0,\"end_time\":10,\"value\":0.5},"
                              "{\"start_time\":10,\"end_time\":40,\"value\":1}]}");

  ResponseRecorder page = get("/library/item/talk");
  ASSERT_EQ(page.Status(), 200);
  const std::string& body = page.Body();
  // The badge counts all 60 comments although the item page lists fewer.
  EXPECT_TRUE(contains(body, "Comments <span class=\"badge\">60</span>"));
  EXPECT_EQ(count(body, "<article class=\"comment comment-depth-"), 50u) << "the first 50 only";
  EXPECT_TRUE(contains(body, "<a href=\"/library/comments/talk\">View all comments</a>"));
  EXPECT_TRUE(contains(body, "<strong>@user1</strong>"));
  EXPECT_TRUE(contains(body, "<time>2 days ago</time>"));
  EXPECT_TRUE(contains(body, "12 likes"));
  // The reply to c1 is shown one level deep.
  EXPECT_TRUE(contains(body, "<article class=\"comment comment-depth-1\">"));
  EXPECT_TRUE(contains(body, "replying to <strong>@user1</strong>"));
  EXPECT_TRUE(contains(body, "<span class=\"badge\">uploader</span>"));
  EXPECT_FALSE(contains(body, "comment number 51<"));
  EXPECT_TRUE(contains(body, "Playback heatmap"));
  // 10 of 40 s gives a width of 25%; a value of 0.5 gives a height of 54%, which is 8 + 0.5 × 92,
  // and y is 100 - 54 = 46%.
  EXPECT_TRUE(contains(body,
                       "<rect class=\"heatmap-bar\" x=\"0.0000%\" y=\"46.00%\" width=\"25.0000%\" height=\"54.00%\" "
                       "aria-label=\"0:00 to 0:10, activity 0.50\"><title>0:00 to 0:10, activity 0.50</title></rect>"));
  // The second bar starts at 10 of 40 s, 25%, spans 30 of 40 s, 75%, and with value 1 fills the
  // full height.
  EXPECT_TRUE(contains(body, "x=\"25.0000%\" y=\"0.00%\" width=\"75.0000%\" height=\"100.00%\""));

  ResponseRecorder all = get("/library/comments/talk");
  ASSERT_EQ(all.Status(), 200);
  EXPECT_TRUE(contains(all.Body(), "<title>Comments - Talk - FrameStash</title>"));
  EXPECT_TRUE(contains(all.Body(), "<h1>Talk comments</h1>"));
  EXPECT_TRUE(contains(all.Body(), "60 comments"));
  EXPECT_TRUE(contains(all.Body(), "<a href=\"/library/item/talk\">&larr; Back to item</a>"));
  // The comments page lists all 60, with no cap.
  EXPECT_EQ(count(all.Body(), "<article class=\"comment comment-depth-"), 60u);

  // Without an info.json: no sections, and the comment page says so.
  item("quiet", "Quiet", {"q.mp4"});
  ResponseRecorder quiet = get("/library/item/quiet");
  EXPECT_FALSE(contains(quiet.Body(), "View all comments"));
  EXPECT_FALSE(contains(quiet.Body(), "heatmap"));
  EXPECT_TRUE(contains(get("/library/comments/quiet").Body(), "No comments are available for this item."));

  // Comments that cannot be read: the item page shows without them, the
  // comment page fails.
  item("broken", "Broken", {"b.mp4"});
  // A comments field that is not a list cannot be read.
  write("broken/info.json", "{\"comments\":\"not a list\"}");
  ResponseRecorder broken_item = get("/library/item/broken");
  EXPECT_EQ(broken_item.Status(), 200);
  EXPECT_TRUE(contains(broken_item.Body(), "<h1>Broken</h1>"));
  ResponseRecorder broken_comments = get("/library/comments/broken");
  EXPECT_EQ(broken_comments.Status(), 500);
  EXPECT_EQ(broken_comments.Body(), "Something went wrong. Please try again.\n");
}

class MediaEndpoint : public LibraryPages {
 protected:
  void SetUp() override {
    // Byte i holds 'a' + i % 26, so most wrong offsets change the compared body.
    content_.resize(1000);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + i % 26);
    item("My Clips/ünï", "Clip");
    // The name holds a space, a '+' and a '#', each of which must be escaped in a query.
    write("My Clips/ünï/a b+c#1.mp4", content_);
    // '+' is sent as %2B because a bare '+' decodes to a space, and '#' as %23 because a bare '#'
    // would start a fragment.
    url_ = "/media/item/My%20Clips/%C3%BCn%C3%AF?file=a%20b%2Bc%231.mp4";
  }

  std::string content_;
  std::string url_;
};

TEST_F(MediaEndpoint, ServesWholeFilesAndRanges) {
  ResponseRecorder whole = get(url_);
  ASSERT_EQ(whole.Status(), 200);
  EXPECT_EQ(whole.Body(), content_);
  EXPECT_EQ(whole.Headers()[http::field::content_type], "video/mp4");
  EXPECT_EQ(whole.Headers()[http::field::accept_ranges], "bytes");
  EXPECT_EQ(whole.Headers()[http::field::content_length], "1000");
  EXPECT_FALSE(whole.Headers()[http::field::last_modified].empty());

  struct Case {
    std::string range;
    int status;
    std::size_t offset;
    std::size_t length;
    std::string content_range;
  };
  for (const Case& c : std::vector<Case>{
           {"bytes=10-19", 206, 10, 10, "bytes 10-19/1000"},
           {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
           {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"},
           {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
           {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
           {"bytes=-2000", 206, 0, 1000, "bytes 0-999/1000"},
           {"bytes=1000-", 416, 0, 0, "bytes */1000"},
           {"bytes=-0", 416, 0, 0, "bytes */1000"},
           // What the server may ignore gets the whole file.
           {"bytes=5-1", 200, 0, 1000, ""},
           {"bytes=0-1,5-6", 200, 0, 1000, ""},
           {"items=0-10", 200, 0, 1000, ""},
           {"bytes=x-y", 200, 0, 1000, ""},
       }) {
    SCOPED_TRACE(c.range);
    ResponseRecorder w = get(url_, {{"Range", c.range}});
    ASSERT_EQ(w.Status(), c.status);
    // A 200 answer carries no Content-Range, so the expected value is empty.
    EXPECT_EQ(std::string(w.Headers()[http::field::content_range]), c.content_range);
    // A 416 carries no part of the file, so only the other answers have their bodies and lengths
    // checked.
    if (c.status != 416) {
      EXPECT_EQ(w.Body(), content_.substr(c.offset, c.length));
      EXPECT_EQ(w.Headers()[http::field::content_length], std::to_string(c.length));
    }
  }
}

TEST_F(MediaEndpoint, AnswersConditionalRequestsOnTheModificationTime) {
  const std::string last_modified(get(url_).Headers()[http::field::last_modified]);
  struct stat st {};
  // The original modification time is kept to set a later one below.
  ASSERT_EQ(::stat(path("My Clips/ünï/a b+c#1.mp4").c_str(), &st), 0);

  // An equal date gives 304 with an empty body.
  ResponseRecorder same = get(url_, {{"If-Modified-Since", last_modified}});
  EXPECT_EQ(same.Status(), 304);
  EXPECT_EQ(same.Body(), "");
  // A far-future date also gives 304: the file is not newer than it.
  ResponseRecorder later = get(url_, {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  EXPECT_EQ(later.Status(), 304);
  // Other date forms HTTP allows.
  EXPECT_EQ(get(url_, {{"If-Modified-Since", "Friday, 01-Jan-99 00:00:00 GMT"}}).Status(), 200);
  EXPECT_EQ(get(url_, {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}).Status(), 200);
  ResponseRecorder older = get(url_, {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(older.Status(), 200);
  EXPECT_EQ(older.Body(), content_);
  EXPECT_EQ(get(url_, {{"If-Modified-Since", "yesterday"}}).Status(), 200);

  // A changed file is sent again.
  std::ofstream(path("My Clips/ünï/a b+c#1.mp4"), std::ios::app) << "more";
  // UTIME_OMIT leaves the access time alone; the new time lies 10 seconds later, since HTTP dates
  // have one-second resolution and the append alone could leave Last-Modified unchanged.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("My Clips/ünï/a b+c#1.mp4").c_str(), times, 0), 0);
  EXPECT_EQ(get(url_, {{"If-Modified-Since", last_modified}}).Status(), 200);

  // The file changed after the given date, so the precondition fails with 412.
  EXPECT_EQ(get(url_, {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).Status(), 412);
  // A range under If-Range with another date is the whole file.
  ResponseRecorder stale = get(url_, {{"Range", "bytes=0-9"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}});
  EXPECT_EQ(stale.Status(), 200);
  // The whole file is now the 1000 bytes plus the 4 appended.
  EXPECT_EQ(stale.Body().size(), content_.size() + 4);
  const std::string now_modified(get(url_).Headers()[http::field::last_modified]);
  // If-Range with the current Last-Modified honours the range.
  EXPECT_EQ(get(url_, {{"Range", "bytes=0-9"}, {"If-Range", now_modified}}).Status(), 206);
}

TEST_F(MediaEndpoint, RefusesMissingNamesAndFilesOutsideTheLibrary) {
  // A missing or empty file parameter is 400 with "Missing file\n", not 404.
  EXPECT_EQ(get("/media/item/My%20Clips/%C3%BCn%C3%AF").Status(), 400);
  EXPECT_EQ(get("/media/item/My%20Clips/%C3%BCn%C3%AF").Body(), "Missing file\n");
  EXPECT_EQ(get("/media/item/My%20Clips/%C3%BCn%C3%AF?file=").Body(), "Missing file\n");

  // A query "+" is a blank: that names another file.
  EXPECT_EQ(get("/media/item/My%20Clips/%C3%BCn%C3%AF?file=a%20b+c%231.mp4").Status(), 404);
  // Decoded once only: a doubly escaped path names nothing.
  EXPECT_EQ(get("/media/item/My%2520Clips/%C3%BCn%C3%AF?file=a%20b%2Bc%231.mp4").Status(), 404);
  // An escaped slash is a slash.
  EXPECT_EQ(get("/media/item/My%20Clips%2F%C3%BCn%C3%AF?file=a%20b%2Bc%231.mp4").Status(), 200);

  const std::string outside = web_.pipeline().cfg().DataDir + "/secret.mp4";
  std::ofstream(outside) << "secret";
  fs::create_symlink(outside, path("My Clips/ünï/link.mp4"));
  write("My Clips/ünï/notes.txt", "not media");
  // A symlink out of the library, a name without a media extension, the marker file, escaped
  // climbs out of the item and a missing file all get the same 404 body.
  for (const std::string& file : {std::string("link.mp4"), std::string("notes.txt"),
                                  std::string(".framestash-item.toml"), std::string("..%2F..%2Fsecret.mp4"),
                                  std::string("%2e%2e%2fsecret.mp4"), std::string("missing.mp4")}) {
    SCOPED_TRACE(file);
    ResponseRecorder w = get("/media/item/My%20Clips/%C3%BCn%C3%AF?file=" + file);
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Body(), "Not found\n");
  }
}

TEST_F(MediaEndpoint, ServeFileInsideChecksTheFileThatWasOpened) {
  const std::string outside = web_.pipeline().cfg().DataDir + "/outside.vtt";
  std::ofstream(outside) << "WEBVTT\n";
  write("My Clips/ünï/subtitles/en.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n");
  fs::create_symlink(outside, path("My Clips/ünï/subtitles/out.vtt"));
  // A directory symlink inside the item leads to the data directory, so up/outside.vtt reaches an
  // outside file through a link in the path.
  fs::create_directory_symlink(web_.pipeline().cfg().DataDir, path("My Clips/ünï/up"));
  ::mkfifo(path("My Clips/ünï/fifo.vtt").c_str(), 0600);

  handler::http::fields no_headers;
  // A bare request with no headers and no body.
  Request r("GET", "/x", no_headers, util::Context::Background(), nullptr);
  struct Case {
    std::string rel;
    int status;
  };
  // Only the regular file inside the root is served; a file symlink out, a path through the
  // directory symlink, a FIFO, a directory and a missing file all get 404.
  for (const Case& c : {Case{"My Clips/ünï/subtitles/en.vtt", 200}, Case{"My Clips/ünï/subtitles/out.vtt", 404},
                        Case{"My Clips/ünï/up/outside.vtt", 404}, Case{"My Clips/ünï/fifo.vtt", 404},
                        Case{"My Clips/ünï/subtitles", 404}, Case{"My Clips/ünï/none.vtt", 404}}) {
    SCOPED_TRACE(c.rel);
    ResponseRecorder w;
    // The caller passes the root to check against, the full path and the content type to send.
    ServeFileInside(w, r, root(), path(c.rel), "text/vtt");
    EXPECT_EQ(w.Status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.Headers()[http::field::content_type], "text/vtt");
    }
  }
}

TEST_F(MediaEndpoint, SubtitleLanguagesAreRefusedOnlyWhenTheyCouldLeaveTheDirectory) {
  const std::string vtt = "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n";
  // Sidecar names carry the media title, dots and all.
  write("My Clips/ünï/subtitles/Clip... #1?.en.vtt", vtt);
  write("My Clips/ünï/subtitles/en.vtt", vtt);
  const std::string base = "/media/item/My%20Clips/%C3%BCn%C3%AF/subtitles/";
  struct Case {
    std::string language;  // as it appears in the URL
    int status;
    std::string body;
  };
  // The decoded language names the file "<language>.vtt" in the subtitles directory. "..." is an
  // allowed name that matches no file, so 404; ".", "..", escaped dots, escaped slashes, a
  // backslash and a NUL byte are refused with 400.
  for (const Case& c : std::vector<Case>{
           {"Clip...%20%231%3F.en", 200, vtt},
           {"en", 200, vtt},
           {"...", 404, "Not found\n"},
           {"fr", 404, "Not found\n"},
           {".", 400, "Invalid language\n"},
           {"..", 400, "Invalid language\n"},
           {"%2e%2e", 400, "Invalid language\n"},
           {"a%2Fb", 400, "Invalid language\n"},
           {"..%2F..%2F..%2Fen", 400, "Invalid language\n"},
           {"a%5Cb", 400, "Invalid language\n"},
           {"a%00b", 400, "Invalid language\n"},
       }) {
    SCOPED_TRACE(c.language);
    ResponseRecorder w = get(base + c.language);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    if (c.status == 200) {
      EXPECT_EQ(w.Headers()[http::field::content_type], "text/vtt");
    }
  }
  // An item part that climbs out, or a missing item, gives 404.
  EXPECT_EQ(get("/media/item/%2e%2e/subtitles/en").Status(), 404);
  EXPECT_EQ(get("/media/item/nothing/subtitles/en").Status(), 404);

  // A subtitles directory that leads out of the library serves nothing.
  const std::string outside = web_.pipeline().cfg().DataDir + "/subs";
  fs::create_directories(outside);
  std::ofstream(outside + "/en.vtt") << vtt;
  item("leaky", "Leaky");
  fs::create_directory_symlink(outside, path("leaky/subtitles"));
  // A subtitles directory that is a symlink out of the library serves nothing.
  EXPECT_EQ(get("/media/item/leaky/subtitles/en").Status(), 404);
}

TEST_F(LibraryPages, SubtitleTracksOnTheItemPageLoadFromTheirAddresses) {
  item("v", "Video", {"v.mp4"});
  write("v/subtitles/Clip... #1?.en.vtt", "WEBVTT\n");
  write("v/subtitles/notes.srt", "1\n");
  ResponseRecorder page = get("/library/item/v");
  ASSERT_EQ(page.Status(), 200);
  // In src the space, '#' and '?' are escaped while the dots stay; srclang and label carry the raw
  // name.
  const std::string track =
      "<track kind=\"subtitles\" src=\"/media/item/v/subtitles/Clip...%20%231%3F.en\" srclang=\"Clip... #1?.en\" "
      "label=\"Clip... #1?.en\">";
  EXPECT_TRUE(contains(page.Body(), track)) << page.Body();
  // Only the .vtt sidecar becomes a track; notes.srt gives none.
  EXPECT_EQ(count(page.Body(), "<track "), 1u);
  ResponseRecorder served = get("/media/item/v/subtitles/Clip...%20%231%3F.en");
  EXPECT_EQ(served.Status(), 200);
  EXPECT_EQ(served.Body(), "WEBVTT\n");
}

TEST_F(MediaEndpoint, ThumbnailsFallBackToTheIconOfTheFilesKind) {
  // Both icons must be among the built-in static assets before being compared.
  const web::Asset* audio_icon = web::FindStatic("icons/audio-icon.svg");
  const web::Asset* video_icon = web::FindStatic("icons/video-icon.svg");
  ASSERT_NE(audio_icon, nullptr);
  ASSERT_NE(video_icon, nullptr);
  // Neither file holds a picture ffmpeg could take.
  item("mixed", "Mixed", {"a song.mp3", "b clip.mp4"});
  struct Case {
    std::string target;
    const web::Asset* icon;
  };
  // An audio file gives the audio icon, and without ?file= the first file decides: "a song.mp3"
  // sorts before "b clip.mp4". A missing file, a missing item and a climb out all fall back to the
  // video icon, every time as a 200 SVG.
  for (const Case& c : std::vector<Case>{
           {"/media/item/mixed/thumbnail?file=a%20song.mp3", audio_icon},
           {"/media/item/mixed/thumbnail", audio_icon},  // the first file is audio
           {"/media/item/mixed/thumbnail?file=missing.mp3", video_icon},
           {"/media/item/nothing/thumbnail?file=a%20song.mp3", video_icon},
           {"/media/item/%2e%2e/thumbnail?file=a.mp3", video_icon},
       }) {
    SCOPED_TRACE(c.target);
    ResponseRecorder w = get(c.target);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Headers()[http::field::content_type], "image/svg+xml");
    EXPECT_EQ(w.Body(), c.icon->data);
  }

  // A stored thumbnail is served as a file; one leading out of the library
  // is not.
  item("shot", "Shot", {"clip.mp4", "other.mp4"});
  // A stored thumbnail is named after the media file's stem: clip.mp4 has clip.thumbnail.png.
  write("shot/clip.thumbnail.png", "png bytes");
  ResponseRecorder stored = get("/media/item/shot/thumbnail?file=clip.mp4");
  EXPECT_EQ(stored.Status(), 200);
  EXPECT_EQ(stored.Headers()[http::field::content_type], "image/png");
  EXPECT_EQ(stored.Body(), "png bytes");
  EXPECT_FALSE(stored.Headers()[http::field::last_modified].empty());
  std::ofstream(web_.pipeline().cfg().DataDir + "/private.png") << "private";
  // The other file's thumbnail is a symlink to a file outside the library.
  fs::create_symlink(web_.pipeline().cfg().DataDir + "/private.png", path("shot/other.thumbnail.png"));
  ResponseRecorder leaked = get("/media/item/shot/thumbnail?file=other.mp4");
  // Only asserted: the outside file's bytes are not sent.
  EXPECT_NE(leaked.Body(), "private");
}

TEST(MediaTypes, PlayerTypesAreOnesBrowsersAcceptForTheContainer) {
  // The template functions are looked up by name; each takes a span of Values and returns a result
  // that may fail.
  const auto fns = PageFunctions();
  const TemplateFunction& mime = fns.at("mimeType");
  struct Case {
    std::string path;
    std::string player;
    std::string served;
  };
  // The player type goes into the source tag and ServedContentType is the type of the file
  // response: Matroska is offered to the player as video/webm and QuickTime as video/mp4 but
  // served under their own types. Extensions match whatever their case, only the last path element
  // counts ("a.mp4/notes" has none), and WebP has a served type but no player type.
  for (const Case& c : std::vector<Case>{
           {"/lib/a/clip.mp4", "video/mp4", "video/mp4"},
           {"/lib/a/CLIP.MP4", "video/mp4", "video/mp4"},
           {"/lib/a/clip.webm", "video/webm", "video/webm"},
           {"/lib/a/clip.mkv", "video/webm", "video/x-matroska"},
           {"/lib/a/clip.mov", "video/mp4", "video/quicktime"},
           {"/lib/a/song.mp3", "audio/mpeg", "audio/mpeg"},
           {"/lib/a/song.m4a", "audio/mp4", "audio/mp4"},
           {"/lib/a/song.opus", "audio/ogg", "audio/ogg"},
           {"/lib/a/song.flac", "audio/flac", "audio/flac"},
           {"/lib/a.mp4/notes", "application/octet-stream", ""},
           {"/lib/a/thumb.webp", "application/octet-stream", "image/webp"},
       }) {
    SCOPED_TRACE(c.path);
    const Value arg(c.path);
    auto got = mime(std::span<const Value>(&arg, 1));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->AsText(), c.player);
    EXPECT_EQ(ServedContentType(c.path), c.served);
  }
}

TEST(LibraryTemplateFunctions, HeatmapRangeAndBars) {
  const auto fns = PageFunctions();
  // Width and Height are passed in directly as percentages; StartTime and EndTime are seconds.
  auto segment = [](double start, double end, double value, double width, double height) {
    return Value(Value::Map{{"StartTime", Value(start)},
                            {"EndTime", Value(end)},
                            {"Value", Value(value)},
                            {"Width", Value(width)},
                            {"Height", Value(height)}});
  };
  const Value first = segment(0, 9.5, 0.5, 25, 54);
  auto range = fns.at("heatmapRange")(std::span<const Value>(&first, 1));
  ASSERT_TRUE(range.ok());
  // 9.5 seconds is shown as 0:10, and the activity with two decimals.
  EXPECT_EQ(range->AsText(), "0:00 to 0:10, activity 0.50");
  const Value hour = segment(3599.4, 3725.5, 1, 3.3333, 100);
  // 3599.4 s is shown as 59:59 and 3725.5 s as 1:02:06, 3726 seconds; hours appear only when
  // needed.
  EXPECT_EQ(fns.at("heatmapRange")(std::span<const Value>(&hour, 1))->AsText(), "59:59 to 1:02:06, activity 1.00");

  // Bars sit where their segment starts, even after a gap.
  const Value list(Value::List{segment(0, 10, 0, 25, 8), segment(20, 40, 1, 50, 100)});
  auto bars = fns.at("heatmapBars")(std::span<const Value>(&list, 1));
  ASSERT_TRUE(bars.ok());
  ASSERT_EQ(bars->AsList().size(), 2u);
  const Value& a = bars->AsList()[0];
  const Value& b = bars->AsList()[1];
  // X and width are written with four decimals, height and y with two, and BarY is 100 - 8 = 92.
  EXPECT_EQ(a.Find("BarX")->AsText(), "0.0000");
  EXPECT_EQ(a.Find("BarWidth")->AsText(), "25.0000");
  EXPECT_EQ(a.Find("BarHeight")->AsText(), "8.00");
  EXPECT_EQ(a.Find("BarY")->AsText(), "92.00");
  // The second segment starts 20 s into a 40 s span, giving 50%, while adding up the widths before
  // it would give only 25.
  EXPECT_EQ(b.Find("BarX")->AsText(), "50.0000");
  EXPECT_EQ(b.Find("BarWidth")->AsText(), "50.0000");
  EXPECT_EQ(b.Find("BarY")->AsText(), "0.00");

  const Value wrong("text");
  // An argument that is not a segment map fails instead of producing text.
  EXPECT_FALSE(fns.at("heatmapRange")(std::span<const Value>(&wrong, 1)).ok());
}

}  // namespace
}  // namespace framestash::handler
