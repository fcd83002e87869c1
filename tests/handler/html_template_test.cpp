/*
 * Tests for the HTML template set, which parses files of {{define}} blocks and renders a named
 * template with a Value tree. Each value is escaped according to where it lands: HTML text, a
 * quoted attribute, or a URL start, path, query or fragment. Insertions with no possible escape,
 * and branches that end in different contexts, are refused when parsing. The helpers wrap a single
 * file named "page.html", so every expected message carries that name and a line. A final group
 * renders a layout around a listing page, built from view structs turned into Values by ToValue
 * through their Describe methods.
 */
#include "handler/html_template.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace framestash::handler {
namespace {

using List = Value::List;
using Map = Value::Map;

// Parses `text` as the only file, named "page.html", with the given extra functions.
util::Result<TemplateSet> parse(std::string_view text, TemplateFunctions functions = {}) {
  const TemplateFile files[] = {{"page.html", text}};
  return TemplateSet::Parse(files, std::move(functions));
}

// Renders `body` as the template "t" with `data`; a parse or render error
// comes back as its text, prefixed with "ERROR: ".
std::string render(std::string_view body, const Value& data, TemplateFunctions functions = {}) {
  // The define tag shares the body's first line, so line numbers in errors match the body. For
  // example, the body "\n{{.Data.Itmes}}" reports page.html:2.
  const std::string text = "{{define \"t\"}}" + std::string(body) + "{{end}}";
  auto set = parse(text, std::move(functions));
  if (!set.ok()) return "ERROR: " + set.error().Text();
  std::string out;
  // Execute writes the rendered page into `out`; a render error is returned as text so it can be
  // compared with an expected string.
  if (auto status = set->Execute("t", data, out); !status.ok()) return "ERROR: " + status.error().Text();
  return out;
}

// Returns the literal "parsed" on success, so a case can expect either that word or an error
// message.
std::string parseError(std::string_view text, TemplateFunctions functions = {}) {
  auto set = parse(text, std::move(functions));
  return set.ok() ? "parsed" : set.error().Text();
}

// Covers plain values in HTML text, quoted attributes, URL queries and fragments, URL paths and
// URL starts. A null renders as nothing, and numbers and bools render as their text.
TEST(HtmlTemplateTest, EscapesEachValueForItsPlace) {
  struct Case {
    const char* markup;
    Value value;
    const char* want;
  };
  // In the query and fragment cases only unreserved bytes such as "-_.~" survive. In the path, "/"
  // and "+" stay and "&" becomes "&amp;". At the start of a URL, schemes other than http and
  // https, in any case and even with a leading space or an embedded tab, become "#ZgotmplZ".
  // Allowed absolute URLs have unsafe bytes percent-encoded while an existing "%41" is kept.
  const Case cases[] = {
      // HTML text, quoted attributes and escapable element text.
      {"<p>{{.V}}</p>", "<script>alert(\"x\")</script> & 'y'",
       "<p>&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt; &amp; &#39;y&#39;</p>"},
      {"<p title=\"{{.V}}\">", "\" onmouseover=\"alert(1)", "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
      {"<p title='{{.V}}'>", "' onmouseover='alert(1)", "<p title='&#39; onmouseover=&#39;alert(1)'>"},
      {"<textarea>{{.V}}</textarea>", "</textarea><script>", "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"<title>{{.V}} - FrameStash</title>", "<b>Ünïcode</b>",
       "<title>&lt;b&gt;Ünïcode&lt;/b&gt; - FrameStash</title>"},
      {"<p>{{.V}}</p>", 42, "<p>42</p>"},
      {"<p>{{.V}}</p>", -1.5, "<p>-1.5</p>"},
      {"<p>{{.V}}</p>", true, "<p>true</p>"},
      {"<p>[{{.V}}]</p>", nullptr, "<p>[]</p>"},
      // After "?" or "#": everything but unreserved bytes is percent-escaped.
      {"<a href=\"/media?file={{.V}}\">", "a+b&c#d.mp4", "<a href=\"/media?file=a%2Bb%26c%23d.mp4\">"},
      {"<a href=\"/media?file={{.V}}\">", "Grüße aus/Köln \"1\".mkv",
       "<a href=\"/media?file=Gr%C3%BC%C3%9Fe%20aus%2FK%C3%B6ln%20%221%22.mkv\">"},
      {"<a href=\"/media?dir=x&amp;file={{.V}}\">", "a-b_c.d~e", "<a href=\"/media?dir=x&amp;file=a-b_c.d~e\">"},
      {"<a href=\"/library#{{.V}}\">", "a b#c", "<a href=\"/library#a%20b%23c\">"},
      {"<form action=\"/search?q={{.V}}\">", "javascript:alert(1)",
       "<form action=\"/search?q=javascript%3Aalert%281%29\">"},
      // In the path: util::URLEncodePath, then attribute escaping.
      {"<a href=\"/library/{{.V}}\">", "Shows/a+b&c#d.mp4", "<a href=\"/library/Shows/a+b&amp;c%23d.mp4\">"},
      {"<a href=\"/library/{{.V}}/\">", "/x y\"z'</", "<a href=\"/library/x%20y%22z%27%3C/\">"},
      {"<img src=\"/thumbs/{{.V}}.jpg\">", "Grüße?", "<img src=\"/thumbs/Gr%C3%BC%C3%9Fe%3F.jpg\">"},
      {"<a href=\"/x/{{.V}}\">", "javascript:alert(1)", "<a href=\"/x/javascript:alert%281%29\">"},
      // At the start: only http, https and relative URLs pass.
      {"<a href=\"{{.V}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", " JaVaScRiPt:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "data:text/html;base64,PHNjcmlwdD4=", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "vbscript:msgbox", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "ftp://example.com/", "<a href=\"#ZgotmplZ\">"},
      {"<a HREF=' {{.V}}'>", "javascript:alert(1)", "<a HREF=' #ZgotmplZ'>"},
      {"<img src=\"{{.V}}\">", "javascript:alert(1)", "<img src=\"#ZgotmplZ\">"},
      {"<video poster=\"{{.V}}\">", "data:image/svg+xml,<svg>", "<video poster=\"#ZgotmplZ\">"},
      {"<button formaction=\"{{.V}}\">", "JAVASCRIPT:x", "<button formaction=\"#ZgotmplZ\">"},
      {"<blockquote cite=\"{{.V}}\">", "javascript:x", "<blockquote cite=\"#ZgotmplZ\">"},
      {"<a href=\"{{.V}}\">", "https://www.youtube.com/watch?v=abc&t=1#x",
       "<a href=\"https://www.youtube.com/watch?v=abc&amp;t=1#x\">"},
      {"<a href=\"{{.V}}\">", "HTTP://example.com/a b\"c'd<e>`{|}\\^é",
       "<a href=\"HTTP://example.com/a%20b%22c%27d%3Ce%3E%60%7B%7C%7D%5C%5E%C3%A9\">"},
      {"<a href=\"{{.V}}\">", "/library/a:b?x=%41", "<a href=\"/library/a:b?x=%41\">"},
      {"<a href=\"{{.V}}\">", "//example.com/x", "<a href=\"//example.com/x\">"},
      {"<a href=\"{{.V}}\">", "a+b&c#d.mp4", "<a href=\"a+b&amp;c#d.mp4\">"},
      {"<a href=\"/library/{{.V}}?from={{.V}}#{{.V}}\">", "a b&c",
       "<a href=\"/library/a%20b&amp;c?from=a%20b%26c#a%20b%26c\">"},
      {"<a title=\"t\" href=\"{{.V}}\">", "javascript:x", "<a title=\"t\" href=\"#ZgotmplZ\">"},
      {"<a{{if .V}} class=\"active\"{{end}} href=\"{{.V}}\">", "javascript:x",
       "<a class=\"active\" href=\"#ZgotmplZ\">"},
      {"<svg><a xlink:href=\"{{.V}}\"></a></svg>", "javascript:x", "<svg><a xlink:href=\"#ZgotmplZ\"></a></svg>"},
      // Attributes that are not URLs, even with URL-like names.
      {"<a data-href=\"{{.V}}\">", "javascript:x", "<a data-href=\"javascript:x\">"},
      {"<a title=\"/x?{{.V}}\">", "a b", "<a title=\"/x?a b\">"},
      {"<a href=\"/x\" title=\"{{.V}}\">", "javascript:x", "<a href=\"/x\" title=\"javascript:x\">"},
      // Markup that ends raw text, comments and declarations gives the text back.
      {"<script>var a = \"</p>\";</script><p>{{.V}}</p>", "<i>", "<script>var a = \"</p>\";</script><p>&lt;i&gt;</p>"},
      {"<style>p>a{}</STYLE ><p>{{.V}}</p>", "<i>", "<style>p>a{}</STYLE ><p>&lt;i&gt;</p>"},
      {"<!-- <a href=\" --><p>{{.V}}</p>", "<i>", "<!-- <a href=\" --><p>&lt;i&gt;</p>"},
      {"<!DOCTYPE html><p>{{.V}}</p>", "<i>", "<!DOCTYPE html><p>&lt;i&gt;</p>"},
      {"<p>1 < 2 {{.V}}</p>", "<i>", "<p>1 < 2 &lt;i&gt;</p>"},
      {"<p title=\"a>b\">{{.V}}</p>", "<i>", "<p title=\"a>b\">&lt;i&gt;</p>"},
  };
  // Each case binds its value to the field V and compares the whole output.
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.markup, Map{{"V", c.value}}), c.want) << c.markup;
  }
}

// After a whole URL is inserted, a literal "?" or "#" in the markup moves later values into query
// or fragment escaping. So "x&y" becomes "x%26y" there.
TEST(HtmlTemplateTest, ValueAfterAnInsertedURLStartsTheQueryAtALiteralQuestionMark) {
  const Value data = Map{{"U", "/library/a b"}, {"Q", "x&y"}};
  EXPECT_EQ(render("<a href=\"{{.U}}?q={{.Q}}\">", data), "<a href=\"/library/a%20b?q=x%26y\">");
  EXPECT_EQ(render("<a href=\"{{.U}}#{{.Q}}\">", data), "<a href=\"/library/a%20b#x%26y\">");
}

// TrustedHtml is inserted raw only in HTML text; in an attribute, a textarea or a query it is
// escaped like a plain string. TrustedQuery passes unencoded only in the query part, yet it is
// still attribute-escaped, so "&" becomes "&amp;" and a quote becomes "&#34;". At the start of a
// URL it is percent-encoded like any other value.
TEST(HtmlTemplateTest, TrustedKindsSkipOnlyTheirOwnEscape) {
  const Value data = Map{
      {"Html", TrustedHtml("<b>bold</b> & \"q\"")},
      {"Query", TrustedQuery("sort=date&status=error&")},
      {"Hostile", TrustedQuery("x\"><script>")},
  };
  struct Case {
    const char* markup;
    const char* want;
  };
  const Case cases[] = {
      {"<div>{{.Html}}</div>", "<div><b>bold</b> & \"q\"</div>"},
      {"<p title=\"{{.Html}}\">", "<p title=\"&lt;b&gt;bold&lt;/b&gt; &amp; &#34;q&#34;\">"},
      {"<textarea>{{.Html}}</textarea>", "<textarea>&lt;b&gt;bold&lt;/b&gt; &amp; &#34;q&#34;</textarea>"},
      {"<a href=\"?q={{.Html}}\">", "<a href=\"?q=%3Cb%3Ebold%3C%2Fb%3E%20%26%20%22q%22\">"},
      {"<a href=\"?{{.Query}}page=2\">", "<a href=\"?sort=date&amp;status=error&amp;page=2\">"},
      {"<a href=\"?{{.Hostile}}\">", "<a href=\"?x&#34;&gt;&lt;script&gt;\">"},
      {"<p>{{.Query}}</p>", "<p>sort=date&amp;status=error&amp;</p>"},
      {"<a href=\"/x/{{.Query}}\">", "<a href=\"/x/sort=date&amp;status=error&amp;\">"},
      {"<a href=\"{{.Hostile}}\">", "<a href=\"x%22%3E%3Cscript%3E\">"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.markup, data), c.want) << c.markup;
  }
}

// Covers script and style content, style and event-handler attributes, srcset, srcdoc, unquoted
// values, tag and attribute names, comments and declarations. It also covers a value right after
// an inserted URL and branches that leave the URL part or attribute name uncertain. Each is a
// parse error naming the place.
TEST(HtmlTemplateTest, RefusesInsertionsWhereNoEscapeIsSafe) {
  struct Case {
    const char* markup;
    const char* why;
  };
  const Case cases[] = {
      {"<script>var x = {{.V}};</script>", "in the content of <script>"},
      {"<SCRIPT type=\"module\">{{.V}}</SCRIPT>", "in the content of <script>"},
      {"<style>p { color: {{.V}} }</style>", "in the content of <style>"},
      {"<p style=\"color: {{.V}}\">", "in the style attribute"},
      {"<p onclick=\"go('{{.V}}')\">", "in the event handler attribute \"onclick\""},
      {"<img srcset=\"{{.V}} 2x\">", "in the srcset attribute \"srcset\""},
      {"<iframe srcdoc=\"<p>{{.V}}</p>\">", "in the srcdoc attribute"},
      {"<p title={{.V}}>", "in the unquoted value of attribute \"title\""},
      {"<a href=/x/{{.V}}>", "in the unquoted value of attribute \"href\""},
      {"<{{.V}}>", "in a tag name"},
      {"<p{{.V}}>", "in a tag name"},
      {"<p {{.V}}>", "in the tag <p>, where an attribute name belongs"},
      {"<p data-{{.V}}=\"1\">", "in an attribute name in <p>"},
      {"<!-- {{.V}} -->", "in an HTML comment"},
      {"<!DOCTYPE {{.V}}>", "in a markup declaration"},
      {"<a href=\"{{.V}}{{.V}}\">", "after an inserted URL"},
      {"<a href=\"{{.V}}/x/{{.V}}\">", "after an inserted URL"},
      {"<a href=\"/x{{if .C}}?a=1{{end}}{{.V}}\">", "where branches end in different parts of the URL"},
      {"<p {{if .C}}title{{else}}onclick{{end}}=\"{{.V}}\">",
       "in the value of an attribute whose name depends on a condition"},
  };
  for (const Case& c : cases) {
    const std::string error = parseError("\n{{define \"t\"}}\n" + std::string(c.markup) + "{{end}}");
    // rfind with position 0 returns 0 only when the error starts with the given prefix.
    EXPECT_EQ(error.rfind("page.html:3: template \"t\": cannot escape {{.V}} ", 0), 0u) << c.markup << "\n" << error;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.markup << "\n" << error;
  }
}

// Branch pairs that end in the same context parse. Otherwise the error names the differing
// contexts, and a range body must also end where it began. A template call is allowed only in HTML
// text, and the whole template must end in HTML text.
TEST(HtmlTemplateTest, BranchesMustMeetInOneContext) {
  struct Case {
    const char* markup;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      // Branches inside a tag, as the navigation and form pages write them.
      {"<a href=\"/queue\"{{if .C}} class=\"active\"{{end}}>Queue</a>", nullptr},
      {"<input type=\"checkbox\"{{if .C}} checked{{end}}>", nullptr},
      {"<option{{if .C}} selected{{else}} disabled {{end}}>x</option>", nullptr},
      {"<a class=\"{{if .C}}active{{else}}idle{{end}}\">", nullptr},
      {"<a href=\"/x{{if .C}}?a=1{{end}}\">", nullptr},
      {"{{range .L}}<li>{{.}}</li>{{else}}<p>none</p>{{end}}", nullptr},
      {"{{with .C}}<a href=\"/x?c={{.}}\">{{else}}<a>{{end}}x</a>", nullptr},
      {"{{if .C}}<a href=\"x\"{{end}}>", "the branches of {{if}} end in different contexts: the tag <a>"},
      {"{{if .C}}<p>{{else if .D}}<p title=\"{{else}}{{end}}",
       "the branches of {{if}} end in different contexts: HTML text and the value of attribute \"title\""},
      {"<p title=\"{{with .C}}\">{{end}}\">", "the branches of {{with}} end in different contexts"},
      {"{{range .L}}<li class=\"{{end}}\">",
       "the {{range}} body ends in the value of attribute \"class\" but begins in "
       "HTML text"},
      {"<ul>{{range .L}}<li>{{else}}<p title=\"{{end}}\"></ul>", "the branches of {{range}} end in different contexts"},
      {"<p title=\"{{template \"u\"}}\">",
       "{{template \"u\"}} in the value of attribute \"title\": templates may only "
       "be called in HTML text"},
      {"<a href=\"x\"", "the template ends in the tag <a>, where an attribute name belongs, not in HTML text"},
      {"<script>", "the template ends in the content of <script>, not in HTML text"},
      {"<!-- x", "the template ends in an HTML comment, not in HTML text"},
  };
  for (const Case& c : cases) {
    const std::string error = parseError("{{define \"u\"}}{{end}}{{define \"t\"}}" + std::string(c.markup) + "{{end}}");
    if (c.error == nullptr) {
      EXPECT_EQ(error, "parsed") << c.markup;
    } else {
      EXPECT_EQ(error.rfind("page.html:1: template \"t\": ", 0), 0u) << c.markup << "\n" << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.markup << "\n" << error;
    }
  }
}

// "sub" is registered so that only "nosuch" is unknown. Unclosed blocks are reported at the line
// where the block opened, while stray tags and duplicate definitions are reported where they
// appear.
TEST(HtmlTemplateTest, ReportsSyntaxErrorsWithFileAndLine) {
  const TemplateFunctions functions = {{"sub", [](std::span<const Value>) -> util::Result<Value> { return Value(); }}};
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"{{define \"t\"}}\n{{nosuch .X}}{{end}}",
       "page.html:2: template \"t\": {{nosuch .X}}: function \"nosuch\" not defined"},
      {"{{define \"t\"}}\n{{sub (nosuch) 1}}{{end}}",
       "page.html:2: template \"t\": {{sub (nosuch) 1}}: function "
       "\"nosuch\" not defined"},
      {"{{define \"t\"}}\n\n{{.X", "page.html:3: unclosed action"},
      {"{{define \"t\"}}{{/* x }}{{end}}", "page.html:1: unclosed comment"},
      {"{{define \"t\"}}\n{{if .X}}x{{end}}", "page.html:1: template \"t\": {{define}} has no {{end}}"},
      {"{{define \"t\"}}\n{{if .X}}\n{{range .L}}x{{end}}", "page.html:2: template \"t\": {{if}} has no {{end}}"},
      {"{{define \"t\"}}{{end}}\n{{end}}", "page.html:2: {{end}} outside {{define}}"},
      {"{{define \"t\"}}{{end}}\n<p>stray</p>", "page.html:1: text outside {{define}}"},
      {"{{define \"t\"}}\n{{else}}{{end}}", "page.html:2: template \"t\": {{else}} does not belong to {{define}}"},
      {"{{define \"t\"}}{{range .L}}\n{{else if .X}}{{end}}",
       "page.html:2: template \"t\": {{else if}} does not belong to {{range}}"},
      {"{{define \"t\"}}{{end}}\n{{define \"t\"}}{{end}}",
       "page.html:2: template \"t\" already defined at page.html:1"},
      {"{{define \"t\"}}\n{{template \"missing\" .}}{{end}}",
       "page.html:2: template \"t\": no template \"missing\" is defined"},
      {"{{define \"t\"}}{{.X \"a\"}}{{end}}", "{{.X \"a\"}}: .X is not a function and takes no arguments"},
      {"{{define \"t\"}}{{lt 1}}{{end}}", "{{lt 1}}: lt takes 2 arguments, not 1"},
      {"{{define \"t\"}}{{eq 1}}{{end}}", "{{eq 1}}: eq takes at least 2 arguments, not 1"},
      {"{{define \"t\"}}{{.X | sub}}{{end}}", "pipelines with | are not supported"},
      {"{{define \"t\"}}{{$x}}{{end}}", "variables other than $ are not supported"},
      {"{{define \"t\"}}{{\"a\\q\"}}{{end}}", "unknown escape \\q in string literal"},
      {"{{define \"t\"}}{{.X.}}{{end}}", "bad field name"},
      {"{{define \"t\"}}{{(sub 1 2}}{{end}}", "unclosed ("},
      {"{{define \"t\"}}{{}}{{end}}", "empty action"},
      {"{{define \"t\"}}{{if}}{{end}}{{end}}", "{{if}} is missing its value"},
      {"{{define \"t\"}}{{block \"x\" .}}{{end}}{{end}}", "{{block}} is not supported here"},
      {"{{define t}}{{end}}", "{{define}} takes one quoted template name"},
  };
  for (const Case& c : cases) {
    const std::string error = parseError(c.text, functions);
    // Expected messages that start with a file name must match the start of the error exactly; the
    // others need only appear somewhere in it.
    if (std::string_view(c.error).starts_with("page.html:")) {
      EXPECT_EQ(error.substr(0, std::string_view(c.error).size()), c.error) << c.text;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n" << error;
    }
  }
}

// Extra functions are checked when parsing even an empty text. A built-in name, a name with a
// hyphen or an empty function object makes Parse fail.
TEST(HtmlTemplateTest, RefusesFunctionsThatCouldNeverBeCalled) {
  auto none = [](std::span<const Value>) -> util::Result<Value> { return Value(); };
  EXPECT_EQ(parseError("", {{"eq", none}}), "template function \"eq\": the name is built in");
  EXPECT_EQ(parseError("", {{"range", none}}), "template function \"range\": the name is built in");
  EXPECT_EQ(parseError("", {{"url-path", none}}), "template function \"url-path\": not a valid name");
  EXPECT_EQ(parseError("", {{"empty", TemplateFunction()}}), "template function \"empty\": empty");
}

// Registered functions get their evaluated arguments, and nested calls are evaluated first: sub
// (sub 10 3) 2 gives 5. A string a function returns is escaped like data, so "<hi>" becomes
// "&lt;hi&gt;" and its len is 4.
TEST(HtmlTemplateTest, CallsRegisteredFunctionsAndStopsOnTheirErrors) {
  TemplateFunctions functions;
  functions["sub"] = [](std::span<const Value> args) -> util::Result<Value> {
    if (args.size() != 2 || args[0].kind() != Value::Kind::kInt || args[1].kind() != Value::Kind::kInt) {
      return util::Error("sub expects two integers");
    }
    return Value(args[0].AsInt() - args[1].AsInt());
  };
  functions["dict"] = [](std::span<const Value> args) -> util::Result<Value> {
    if (args.size() % 2 != 0) return util::Error("dict expects an even number of arguments");
    Map map;
    for (std::size_t i = 0; i < args.size(); i += 2) map.emplace(std::string(args[i].AsText()), args[i + 1]);
    return Value(std::move(map));
  };
  functions["lookup"] = [](std::span<const Value> args) -> util::Result<Value> {
    return util::Error(fmt::format("no item {}", args[0].AsInt()), util::ErrorKind::kNotFound);
  };
  functions["greeting"] = [](std::span<const Value>) -> util::Result<Value> { return Value("<hi>"); };
  const Value data = Map{{"N", 10}, {"Name", "x&y"}};

  EXPECT_EQ(render("{{sub .N 3}} {{sub (sub .N 3) 2}}", data, functions), "7 5");
  EXPECT_EQ(render("{{with dict \"A\" .Name \"B\" (sub .N 1)}}{{.A}}/{{.B}}{{end}}", data, functions), "x&amp;y/9");
  EXPECT_EQ(render("<p title=\"{{greeting}}\">{{len greeting}}</p>", data, functions), "<p title=\"&lt;hi&gt;\">4</p>");

  const std::string text = "{{define \"t\"}}ok\n{{dict \"A\"}}{{end}}{{define \"u\"}}{{lookup .N}}{{end}}";
  auto set = parse(text, functions);
  ASSERT_TRUE(set.ok()) << set.error().Text();
  std::string out = "before|";
  util::Status status = set->Execute("t", data, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "template \"t\": page.html:2: call dict: dict expects an even number of arguments");
  // The "ok\n" produced before the failure is not appended, so a failed Execute leaves `out`
  // exactly as it was.
  EXPECT_EQ(out, "before|");  // nothing of the failed page is left behind
  status = set->Execute("u", data, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "template \"u\": page.html:2: call lookup: no item 10");
  // The error kind a function returns is kept through the template's wrapping of the message.
  EXPECT_TRUE(status.error().Is(util::ErrorKind::kNotFound));
}

// Null, false, zero, empty strings, empty lists and maps, and an empty TrustedHtml are false.
// Anything else, including the string "0", is true.
TEST(HtmlTemplateTest, TruthinessAndBuiltIns) {
  struct Case {
    Value value;
    bool truthy;
  };
  const Case truth[] = {
      {nullptr, false},
      {false, false},
      {0, false},
      {0.0, false},
      {"", false},
      {List{}, false},
      {Map{}, false},
      {true, true},
      {1, true},
      {-1, true},
      {0.5, true},
      {"0", true},
      {List{0}, true},
      {Map{{"a", 0}}, true},
      {TrustedHtml(""), false},
      {TrustedHtml("x"), true},
  };
  for (const Case& c : truth) {
    const Value data = Map{{"V", c.value}};
    // A true value gives "T"; a false one skips to else for "F" and then passes the "not" test for
    // a second "F", hence "FF".
    EXPECT_EQ(render("{{if .V}}T{{else}}F{{end}}{{if not .V}}F{{end}}", data), c.truthy ? "T" : "FF")
        << c.value.KindName();
  }

  TemplateFunctions functions;
  functions["boom"] = [](std::span<const Value>) -> util::Result<Value> { return util::Error("boom"); };
  const Value data =
      Map{{"I", 3}, {"D", 3.0}, {"S", "abc"}, {"L", List{1, 2}}, {"M", Map{{"k", 1}}}, {"Null", nullptr}, {"B", true}};
  struct Expr {
    const char* expr;
    const char* want;
  };
  // eq with several arguments is true if the first equals any of the rest, and int 3 equals double
  // 3.0. "and" and "or" return the deciding operand, not a bool, and stop early: (boom) is never
  // called after a truthy .S in "or" or a falsy .Null in "and". Comparing a string with an int or
  // ordering a list is a render error.
  const Expr exprs[] = {
      {"eq .I 3", "true"},
      {"eq .I .D", "true"},
      {"eq .I 4 5 3", "true"},
      {"eq .I 4 5", "false"},
      {"eq .S \"abc\"", "true"},
      {"ne .S \"abd\"", "true"},
      {"eq .Null .Null", "true"},
      {"eq .Null 0", "false"},
      {"eq .B true", "true"},
      {"lt .I 4", "true"},
      {"lt 2.5 .I", "true"},
      {"le .I 3", "true"},
      {"gt .I .D", "false"},
      {"ge .I .D", "true"},
      {"lt \"abc\" .S", "false"},
      {"lt \"abb\" .S", "true"},
      {"len .S", "3"},
      {"len .L", "2"},
      {"len .M", "1"},
      {"len .Null", "0"},
      {"and .I .S", "abc"},
      {"and .I 0 .S", "0"},
      {"or 0 \"\" .S", "abc"},
      {"or 0 \"\"", ""},
      {"not .L", "false"},
      {"or .S (boom)", "abc"},
      {"and .Null (boom)", ""},
      {"-3", "-3"},
      {"eq .S 3", "ERROR: template \"t\": page.html:1: eq: cannot compare string with int"},
      {"lt .L 3", "ERROR: template \"t\": page.html:1: lt: cannot order list and int"},
      {"len .I", "ERROR: template \"t\": page.html:1: len: cannot take the length of an int"},
      {"and .I (boom)", "ERROR: template \"t\": page.html:1: call boom: boom"},
  };
  for (const Expr& e : exprs) {
    EXPECT_EQ(render(std::string("{{") + e.expr + "}}", data, functions), e.want) << e.expr;
  }
}

// $ always refers to the top-level data, even inside range and with. Ranging over a null or empty
// list takes the else branch. A map is ranged in key order: completed 5, error 1, queued 2 gives
// "5,1,2,". Fields read through a null yield nothing.
TEST(HtmlTemplateTest, RangeWithAndIf) {
  const Value data = Map{
      {"Title", "Queue"},
      {"Items", List{Map{{"ID", 1}, {"URL", "https://a/?x=1&y=2"}}, Map{{"ID", 2}, {"URL", "https://b/"}}}},
      {"Empty", List{}},
      {"Counts", Map{{"queued", 2}, {"error", 1}, {"completed", 5}}},
      {"Flash", Map{{"Kind", "error"}, {"Message", "Bad <URL>"}}},
      {"NoFlash", nullptr},
      {"Status", "error"},
  };
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"{{range .Items}}<a href=\"/downloads/{{.ID}}\">{{.URL}} of {{$.Title}}</a>{{end}}",
       "<a href=\"/downloads/1\">https://a/?x=1&amp;y=2 of Queue</a><a href=\"/downloads/2\">https://b/ of Queue</a>"},
      {"{{range .Empty}}x{{else}}<p class=\"empty-state\">none</p>{{end}}", "<p class=\"empty-state\">none</p>"},
      {"{{range .NoFlash}}x{{else}}none{{end}}", "none"},
      {"{{range .Counts}}{{.}},{{end}}", "5,1,2,"},  // in key order: completed, error, queued
      {"{{range .Items}}{{range $.Empty}}{{else}}{{.ID}}{{end}}{{end}}", "12"},
      {"{{with .Flash}}<div class=\"flash flash-{{.Kind}}\">{{.Message}}</div>{{end}}",
       "<div class=\"flash flash-error\">Bad &lt;URL&gt;</div>"},
      {"{{with .NoFlash}}x{{else}}no flash in {{.Title}}{{end}}", "no flash in Queue"},
      {"{{with .Flash}}{{$.Title}}{{end}}", "Queue"},
      {"{{if eq .Status \"queued\"}}Q{{else if eq .Status \"error\"}}E{{else}}O{{end}}", "E"},
      {"{{if eq .Status \"x\"}}Q{{else if eq .Status \"y\"}}E{{else}}O{{end}}", "O"},
      {"{{if .NoFlash}}x{{end}}|{{.NoFlash.Kind}}|{{.Flash.Kind}}", "||error"},
      {"{{range .Title}}{{end}}", "ERROR: template \"t\": page.html:1: cannot range over a string"},
      {"{{.Items}}", "ERROR: template \"t\": page.html:1: cannot insert a list; range over it or insert its fields"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.body, data), c.want) << c.body;
  }
}

// A missing field is an error naming the field and the path it was read through, such as ".Data"
// or "$.Data". Reading fields of a null yields nothing, even chained, while reading a field of a
// string is an error.
TEST(HtmlTemplateTest, MissingFieldsAreErrorsThatNameTheField) {
  const Value data = Map{{"Title", "x"}, {"Data", Map{{"Items", List{Map{{"Name", "a"}}}}}}, {"Flash", nullptr}};
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"<h1>{{.Titel}}</h1>", "ERROR: template \"t\": page.html:1: no field \"Titel\""},
      {"\n{{.Data.Itmes}}", "ERROR: template \"t\": page.html:2: no field \"Itmes\" in .Data"},
      {"{{range .Data.Items}}{{.Nme}}{{end}}", "ERROR: template \"t\": page.html:1: no field \"Nme\""},
      {"{{range .Data.Items}}{{$.Data.Foo}}{{end}}", "ERROR: template \"t\": page.html:1: no field \"Foo\" in $.Data"},
      {"{{if .Data.Missing}}{{end}}", "ERROR: template \"t\": page.html:1: no field \"Missing\" in .Data"},
      {"{{if not .Title}}\n{{else if .Data.Missing}}{{end}}",
       "ERROR: template \"t\": page.html:2: no field \"Missing\" in .Data"},
      {"{{.Title.Length}}", "ERROR: template \"t\": page.html:1: cannot read field \"Length\" of a string in .Title"},
      {"[{{.Flash.Kind}}{{.Flash.Kind.More}}]", "[]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.body, data), c.want) << c.body;
  }
}

// "{{-" removes all whitespace before the action, newlines included, and "-}}" all whitespace
// after it. "{{-3}}" is the number -3, since the trim marker needs a space after the dash; a
// comment between two spaces keeps both spaces.
TEST(HtmlTemplateTest, TrimMarkersAndComments) {
  const Value data = Map{{"L", List{"a", "b"}}};
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"<ul>\n  {{- range .L}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>", "<ul>\n  <li>a</li>\n  <li>b</li>\n</ul>"},
      {"<ul>\n  {{- range .L -}}\n  <li>{{.}}</li>\n  {{- end -}}\n</ul>", "<ul><li>a</li><li>b</li></ul>"},
      {"a \n\t{{- /* gone */ -}}\n b", "ab"},
      {"a {{/* kept around */}} b", "a  b"},
      {"a {{/* \"}}\" */}} b", "a  b"},
      {"{{\"}}\"}}", "}}"},
      {"[{{-3}}]", "[-3]"},
      {"[ {{- 3 -}} ]", "[3]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.body, data), c.want) << c.body;
  }
}

// A layout and a listing page as the web pages write them: the navigation
// marks the active tab, the flash is optional, and the pagination bar keeps
// the current query.
constexpr std::string_view kLayout = R"({{define "layout"}}<!DOCTYPE html>
<html lang="en"{{if ne .Theme "auto"}} data-theme="{{.Theme}}"{{end}}>
<head>
<title>{{.Title}} - FrameStash</title>
{{- if .AutoRefresh}}
<meta http-equiv="refresh" content="{{.RefreshSec}}">
{{- end}}
</head>
<body>
<header>
{{- if ne .ActiveTab "login"}}
<nav>
<a href="/library"{{if eq .ActiveTab "library"}} class="active"{{end}}>Library</a>
<a href="/queue"{{if eq .ActiveTab "queue"}} class="active"{{end}}>Queue</a>
<form method="post" action="/logout" class="nav-signout"><button>Sign out</button></form>
</nav>
{{- end}}
</header>
<main{{if eq .ActiveTab "login"}} class="login-main"{{end}}>
{{- with .Flash}}
<div class="flash flash-{{.Kind}}" role="status" aria-live="polite">{{.Message}}</div>
{{- end}}
{{.Content}}
</main>
</body>
</html>
{{end}}
)";

// The bar appears only when the page is past 1 or has a next page. Query is a TrustedQuery ending
// in "&", so "page=N" follows it directly; page 3 with that query links to
// "?sort=date&amp;status=error&amp;page=2".
constexpr std::string_view kPagination = R"({{define "pagination"}}
{{- if or (gt .Page 1) .HasNext -}}
<nav class="pagination">
{{- if gt .Page 1}}<a href="?{{.Query}}page={{.Prev}}">&larr; Previous</a>
{{- else}}<span class="disabled">&larr; Previous</span>{{end}}
<span class="page">Page {{.Page}}</span>
{{- if .HasNext}}<a href="?{{.Query}}page={{.Next}}">Next &rarr;</a>
{{- else}}<span class="disabled">Next &rarr;</span>{{end -}}
</nav>
{{- end -}}
{{end}}
)";

// The newline before the define parses, as only whitespace lies outside it. The link to /library
// puts Dir in the URL path, so its slashes stay.
constexpr std::string_view kQueue = R"(
{{define "queue"}}<h1>{{.Title}}</h1>
<ul class="queue-list">
{{- range .Data.Items}}
<li class="queue-item"><a class="queue-link" href="/downloads/{{.ID}}">{{.URL}}</a>
<a href="/media?file={{.File}}">{{.File}}</a> <a href="/library/{{.Dir}}">folder</a></li>
{{- else}}
<li class="empty-state">Nothing here</li>
{{- end}}
</ul>
{{template "pagination" .Data.Pagination}}{{end}}
)";

// Describe passes each field by its template name to the FieldWriter, which ToValue uses to build
// a map. The defaults of page 1 with no next page leave the pagination template empty.
struct PaginationView {
  std::int64_t Page = 1;
  std::int64_t Prev = 0;
  std::int64_t Next = 2;
  bool HasNext = false;
  TrustedQuery Query{""};
  void Describe(FieldWriter& w) const {
    w("Page", Page);
    w("Prev", Prev);
    w("Next", Next);
    w("HasNext", HasNext);
    w("Query", Query);
  }
};

// The field names given to the writer are the ones the queue template reads, such as .ID and
// .File.
struct QueueItemView {
  std::int64_t ID;
  std::string URL;
  std::string File;
  std::string Dir;
  void Describe(FieldWriter& w) const {
    w("ID", ID);
    w("URL", URL);
    w("File", File);
    w("Dir", Dir);
  }
};

// Nests the items and the pagination; the queue template passes Pagination on to the pagination
// template.
struct QueuePageView {
  std::vector<QueueItemView> Items;
  PaginationView Pagination;
  void Describe(FieldWriter& w) const {
    w("Items", Items);
    w("Pagination", Pagination);
  }
};

struct FlashView {
  std::string Kind;
  std::string Message;
  void Describe(FieldWriter& w) const {
    w("Kind", Kind);
    w("Message", Message);
  }
};

// An empty Flash makes the layout's {{with .Flash}} print nothing. A Theme of "auto" omits the
// data-theme attribute.
struct PageView {
  std::string Title{};
  std::string ActiveTab{};
  Value Data{};
  bool AutoRefresh = false;
  int RefreshSec = 0;
  std::string Theme{};
  std::optional<FlashView> Flash{};
  void Describe(FieldWriter& w) const {
    w("Title", Title);
    w("ActiveTab", ActiveTab);
    w("Data", Data);
    w("AutoRefresh", AutoRefresh);
    w("RefreshSec", RefreshSec);
    w("Theme", Theme);
    w("Flash", Flash);
  }
};

class PageTest : public ::testing::Test {
 protected:
  // The three files are parsed as one set, so the queue template can call "pagination" from
  // another file.
  void SetUp() override {
    const TemplateFile files[] = {{"layout.html", kLayout}, {"pagination.html", kPagination}, {"queue.html", kQueue}};
    auto set = TemplateSet::Parse(files, {});
    ASSERT_TRUE(set.ok()) << set.error().Text();
    set_.emplace(std::move(*set));
  }

  // The page body, then the layout around it, as the handlers render.
  std::string renderPage(const PageView& page) {
    // Renders the page body first, then the layout with that body added as Content. Wrapping it in
    // TrustedHtml inserts it as markup instead of escaping it a second time.
    std::string content;
    util::Status status = set_->Execute("queue", ToValue(page), content);
    if (!status.ok()) return "ERROR: " + status.error().Text();
    std::string out;
    status = set_->Execute("layout", ToValue(page).With("Content", TrustedHtml(std::move(content))), out);
    if (!status.ok()) return "ERROR: " + status.error().Text();
    return out;
  }

  // Empty until SetUp has parsed the files.
  std::optional<TemplateSet> set_;
};

TEST_F(PageTest, RendersALayoutAroundAListingPage) {
  QueuePageView queue;
  // The items mix "&", "+", "#", quotes, a script tag and non-ASCII names. The expected page shows
  // each escaped for link text, query or path as in the single-value cases.
  queue.Items = {{7, "https://www.youtube.com/watch?v=x&list=y", "a+b&c#d.mp4", "Shows/Tom & Jerry"},
                 {8, "https://example.com/\"><script>alert(1)</script>", "Grüße.mkv", "x"}};
  queue.Pagination = {
      .Page = 3, .Prev = 2, .Next = 4, .HasNext = true, .Query = TrustedQuery("sort=date&status=error&")};
  PageView page{.Title = "Queue <3",
                .ActiveTab = "queue",
                .Data = ToValue(queue),
                .AutoRefresh = true,
                .RefreshSec = 5,
                .Theme = "dark",
                .Flash = FlashView{"success", "Queued \"x\" & more"}};
  EXPECT_EQ(renderPage(page), R"(<!DOCTYPE html>
<html lang="en" data-theme="dark">
<head>
<title>Queue &lt;3 - FrameStash</title>
<meta http-equiv="refresh" content="5">
</head>
<body>
<header>
<nav>
<a href="/library">Library</a>
<a href="/queue" class="active">Queue</a>
<form method="post" action="/logout" class="nav-signout"><button>Sign out</button></form>
</nav>
</header>
<main>
<div class="flash flash-success" role="status" aria-live="polite">Queued &#34;x&#34; &amp; more</div>
<h1>Queue &lt;3</h1>
<ul class="queue-list">
<li class="queue-item"><a class="queue-link" href="/downloads/7">https://www.youtube.com/watch?v=x&amp;list=y</a>
<a href="/media?file=a%2Bb%26c%23d.mp4">a+b&amp;c#d.mp4</a> <a href="/library/Shows/Tom%20&amp;%20Jerry">folder</a></li>
<li class="queue-item"><a class="queue-link" href="/downloads/8">https://example.com/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;</a>
<a href="/media?file=Gr%C3%BC%C3%9Fe.mkv">Grüße.mkv</a> <a href="/library/x">folder</a></li>
</ul>
<nav class="pagination"><a href="?sort=date&amp;status=error&amp;page=2">&larr; Previous</a>
<span class="page">Page 3</span><a href="?sort=date&amp;status=error&amp;page=4">Next &rarr;</a></nav>
</main>
</body>
</html>
)");
}

TEST_F(PageTest, RendersTheSignInPageAndASinglePageWithoutExtras) {
  // ActiveTab "login" drops the navigation and adds the login-main class, and "auto" drops
  // data-theme. The default pagination prints nothing, leaving an empty line before </main>.
  PageView page{.Title = "Sign in", .ActiveTab = "login", .Data = ToValue(QueuePageView{}), .Theme = "auto"};
  EXPECT_EQ(renderPage(page), R"(<!DOCTYPE html>
<html lang="en">
<head>
<title>Sign in - FrameStash</title>
</head>
<body>
<header>
</header>
<main class="login-main">
<h1>Sign in</h1>
<ul class="queue-list">
<li class="empty-state">Nothing here</li>
</ul>

</main>
</body>
</html>
)");
}

TEST_F(PageTest, RenderErrorsNameEveryTemplateOnTheWay) {
  // The pagination map lacks HasNext. The error names the queue template and then the pagination
  // template it called, at the line of pagination.html where the field is read.
  PageView page{.Title = "Queue", .Data = Map{{"Items", List{}}, {"Pagination", Map{{"Page", 1}}}}};
  const std::string error = renderPage(page);
  EXPECT_EQ(error, "ERROR: template \"queue\": template \"pagination\": pagination.html:2: no field \"HasNext\"");
}

// Four threads render the same set and data twenty times each, each into its own string; all
// results must match and contain the last of the 50 items.
TEST_F(PageTest, ExecutesConcurrently) {
  QueuePageView queue;
  for (int i = 0; i < 50; ++i) queue.Items.push_back({i, "https://example.com/?v=" + std::to_string(i), "f.mp4", "d"});
  const PageView page{.Title = "Queue", .ActiveTab = "queue", .Data = ToValue(queue), .Theme = "auto"};
  const std::string want = renderPage(page);
  ASSERT_EQ(want.find("ERROR"), std::string::npos) << want;
  const Value data = ToValue(page);
  std::vector<std::string> outs(4);
  std::vector<std::thread> threads;
  for (std::string& out : outs) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Clearing first leaves only the last render in `out`, because Execute appends.
        out.clear();
        if (!set_->Execute("queue", data, out).ok()) out = "failed";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Matching output from every thread shows concurrent Execute calls give the same page; a failed
  // run would show up as "failed".
  for (const std::string& out : outs) EXPECT_EQ(out, outs.front());
  EXPECT_NE(outs.front().find("?v=49"), std::string::npos);
}

// Templates may call templates defined in other files. Has is case-sensitive, a self-call nests at
// most 32 deep, and an unknown name is a not-found error, also on an empty set.
TEST(HtmlTemplateTest, CallsTemplatesAcrossFilesAndLimitsRecursion) {
  const TemplateFile files[] = {
      {"a.html", "{{define \"page\"}}<p>{{template \"item\" .Item}}{{template \"plain\"}}</p>{{end}}"},
      {"b.html", "{{define \"item\"}}{{.Name}}:{{$.Name}}{{end}}\n\n{{define \"plain\"}}[{{.}}]{{end}}\n"},
      {"c.html", "{{define \"loop\"}}{{if .}}{{template \"loop\" .}}{{end}}{{end}}"},
  };
  auto set = TemplateSet::Parse(files, {});
  ASSERT_TRUE(set.ok()) << set.error().Text();
  EXPECT_TRUE(set->Has("item"));
  EXPECT_FALSE(set->Has("Item"));

  std::string out;
  ASSERT_TRUE(set->Execute("page", Map{{"Item", Map{{"Name", "<n>"}}}}, out).ok());
  // "item" sees .Item as both "." and "$", hence "&lt;n&gt;" twice. "plain" is called with no
  // argument, so its "." is null and renders "[]".
  EXPECT_EQ(out, "<p>&lt;n&gt;:&lt;n&gt;[]</p>");

  out.clear();
  util::Status status = set->Execute("loop", true, out);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().Text().find("c.html:1: {{template \"loop\"}} nests deeper than 32 calls"),
            std::string::npos);

  status = set->Execute("nosuch", nullptr, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "no template \"nosuch\"");
  EXPECT_TRUE(status.error().Is(util::ErrorKind::kNotFound));
  // A default-constructed TemplateSet holds no templates, so any name is reported as not found.
  EXPECT_TRUE(TemplateSet().Execute("page", nullptr, out).error().Is(util::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace framestash::handler
