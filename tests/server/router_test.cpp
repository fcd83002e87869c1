// The router on its own: patterns, parameters, fallbacks, 404 and 405.
#include "server/router.h"

#include <gtest/gtest.h>

#include <string>

namespace framestash::server {
namespace {

using handler::http::field;

// The status, body and every Allow value of one routed answer, with the Allow values in header
// order.
struct Routed {
  int status = 0;
  std::string body;
  std::vector<std::string> allow;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each route answers with its name and the parameters it saw.
    auto named = [](std::string name) {
      // The body names the route and adds its id parameter when one is present, plus the wildcard
      // rest for names containing '*'. For example, GET /queue/17 gives "detail id=17".
      return [name](handler::ResponseWriter& w, handler::Request& r) {
        std::string text = name;
        if (!r.Param("id").empty()) text += " id=" + std::string(r.Param("id"));
        if (name.find('*') != std::string::npos) text += " rest=" + std::string(r.Param("*"));
        (void)w.Write(text);
      };
    };
    // Method "*" accepts any method, as the DELETE case in the first test shows.
    router_.Handle("*", "/static/*", named("static *"));
    router_.Handle("GET", "/", named("home"));
    router_.Handle("GET", "/library", named("library"));
    router_.Handle("GET", "/library/item/*", named("item get *"));
    router_.Handle("POST", "/library/item/*", named("item post *"));
    router_.Handle("GET", "/queue/{id}", named("detail"));
    router_.Handle("POST", "/queue/{id}/delete", named("delete"));
    router_.Handle("POST", "/queue/clear", named("clear"));
    router_.Handle("POST", "/subscriptions", named("create"));
    // /subscriptions has POST registered before GET, and the 405 test expects Allow to list them
    // in that order.
    router_.Handle("GET", "/subscriptions", named("list"));
  }

  Routed route(const std::string& method, const std::string& target) {
    handler::http::fields fields;
    handler::Request r(method, target, fields, util::Context::Background(), nullptr);
    handler::ResponseRecorder w;
    router_.Serve(w, r);
    Routed out{w.Status(), w.Body(), {}};
    // find returns the first Allow entry, and the loop collects the entries that follow it for as
    // long as the name is still Allow.
    for (auto it = w.Headers().find(field::allow); it != w.Headers().end() && it->name() == field::allow; ++it) {
      out.allow.emplace_back(it->value());
    }
    return out;
  }

  Router router_;
};

TEST_F(RouterTest, MatchesPatternsOnTheRawPath) {
  struct Case {
    std::string method, target, body;
  };
  // HEAD falls back to GET. GET /queue/clear reaches the {id} route because the fixed route has
  // only POST. The wildcard rest stays raw: %2F, %2e and ".." are passed through without decoding
  // or cleaning.
  for (const Case& c : std::vector<Case>{
           {"GET", "/", "home"},
           {"GET", "/library?sort=name", "library"},
           {"HEAD", "/library", "library"},
           {"GET", "/queue/17", "detail id=17"},
           {"GET", "/queue/clear", "detail id=clear"},  // the fixed route lacks GET
           {"POST", "/queue/clear", "clear"},
           {"POST", "/queue/5/delete", "delete id=5"},
           {"GET", "/library/item/a/b%2Fc/d.mp4", "item get * rest=a/b%2Fc/d.mp4"},
           {"POST", "/library/item/x", "item post * rest=x"},
           {"GET", "/static/", "static * rest="},
           {"DELETE", "/static/icons/logo.svg", "static * rest=icons/logo.svg"},
           {"GET", "/static/../queue", "static * rest=../queue"},
           {"GET", "/static/%2e%2e/queue", "static * rest=%2e%2e/queue"},
       }) {
    Routed got = route(c.method, c.target);
    EXPECT_EQ(got.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UnknownPathsAnswer404AndWrongMethods405WithAllow) {
  // A trailing slash, /static without its slash, /queue with no id or with one segment too many,
  // and a doubled slash are all unmatched.
  for (const std::string& target : {"/nope", "/library/", "/static", "/queue", "/queue/1/2", "//library"}) {
    Routed got = route("GET", target);
    EXPECT_EQ(got.status, 404) << target;
    EXPECT_EQ(got.body, "404 page not found\n") << target;
  }
  Routed post_library = route("POST", "/library");
  EXPECT_EQ(post_library.status, 405);
  // A 405 has an empty body, unlike a 404.
  EXPECT_EQ(post_library.body, "");
  EXPECT_EQ(post_library.allow, std::vector<std::string>{"GET"});

  Routed put_subs = route("PUT", "/subscriptions");
  EXPECT_EQ(put_subs.status, 405);
  EXPECT_EQ(put_subs.allow, (std::vector<std::string>{"POST", "GET"}));

  // Both shapes match /queue/clear; neither has DELETE.
  Routed del_clear = route("DELETE", "/queue/clear");
  EXPECT_EQ(del_clear.status, 405);
  // Both /queue/{id} (GET) and /queue/clear (POST) match the path, and the Allow list gives POST
  // from the fixed route before GET from the parameter route.
  EXPECT_EQ(del_clear.allow, (std::vector<std::string>{"POST", "GET"}));
}

}  // namespace
}  // namespace framestash::server
