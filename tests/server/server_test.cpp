// The system's routes behind the whole middleware chain.
#include "server/server.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/web_fixture.h"

namespace framestash::server {
namespace {

using handler::ResponseRecorder;
using handler::http::field;
using testing::WebFixture;

TEST(ServerRoutesTest, SignInCheckRunsBeforeTheRouter) {
  WebFixture web;
  const std::string session = web.SignIn();
  struct Case {
    std::string method, target;
    bool signed_in;
    int status;
    std::string location;
  };
  // Without a session, the sign-in check sends unknown paths and wrong methods to /login before
  // the router can answer 404 or 405. Only /static and /healthz are reachable without signing in.
  // A signed-in GET / redirects to /library.
  for (const Case& c : std::vector<Case>{
           {"GET", "/", false, 303, "/login"},
           {"GET", "/", true, 303, "/library"},
           {"GET", "/nowhere", false, 303, "/login"},
           {"GET", "/nowhere", true, 404, ""},
           {"POST", "/library", false, 303, "/login"},
           {"POST", "/library", true, 405, ""},
           {"GET", "/static/style.css", false, 200, ""},
           {"POST", "/static/style.css", false, 200, ""},
           {"GET", "/static/missing.css", false, 404, ""},
           {"GET", "/healthz", false, 200, ""},
           {"POST", "/healthz", false, 405, ""},
       }) {
    WebFixture::Headers headers;
    if (c.signed_in) headers.emplace_back("Cookie", session);
    ResponseRecorder w = web.Do(c.method, c.target, headers);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    if (!c.location.empty()) EXPECT_EQ(w.Headers()[field::location], c.location) << c.target;
    if (c.status == 404) EXPECT_EQ(w.Body(), "404 page not found\n");
  }
  // The earlier loop checks only the 405 status; here the Allow value for the signed-in POST is
  // checked as well.
  ResponseRecorder w = web.Do("POST", "/library", {{"Cookie", session}});
  EXPECT_EQ(w.Headers()[field::allow], "GET");
}

TEST(ServerRoutesTest, StaticFilesHaveTypesAndRevalidate) {
  WebFixture web;
  ResponseRecorder css = web.Do("GET", "/static/style.css");
  EXPECT_EQ(css.Headers()[field::content_type], "text/css; charset=utf-8");
  EXPECT_FALSE(css.Body().empty());
  const std::string etag(css.Headers()[field::etag]);
  ASSERT_FALSE(etag.empty());
  // Sending back the same ETag gets a 304, while any other value gets the full 200 answer.
  EXPECT_EQ(web.Do("GET", "/static/style.css", {{"If-None-Match", etag}}).Status(), 304);
  EXPECT_EQ(web.Do("GET", "/static/style.css", {{"If-None-Match", "\"other\""}}).Status(), 200);
  EXPECT_EQ(web.Do("GET", "/static/pico.min.css").Headers()[field::content_type], "text/css; charset=utf-8");
  EXPECT_EQ(web.Do("GET", "/static/icons/logo.svg").Headers()[field::content_type], "image/svg+xml");
  // The wildcard rest is decoded once here, so %2F becomes a slash and the file is found.
  EXPECT_EQ(web.Do("GET", "/static/icons%2Flogo.svg").Status(), 200);  // the one decode of the rest
  EXPECT_EQ(web.Do("GET", "/static/icons/").Status(), 404);
  // A decoded NUL yields no file, and the answer is 404.
  EXPECT_EQ(web.Do("GET", "/static/style.css%00").Status(), 404);
}

TEST(ServerRoutesTest, EveryAnswerCarriesSecurityHeadersAndIsLogged) {
  for (const std::string& base : {"https://archive.example", "http://archive.example", "HTTPS://archive.example"}) {
    WebFixture web({}, base);
    for (const std::string& target : {"/", "/static/missing.css", "/healthz", "/login"}) {
      ResponseRecorder w = web.Do("GET", target);
      EXPECT_EQ(w.Headers()["X-Frame-Options"], "DENY") << target;
      const bool hsts = w.Headers().find("Strict-Transport-Security") != w.Headers().end();
      EXPECT_EQ(hsts, base == "https://archive.example") << base << " " << target;
    }
  }
  testing::LogCapture logs;
  WebFixture web;
  // Without a session, /queue is redirected, and the request logger writes exactly one record with
  // status 303.
  web.Do("GET", "/queue");
  auto records = logs.WithMessage("request");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["path"], "/queue");
  EXPECT_EQ(records[0]["status"], 303);
}

}  // namespace
}  // namespace framestash::server
