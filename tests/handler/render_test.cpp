// Pages in the shared layout: theme, flash, navigation, the theme switch and
// the template functions.
#include <gtest/gtest.h>

#include "support/web_fixture.h"

namespace framestash::handler {
namespace {

using testing::WebFixture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(RenderTest, LayoutFollowsTheThemeCookie) {
  WebFixture web;
  const std::string session = web.SignIn();
  struct Case {
    std::string cookie;
    std::optional<std::string> attribute;
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"theme=auto", std::nullopt},
                                         {"theme=dark", "data-theme=\"dark\""},
                                         {"theme=light", "data-theme=\"light\""},
                                         {"theme=%22%3E%3Cscript%3E", "data-theme=\"%22%3E%3Cscript%3E\""}}) {
    // The theme cookie joins the session in one Cookie header; the empty case adds nothing.
    ResponseRecorder w = web.Do("GET", "/queue", {{"Cookie", session + (c.cookie.empty() ? "" : "; " + c.cookie)}});
    ASSERT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Headers()[http::field::content_type], "text/html; charset=utf-8");
    // No cookie and theme=auto both leave the attribute off, while any other value is echoed as
    // sent, not URL-decoded.
    if (c.attribute) {
      EXPECT_TRUE(contains(w.Body(), *c.attribute)) << c.cookie;
    } else {
      EXPECT_FALSE(contains(w.Body(), "data-theme")) << c.cookie;
    }
    EXPECT_TRUE(contains(w.Body(), "<title>Queue - FrameStash</title>"));
  }
}

TEST(RenderTest, NavigationMarksTheActiveTabAndTheSignInPageHasNone) {
  WebFixture web;
  const std::string session = web.SignIn();
  ResponseRecorder page = web.Do("GET", "/subscriptions", {{"Cookie", session}});
  // Each navigation link appears on a signed-in page, together with the sign-out form.
  for (const char* link : {"/library", "/queue", "/download", "/subscriptions", "/settings"}) {
    EXPECT_TRUE(contains(page.Body(), std::string("href=\"") + link + "\"")) << link;
  }
  EXPECT_TRUE(contains(page.Body(), "action=\"/logout\""));
  EXPECT_TRUE(contains(page.Body(), "Sign out"));

  // Fetched without a session, the sign-in page shows no navigation and no sign-out form.
  ResponseRecorder login = web.Do("GET", "/login");
  EXPECT_EQ(login.Status(), 200);
  EXPECT_FALSE(contains(login.Body(), "href=\"/queue\""));
  EXPECT_FALSE(contains(login.Body(), "/logout"));
  EXPECT_TRUE(contains(login.Body(), "login-main"));
  EXPECT_TRUE(contains(login.Body(), "action=\"/login\""));
  EXPECT_TRUE(contains(login.Body(), "name=\"username\""));
  EXPECT_TRUE(contains(login.Body(), "autocomplete=\"current-password\""));
}

TEST(RenderTest, AFailedSignInShowsItsFlashOnce) {
  WebFixture web;
  ResponseRecorder failed = web.PostForm("/login", "username=admin&password=nope");
  // Keeps name=value of the flash cookie and drops its attributes, to send it back like a browser.
  const std::string flash = failed.SetCookies().at(0).substr(0, failed.SetCookies().at(0).find(';'));
  ResponseRecorder page = web.Do("GET", "/login", {{"Cookie", flash}});
  EXPECT_TRUE(contains(page.Body(), "flash-error"));
  EXPECT_TRUE(contains(page.Body(), "role=\"status\""));
  EXPECT_TRUE(contains(page.Body(), "aria-live=\"polite\""));
  EXPECT_TRUE(contains(page.Body(), "Wrong username or password."));
  // The page deleted the cookie; without it, no banner.
  EXPECT_EQ(page.SetCookies().at(0), "flash=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(contains(web.Do("GET", "/login").Body(), "flash-error"));

  // A message is markup-escaped like any other value.
  ResponseRecorder set;
  // SetFlash writes into a bare recorder, so its cookie can be replayed without going through any
  // handler.
  SetFlash(set, "success", "<b>bold</b> & \"quoted\"");
  const std::string cookie = set.SetCookies().at(0).substr(0, set.SetCookies().at(0).find(';'));
  ResponseRecorder shown = web.Do("GET", "/login", {{"Cookie", cookie}});
  EXPECT_TRUE(contains(shown.Body(), "flash-success"));
  // Angle brackets, the ampersand and double quotes are all escaped, with quotes as &#34;.
  EXPECT_TRUE(contains(shown.Body(), "&lt;b&gt;bold&lt;/b&gt; &amp; &#34;quoted&#34;"));
}

TEST(RenderTest, ThemeSwitchStoresTheChoiceAndReturnsToThePage) {
  WebFixture web;
  const std::string session = web.SignIn();
  struct Case {
    std::string form, referer, cookie, location;
  };
  // A blank or missing theme is stored as auto; a referer whose path starts with // is not
  // followed, so the answer goes to /; an unknown theme such as sepia is stored as given.
  for (const Case& c : std::vector<Case>{
           {"theme=dark", "http://h/queue?status=error", "theme=dark", "/queue?status=error"},
           {"theme=", "", "theme=auto", "/"},
           {"", "http://h//evil.example/", "theme=auto", "/"},
           {"theme=sepia", "http://h/settings", "theme=sepia", "/settings"},
       }) {
    WebFixture::Headers headers{{"Cookie", session}};
    if (!c.referer.empty()) headers.emplace_back("Referer", c.referer);
    ResponseRecorder w = web.PostForm("/theme", c.form, headers);
    EXPECT_EQ(w.Status(), 303) << c.form;
    EXPECT_EQ(w.Headers()[http::field::location], c.location) << c.form;
    // Max-Age 31536000 seconds is 365 days.
    EXPECT_EQ(w.SetCookies().at(0), c.cookie + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax") << c.form;
  }
}

TEST(RenderTest, PageFunctionsFormatAndRefuseBadArguments) {
  const std::vector<TemplateFile> files = {
      {"t.html",
       "{{define \"t\"}}{{formatDuration .D}}|{{formatFileSize .S}}|"
       "{{range splitPath .P}}[{{.}}]{{end}}|{{baseName .P}}|{{urlEncodePath .P}}|"
       "{{sub .D 1}}|{{isLongText .T}}{{end}}"
       "{{define \"dict\"}}{{with dict \"a\" 1 \"b\" .P}}{{.a}}-{{.b}}{{end}}{{end}}"
       "{{define \"odd\"}}{{dict \"a\"}}{{end}}"
       "{{define \"key\"}}{{dict 1 2}}{{end}}"}};
  // Parsing with PageFunctions makes formatDuration, dict and the other calls in the templates
  // resolve.
  auto set = TemplateSet::Parse(files, PageFunctions());
  ASSERT_TRUE(set.ok()) << set.error().Text();
  struct Data {
    std::int64_t D;
    std::int64_t S;
    std::string P;
    std::string T;
    // Describe names each field, so ToValue exposes them to the templates as .D, .S, .P and .T.
    void Describe(FieldWriter& w) const {
      w("D", D);
      w("S", S);
      w("P", P);
      w("T", T);
    }
  };
  struct Case {
    Data data;
    std::string want;
  };
  // 3725 s is 1:02:05 (3600 + 120 + 5), and zero or negative durations show --:--. 1536 bytes is
  // 1.5 KiB, while 1023 stays in bytes. splitPath drops empty segments, the base name of an empty
  // path is ".", and urlEncodePath escapes space and # while dropping the outer slashes. 180
  // characters is not long text, but 181 characters or three lines are.
  for (const Case& c : std::vector<Case>{
           {{3725, 1536, "/a b/c#d/", std::string(180, 'x')}, "1:02:05|1.5 KiB|[a b][c#d]|c#d|a%20b/c%23d|3724|false"},
           {{0, 0, "", "a\nb\nc"}, "--:--|0 B|[]|.||-1|true"},
           {{-5, 1023, "x", std::string(181, 'y')}, "--:--|1023 B|[x]|x|x|-6|true"},
       }) {
    std::string out;
    ASSERT_TRUE(set->Execute("t", ToValue(c.data), out).ok());
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  ASSERT_TRUE(set->Execute("dict", ToValue(Data{0, 0, "p", ""}), out).ok());
  // dict pairs keys with values, so a=1 and b=.P give 1-p.
  EXPECT_EQ(out, "1-p");
  std::string ignored;
  // An odd argument count and a non-string key each fail execution with their own message.
  util::Status odd = set->Execute("odd", Value(), ignored);
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().Text().find("dict expects an even number of arguments"), std::string::npos);
  util::Status key = set->Execute("key", Value(), ignored);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().Text().find("dict keys must be strings"), std::string::npos);
}

}  // namespace
}  // namespace framestash::handler
