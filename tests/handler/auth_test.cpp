// Sign-in, sessions and the sign-in check, through the server's chain.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "handler/password.h"
#include "support/web_fixture.h"

namespace framestash::handler {
namespace {

using testing::WebFixture;

// Returns the response's Location header as a string, so the tests can compare redirect targets
// directly; a missing header gives an empty string.
std::string location(const ResponseRecorder& w) { return std::string(w.Headers()[http::field::location]); }

// Finds the first Set-Cookie line whose value starts with the name plus "=", so "session" cannot
// match a cookie such as "sessionx". Returns an empty string when no such cookie was set, which
// the tests use to check that none was issued.
std::string cookieLine(const ResponseRecorder& w, std::string_view name) {
  for (const std::string& line : w.SetCookies()) {
    if (line.starts_with(std::string(name) + "=")) return line;
  }
  return "";
}

// 2592000 seconds is 30 × 86400, thirty days. The cookie value is the expiry as a Unix second, a
// bar, then the handler's signature of that expiry.
TEST(AuthTest, SignInIssuesASignedThirtyDayCookie) {
  WebFixture web;
  ResponseRecorder w = web.PostForm("/login", "username=admin&password=pw");
  EXPECT_EQ(w.Status(), 303);
  EXPECT_EQ(location(w), "/");
  const std::string line = cookieLine(w, "session");
  // For example, with Now() at 1000 the expected line starts "session=2593000|" followed by
  // SignExpiry(2593000).
  const std::int64_t expiry = web.Now() + 2592000;
  EXPECT_EQ(line, "session=" + std::to_string(expiry) + "|" + web.handler().SignExpiry(expiry) +
                      "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  // The signature is 64 characters long; the forged-cookie cases below rely on editing single
  // characters of it.
  EXPECT_EQ(web.handler().SignExpiry(expiry).size(), 64u);

  // The cookie opens the pages; "/" goes on to the library.
  const std::string session = web.SignIn();
  // A signed-in "/" is itself a redirect, one step further to /library, unlike the signed-out
  // redirect to /login.
  ResponseRecorder home = web.Do("GET", "/", {{"Cookie", session}});
  EXPECT_EQ(home.Status(), 303);
  EXPECT_EQ(location(home), "/library");
  EXPECT_EQ(web.Do("GET", "/library", {{"Cookie", session}}).Status(), 200);
  // A signed-in visitor who opens the sign-in page is sent on.
  ResponseRecorder again = web.Do("GET", "/login", {{"Cookie", session}});
  EXPECT_EQ(again.Status(), 303);
  EXPECT_EQ(location(again), "/");
}

// With an https base URL, only the session cookie carries "; Secure". The flash set by a failed
// sign-in does not, and the sign-out reply clears the session with Max-Age=0 and still marks it
// Secure.
TEST(AuthTest, HttpsMarksOnlyTheSessionCookieSecure) {
  WebFixture web({}, "https://archive.example");
  ResponseRecorder w = web.PostForm("/login", "username=admin&password=pw");
  EXPECT_NE(cookieLine(w, "session").find("; Secure"), std::string::npos);
  ResponseRecorder failed = web.PostForm("/login", "username=admin&password=nope");
  EXPECT_EQ(cookieLine(failed, "flash").find("Secure"), std::string::npos);
  ResponseRecorder out = web.Do("POST", "/logout", {{"Cookie", web.SignIn()}});
  EXPECT_EQ(cookieLine(out, "session"), "session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

// A wrong password, a username differing only in case, empty fields, a missing username and a
// password with an encoded NUL all get the same redirect and the same flash text. None of them
// gets a session cookie.
TEST(AuthTest, WrongCredentialsAndBadFormsAreRefused) {
  WebFixture web;
  for (const char* form : {"username=admin&password=wrong", "username=Admin&password=pw",
                           "username=&password=", "password=pw", "username=admin&password=pw%00"}) {
    ResponseRecorder w = web.PostForm("/login", form);
    EXPECT_EQ(w.Status(), 303) << form;
    EXPECT_EQ(location(w), "/login") << form;
    EXPECT_EQ(cookieLine(w, "session"), "") << form;
    // The flash value is URL-encoded: %7C is the bar between the kind "error" and the message, and
    // "+" stands for a space.
    EXPECT_NE(cookieLine(w, "flash").find("flash=error%7CWrong+username+or+password."), std::string::npos) << form;
  }
  // A 4096-byte password and a malformed escape such as "%zz" are rejected as a bad form with 400,
  // not answered with the sign-in redirect.
  ResponseRecorder big = web.PostForm("/login", "username=admin&password=" + std::string(4096, 'x'));
  EXPECT_EQ(big.Status(), 400);
  EXPECT_EQ(big.Body(), "Invalid form\n");
  EXPECT_EQ(web.PostForm("/login", "username=%zz").Status(), 400);
}

TEST(AuthTest, ForgedExpiredAndStaleCookiesAreNoSession) {
  WebFixture web;
  const std::int64_t future = web.Now() + 100;
  const std::string good = std::to_string(future) + "|" + web.handler().SignExpiry(future);
  std::string upper = good;
  // Upper-casing leaves the digits of the expiry unchanged and alters only the letters of the
  // signature. Its refusal shows the signature comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = good;
  // Changes only the last signature character, to '1' if it was '0' and to '0' otherwise, so the
  // value differs in exactly one place.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  // An expiry equal to Now() is treated as expired, so a session is valid only while its expiry is
  // strictly later than the current second.
  const std::string now_expiry = std::to_string(web.Now()) + "|" + web.handler().SignExpiry(web.Now());
  const std::string past = std::to_string(web.Now() - 1) + "|" + web.handler().SignExpiry(web.Now() - 1);

  struct Case {
    std::string name, cookie;
    bool valid;
  };
  // "other expiry" keeps a valid signature but pairs it with expiry + 1, so the signature must
  // match the exact expiry it came with. A double-quoted cookie value is accepted as the same
  // session.
  for (const Case& c : std::vector<Case>{
           {"valid", "session=" + good, true},
           {"quoted", "session=\"" + good + "\"", true},
           {"no bar", "session=" + std::to_string(future), false},
           {"not a number", "session=soon|" + web.handler().SignExpiry(future), false},
           {"upper-case signature", "session=" + upper, false},
           {"forged signature", "session=" + flipped, false},
           {"other expiry", "session=" + std::to_string(future + 1) + good.substr(good.find('|')), false},
           {"expires this second", "session=" + now_expiry, false},
           {"expired", "session=" + past, false},
           {"empty", "session=", false},
       }) {
    // /queue needs a session: a valid cookie gives 200, and anything else gives the 303 to /login.
    ResponseRecorder w = web.Do("GET", "/queue", {{"Cookie", c.cookie}});
    EXPECT_EQ(w.Status(), c.valid ? 200 : 303) << c.name;
    if (!c.valid) {
      EXPECT_EQ(location(w), "/login") << c.name;
    }
  }

  // A change of the configured password hash ends every session.
  const std::string session = web.SignIn();
  // Replacing the configured hash makes an existing cookie fail, and restoring kTestHash makes the
  // same cookie pass again. Changing Username also fails it, so session validity depends on the
  // configured credentials at check time.
  web.cfg().PasswordHash = "$2y$04$Hh9a2dq3hXJ7q2fZQ1YkD.3q1cYq4vJgq8u2yWcBvX3C1ZQx9l1lW";
  EXPECT_EQ(web.Do("GET", "/queue", {{"Cookie", session}}).Status(), 303);
  web.cfg().PasswordHash = testing::kTestHash;
  EXPECT_EQ(web.Do("GET", "/queue", {{"Cookie", session}}).Status(), 200);
  web.cfg().Username = "someone";
  EXPECT_EQ(web.Do("GET", "/queue", {{"Cookie", session}}).Status(), 303);
}

// Two sign-ins give two cookies. One sign-out must end both of them, while a rebuild of the
// handler on the same database must end neither.
TEST(AuthTest, SignOutEndsEverySessionButARestartKeepsThem) {
  WebFixture web;
  const std::string first = web.SignIn();
  const std::string second = web.SignIn();

  // A restart on the same database keeps the secret and the sessions.
  web.Build();
  // After Build() the second cookie still opens /queue, so the signing secret survives the
  // rebuild.
  EXPECT_EQ(web.Do("GET", "/queue", {{"Cookie", second}}).Status(), 200);

  // Signing out with the first cookie also refuses the second one just below, so sign-out ends
  // every session, not only the current one.
  ResponseRecorder out = web.Do("POST", "/logout", {{"Cookie", first}});
  EXPECT_EQ(out.Status(), 303);
  EXPECT_EQ(location(out), "/login");
  EXPECT_EQ(cookieLine(out, "session"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The other browser is signed out too, also after a restart.
  EXPECT_EQ(web.Do("GET", "/queue", {{"Cookie", second}}).Status(), 303);
  // A further rebuild keeps the second cookie refused, so the sign-out survives the restart as
  // well.
  web.Build();
  EXPECT_EQ(web.Do("GET", "/queue", {{"Cookie", second}}).Status(), 303);

  // Sign-out without a session never reaches the handler.
  ResponseRecorder anonymous = web.Do("POST", "/logout");
  // A POST /logout without a session only gets the usual redirect to /login and no cookie-clearing
  // header.
  EXPECT_EQ(location(anonymous), "/login");
  EXPECT_EQ(cookieLine(anonymous, "session"), "");
}

// The password hook counts each call, signals the latch, then spins until `release` is set. Two
// concurrent logins therefore hold both check slots for as long as the test wants.
TEST(AuthTest, AtMostTwoPasswordChecksRunAtOnce) {
  std::latch two_inside(2);
  std::atomic<bool> release{false};
  std::atomic<int> checks{0};
  HandlerOptions options;
  // A third attempt waits 200 ms for a free slot before giving up with the "Too many sign-in
  // attempts" flash.
  options.login_wait = std::chrono::milliseconds(200);
  options.verify_password = [&](std::string_view hash, std::string_view password) {
    ++checks;
    two_inside.count_down();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return VerifyPassword(hash, password);
  };
  WebFixture web(options);
  auto a = std::async(std::launch::async, [&] { return web.PostForm("/login", "username=admin&password=pw"); });
  auto b = std::async(std::launch::async, [&] { return web.PostForm("/login", "username=x&password=y"); });
  // Blocks until both background logins are inside the hook, so both slots are certainly taken
  // before the third attempt.
  two_inside.wait();

  ResponseRecorder third = web.PostForm("/login", "username=admin&password=pw");
  EXPECT_EQ(third.Status(), 303);
  EXPECT_EQ(location(third), "/login");
  EXPECT_NE(cookieLine(third, "flash").find("Too+many+sign-in+attempts+right+now.+Please+try+again."),
            std::string::npos);
  // The count is still 2, so the refused third attempt never reached the password check.
  EXPECT_EQ(checks.load(), 2);

  // Lets both held checks finish: a has the right credentials and lands on "/", while b's wrong
  // credentials return it to /login.
  release = true;
  EXPECT_EQ(location(a.get()), "/");
  EXPECT_EQ(location(b.get()), "/login");
  // The slots were given back: a fourth attempt runs its check.
  EXPECT_EQ(location(web.PostForm("/login", "username=admin&password=pw")), "/");
}

// Static-path traversal attempts, plain or percent-encoded, get 404 rather than the sign-in
// redirect. A path that merely starts with a public one, such as "/login/../queue" or "/healthz/",
// is treated as private.
TEST(AuthTest, OnlyPublicPathsAreOpenWithoutASession) {
  WebFixture web;
  struct Case {
    std::string method, target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/login", 200},
           {"GET", "/healthz", 200},
           {"GET", "/static/style.css", 200},
           {"GET", "/static/missing.css", 404},
           {"GET", "/", 303},
           {"GET", "/queue", 303},
           {"GET", "/nowhere", 303},
           {"POST", "/theme", 303},
           {"GET", "/static/../queue", 404},
           {"GET", "/static/%2e%2e/queue", 404},
           {"GET", "/static/%2E%2E%2Fqueue", 404},
           {"GET", "/static/icons/../style.css", 404},
           {"GET", "/login/../queue", 303},
           {"GET", "/healthz/", 303},
       }) {
    ResponseRecorder w = web.Do(c.method, c.target);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.target;
    if (c.status == 303) {
      EXPECT_EQ(location(w), "/login") << c.target;
    }
  }
}

}  // namespace
}  // namespace framestash::handler
