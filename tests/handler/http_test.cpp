// Requests, cookies, query strings and the stateless page helpers.
#include "handler/http.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "handler/handler.h"
#include "handler/url.h"
#include "support/fixed_body.h"

namespace framestash::handler {
namespace {

// A request with fixed headers and an optional body.
struct TestRequest {
  // The headers are inserted into fields in the given order before the Request is emplaced, so the
  // Request is built over the complete header set.
  explicit TestRequest(std::string target, std::string method = "GET", std::string body = "",
                       std::vector<std::pair<std::string, std::string>> headers = {})
      : body_source(std::move(body)) {
    for (auto& [k, v] : headers) fields.insert(k, v);
    request.emplace(method, target, fields, util::Context::Background(), &body_source);
  }
  // Filled by the constructor before the Request exists; the Request is built from it.
  http::fields fields;
  // Supplies the request body; its address is the body passed to the Request.
  testing::FixedBody body_source;
  // Optional so the Request can be constructed in the constructor body once fields is filled;
  // declared last, it is destroyed before the fields and body source it was built from.
  std::optional<Request> request;
  // With these, tests write r->Path() and pass *r wherever a Request& is expected.
  Request& operator*() { return *request; }
  Request* operator->() { return &*request; }
};

TEST(QueryTest, EscapingRoundTripsAndRefusesBadEscapes) {
  // Space becomes '+', while '+', '&', '=', '/' and both UTF-8 bytes of é are percent-encoded; '~'
  // stays as it is.
  EXPECT_EQ(QueryEscape("a b+c&d=é/~"), "a+b%2Bc%26d%3D%C3%A9%2F~");
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Each case must either fail or decode to exactly out: a bad hex pair, a cut-off escape and a
  // trailing '%' all fail, and %00 decodes to a real NUL byte, so a decoded value is not cut at a
  // zero.
  for (const Case& c : std::vector<Case>{{"a+b%2Bc", "a b+c"},
                                         {"%C3%A9", "é"},
                                         {"%zz", std::nullopt},
                                         {"%4", std::nullopt},
                                         {"100%", std::nullopt},
                                         {"%00x", std::string("\0x", 2)}}) {
    auto got = QueryUnescape(c.in);
    EXPECT_EQ(got.ok(), c.out.has_value()) << c.in;
    // Values are compared only when both sides succeeded, so a failing case never dereferences an
    // error.
    if (got.ok() && c.out) {
      EXPECT_EQ(*got, *c.out) << c.in;
    }
  }
  // PathUnescape decodes only percent escapes and leaves '+' alone, unlike QueryUnescape.
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
}

TEST(QueryTest, ParseKeepsGoodPairsAndFlagsBadOnes) {
  // Good pairs are mixed with an empty segment from "&&", an undecodable value in bad=%zz and a
  // ';' inside x=1;y=2; the good pairs stay readable even though the whole query is flagged.
  ParsedQuery q = ParseQuery("status=error&page=3&&sort=date&bad=%zz&flag&x=1;y=2");
  EXPECT_TRUE(q.malformed);
  EXPECT_EQ(q.values.Get("status"), "error");
  EXPECT_EQ(q.values.Get("page"), "3");
  // A key without '=' is present with an empty value.
  EXPECT_TRUE(q.values.Has("flag"));
  EXPECT_EQ(q.values.Get("flag"), "");
  EXPECT_FALSE(q.values.Has("bad"));
  EXPECT_FALSE(q.values.Has("x"));
  // Keys come out sorted, the dropped pairs are absent, and a valueless key is written back with a
  // trailing '='.
  EXPECT_EQ(q.values.EncodeSorted(), "flag=&page=3&sort=date&status=error");
  // A repeated key alone does not make the query malformed.
  EXPECT_FALSE(ParseQuery("a=1&a=2").malformed);
  // Keys are sorted but the values of one key keep their order (b=2 before b=1), and the decoded
  // space in "x y" is written back as '+'.
  EXPECT_EQ(ParseQuery("b=2&a=x+y&b=1").values.EncodeSorted(), "a=x+y&b=2&b=1");
}

TEST(RequestTest, SplitsTargetAndReadsCookies) {
  TestRequest r("/library/item/a%2Fb?sort=name&page=2", "GET", "",
                {{"Cookie", "theme=dark; session=\"12|ab\"; bad=a\x01z"}, {"Cookie", "theme=light"}});
  // The path stays escaped, so the %2F inside an item name is still told apart from a real '/'.
  EXPECT_EQ(r->Path(), "/library/item/a%2Fb");
  EXPECT_EQ(r->RawQuery(), "sort=name&page=2");
  EXPECT_EQ(r->Query().Get("page"), "2");
  EXPECT_EQ(r->Cookie("theme"), "dark");  // the first of that name
  // A quoted value comes back without its quotes, with the '|' inside kept.
  EXPECT_EQ(r->Cookie("session"), "12|ab");
  // A value holding a control byte is not returned at all.
  EXPECT_EQ(r->Cookie("bad"), std::nullopt);
  EXPECT_EQ(r->Cookie("missing"), std::nullopt);
  // GetCookie falls back to its third argument for a missing cookie and for an empty name.
  EXPECT_EQ(GetCookie(*r, "missing", "auto"), "auto");
  EXPECT_EQ(GetCookie(*r, "", "fallback"), "fallback");
}

TEST(RequestTest, ParseFormReadsUrlEncodedBodiesWithinTheLimit) {
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  {
    TestRequest r("/login?next=x", "POST", "username=ad+min&password=p%26w", form);
    // 4096 is the body limit in bytes; query values are read too, as the check on "next" shows.
    ASSERT_TRUE(r->ParseForm(4096).ok());
    EXPECT_EQ(r->FormValue("username"), "ad min");
    EXPECT_EQ(r->FormValue("password"), "p&w");
    EXPECT_EQ(r->FormValue("next"), "x");  // from the query
  }
  {
    // One byte over the limit, 4097 against 4096, fails the parse.
    TestRequest r("/login", "POST", std::string(4097, 'a'), form);
    EXPECT_FALSE(r->ParseForm(4096).ok());
  }
  {
    // A body pair that cannot be decoded fails the whole parse, here with no limit given.
    TestRequest r("/login", "POST", "a=%zz", form);
    EXPECT_FALSE(r->ParseForm().ok());
  }
  {
    // A body of another type is not a form: nothing is read from it.
    TestRequest r("/login", "POST", "username=x", {{"Content-Type", "text/plain"}});
    ASSERT_TRUE(r->ParseForm().ok());
    EXPECT_EQ(r->FormValue("username"), "");
  }
}

TEST(CookieTest, ValuesAndPathsCannotBreakTheHeader) {
  ResponseRecorder w;
  // The value carries CR LF, a second header name and a ';'; the expected line shows all three
  // removed and the rest kept as one quoted value.
  SetCookie(w, Cookie{.name = "queue_sort", .value = "date\r\nSet-Cookie: session=1; x", .max_age = 10});
  // Max-Age=0 is still written, and a space or comma in the value makes it quoted.
  SetCookie(w, Cookie{.name = "flash", .value = "a b,c", .max_age = 0});
  // A name holding a space is not written at all, which is why three calls leave two lines.
  SetCookie(w, Cookie{.name = "bad name", .value = "x", .max_age = std::nullopt});
  const auto cookies = w.SetCookies();
  ASSERT_EQ(cookies.size(), 2u);
  // The space makes the value quoted; the line breaks and the ";" are gone.
  EXPECT_EQ(cookies[0], "queue_sort=\"dateSet-Cookie: session=1 x\"; Path=/; Max-Age=10; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[1], "flash=\"a b,c\"; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Every cookie gets Path=/, HttpOnly and SameSite=Lax, and none may contain a line break.
  for (const std::string& c : cookies) EXPECT_EQ(c.find_first_of("\r\n"), std::string::npos);
}

TEST(FlashTest, RoundTripsThroughTheCookieOnce) {
  struct Case {
    std::string cookie;  // as the browser sends it back; empty: written by SetFlash
    std::string kind, message;
    std::optional<Flash> want;
  };
  // %7C decodes to the '|' that separates kind from message; a kind other than those set by
  // SetFlash, such as "info", is read back as "error", a value without the bar is no flash, and an
  // undecodable value is none either.
  const std::vector<Case> cases = {
      {"", "success", "Saved | with a bar", Flash{"success", "Saved | with a bar"}},
      {"", "error", "Téléchargement échoué — ünïcode", Flash{"error", "Téléchargement échoué — ünïcode"}},
      {"info%7Cheads+up", "", "", Flash{"error", "heads up"}},
      {"no-bar-here", "", "", std::nullopt},
      {"bad%zz%7Cx", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string value = c.cookie;
    if (value.empty()) {
      ResponseRecorder set;
      SetFlash(set, c.kind, c.message);
      const std::string line = set.SetCookies().at(0);
      // SetFlash sets a 30-second lifetime and no Secure attribute.
      EXPECT_NE(line.find("Max-Age=30"), std::string::npos);
      EXPECT_EQ(line.find("Secure"), std::string::npos);
      // 6 is the length of "flash="; the value runs from there to the first ';', so the message's
      // own '|' must survive encoding for the round trip to succeed.
      value = line.substr(6, line.find(';') - 6);
    }
    // The value goes back unchanged in a Cookie header, as a browser would send it.
    TestRequest r("/queue", "GET", "", {{"Cookie", "flash=" + value}});
    ResponseRecorder w;
    const std::optional<Flash> got = ConsumeFlash(w, *r);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << value;
    if (got) {
      EXPECT_EQ(got->Kind, c.want->Kind);
      EXPECT_EQ(got->Message, c.want->Message);
    }
    // Read once: the cookie is deleted whatever it held.
    ASSERT_EQ(w.SetCookies().size(), 1u);
    EXPECT_EQ(w.SetCookies()[0], "flash=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  // Without a flash cookie nothing is returned and no deleting cookie is written.
  TestRequest none("/queue");
  ResponseRecorder w;
  EXPECT_FALSE(ConsumeFlash(w, *none));
  EXPECT_TRUE(w.SetCookies().empty());
}

TEST(PagingTest, PageFromRequestAcceptsOnlyCountablePages) {
  // The bound is the int64 maximum divided by 50, the page size of the library listing:
  // 184467440737095516 times 50 is 9223372036854775800, which fits, while one page more gives
  // 9223372036854775850, past 9223372036854775807.
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max() / 50);
  EXPECT_EQ(max, "184467440737095516");
  struct Case {
    std::string query;
    std::int64_t want;
  };
  // Missing, zero, negative, non-numeric and trailing-garbage values all give page 1; "%2B7"
  // decodes to "+7" and is accepted; a page past the bound falls back to 1 instead of failing.
  for (const Case& c : std::vector<Case>{{"", 1},
                                         {"page=0", 1},
                                         {"page=-3", 1},
                                         {"page=abc", 1},
                                         {"page=2x", 1},
                                         {"page=7", 7},
                                         {"page=%2B7", 7},
                                         {"page=" + max, 184467440737095516},
                                         {"page=184467440737095517", 1},
                                         {"page=99999999999999999999999", 1}}) {
    TestRequest r("/queue?" + c.query);
    EXPECT_EQ(PageFromRequest(*r), c.want) << c.query;
  }
}

TEST(PagingTest, PaginationKeepsTheQueryWithoutPageInSortedOrder) {
  TestRequest r("/queue?status=error&page=3&sort=date");
  Pagination p = NewPagination(*r, 3, true);
  // page is removed, the remaining keys are sorted, and the string ends in '&' so a link can
  // append page=N directly.
  EXPECT_EQ(p.Query, "sort=date&status=error&");
  // Prev is 3 - 1, Next is 3 + 1, and HasNext repeats the third argument.
  EXPECT_EQ(p.Prev, 2);
  EXPECT_EQ(p.Next, 4);
  EXPECT_TRUE(p.HasNext);
  TestRequest bare("/queue?page=2");
  // With only page in the query the prefix is empty, not a lone '&'.
  EXPECT_EQ(NewPagination(*bare, 2, false).Query, "");
  // Values are escaped again: a file name with + & # stays one value.
  TestRequest odd("/library?q=a%2Bb%26c%23d");
  EXPECT_EQ(NewPagination(*odd, 1, false).Query, "q=a%2Bb%26c%23d&");
}

TEST(SortTest, QueryValueIsRememberedInTheCookie) {
  {
    TestRequest r("/queue?sort=status");
    ResponseRecorder w;
    // A sort in the query wins and is stored for 31536000 seconds, 365 days.
    EXPECT_EQ(SortFromRequest(w, *r, "queue_sort", "date"), "status");
    ASSERT_EQ(w.SetCookies().size(), 1u);
    EXPECT_EQ(w.SetCookies()[0], "queue_sort=status; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  }
  {
    TestRequest r("/queue", "GET", "", {{"Cookie", "queue_sort=status"}});
    ResponseRecorder w;
    // A sort taken from the cookie is used without writing the cookie again.
    EXPECT_EQ(SortFromRequest(w, *r, "queue_sort", "date"), "status");
    EXPECT_TRUE(w.SetCookies().empty());
  }
  {
    TestRequest r("/queue");
    ResponseRecorder w;
    // With neither query nor cookie the given default is returned.
    EXPECT_EQ(SortFromRequest(w, *r, "queue_sort", "date"), "date");
  }
  {
    // Whatever the query holds, the cookie line stays one line.
    TestRequest r("/queue?sort=a%0D%0ASet-Cookie:%20x=1");
    ResponseRecorder w;
    SortFromRequest(w, *r, "queue_sort", "date");
    EXPECT_EQ(w.SetCookies().at(0).find_first_of("\r\n"), std::string::npos);
  }
}

TEST(RefererTest, OnlyLocalPathsComeBack) {
  struct Case {
    std::optional<std::string> referer;
    std::string want;
  };
  // Only the path and query of the Referer come back, whatever its host; a result beginning with
  // "//" or "/\" is refused, since browsers treat such a location as pointing to another host,
  // anything without an absolute path gives "/", and a fragment is dropped.
  for (const Case& c : std::vector<Case>{{std::nullopt, "/"},
                                         {"http://host:8080/queue?status=error", "/queue?status=error"},
                                         {"https://elsewhere.example/settings", "/settings"},
                                         {"http://host//evil.example/x", "/"},
                                         {"http://host/\\evil.example", "/"},
                                         {"//evil.example/x", "/x"},  // the host is never used
                                         {"relative/path", "/"},
                                         {"http://host", "/"},
                                         {"not a url at all", "/"},
                                         {"/library?sort=name#frag", "/library?sort=name"}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The header is added only when the case has a referer, so the first case sends none.
    if (c.referer) headers.emplace_back("Referer", *c.referer);
    TestRequest r("/theme", "POST", "", headers);
    EXPECT_EQ(LocalReferer(*r), c.want) << c.referer.value_or("(none)");
  }
}

TEST(ParseIDTest, AcceptsSignedDecimalsOnly) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> want;
  };
  // One leading sign is accepted, two are not; an exponent is refused; 9223372036854775808 is one
  // past the int64 maximum and fails instead of wrapping.
  for (const Case& c : std::vector<Case>{{"42", 42},
                                         {"-7", -7},
                                         {"+7", 7},
                                         {"clear", std::nullopt},
                                         {"", std::nullopt},
                                         {"1e3", std::nullopt},
                                         {"9223372036854775808", std::nullopt},
                                         {"+-1", std::nullopt}}) {
    TestRequest r("/queue/x");
    r->SetParam("id", c.id);
    ResponseRecorder w;
    EXPECT_EQ(ParseID(w, *r), c.want) << c.id;
    // On failure ParseID itself answers 400 with "Invalid ID\n", so a failing parse has already
    // written the response.
    if (!c.want) {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), "Invalid ID\n");
    }
  }
}

TEST(AnswerTest, RedirectsCarryTheirFlash) {
  TestRequest r("/queue/1/retry", "POST");
  ResponseRecorder w;
  RedirectWithError(w, *r, "/queue", "Couldn't retry this download.", std::nullopt);
  // 303 makes the browser follow the POST with a GET of /queue.
  EXPECT_EQ(w.Status(), 303);
  EXPECT_EQ(w.Headers()[http::field::location], "/queue");
  // The flash value is "error|" plus the message, query-escaped: the bar becomes %7C, the
  // apostrophe %27 and spaces '+'.
  EXPECT_NE(w.SetCookies().at(0).find("flash=error%7CCouldn%27t+retry+this+download."), std::string::npos);

  ResponseRecorder ok;
  // The success variant takes no request and writes a flash of kind "success".
  RedirectWithSuccess(ok, "/queue", "Download queued.");
  EXPECT_NE(ok.SetCookies().at(0).find("flash=success%7CDownload+queued."), std::string::npos);

  ResponseRecorder fail;
  ServerError(fail, *r, "queue page failed", util::Error("boom"));
  EXPECT_EQ(fail.Status(), 500);
  // The error text "boom" never reaches the body; only a fixed message is sent with 500.
  EXPECT_EQ(fail.Body(), "Something went wrong. Please try again.\n");
}

TEST(VersionTest, PicksTheVersionWordOutOfTheFirstLine) {
  struct Case {
    std::string output, want;
  };
  // Only the first line counts: the word holding the version is returned, a line that is only a
  // version comes back whole, a line with no such word comes back trimmed, and empty output gives
  // an empty string.
  for (const Case& c : std::vector<Case>{{"ffmpeg version 7.1 Copyright (c) 2000-2024\nbuilt with gcc", "7.1"},
                                         {"deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)\nv8 13", "2.1.4"},
                                         {"2025.01.15\n", "2025.01.15"},
                                         {"  tool beta  \n", "tool beta"},
                                         {"", ""}}) {
    EXPECT_EQ(VersionFromOutput(c.output), c.want) << c.output;
  }
}

}  // namespace
}  // namespace framestash::handler
