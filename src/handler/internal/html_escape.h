// Escapers for the places where a template inserts a value. Each appends the
// escaped text to `out`. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace framestash::handler::internal {

// & < > " ' as entities: safe in HTML text and in quoted attribute values.
void AppendHtmlEscaped(std::string& out, std::string_view text);

// Every byte but A-Z a-z 0-9 - _ . ~ as %XX (a space as %20): a value in the
// query or fragment part of a URL attribute.
void AppendQueryEscaped(std::string& out, std::string_view text);

// util::URLEncodePath, then HTML-escaped: a value in the path part of a URL
// attribute.
void AppendPathEscaped(std::string& out, std::string_view text);

// A value that begins a URL attribute: a URL with a scheme other than http
// or https (compared without case) becomes "#ZgotmplZ"; otherwise the bytes
// that are never valid in a URL are percent-escaped, reserved characters are
// kept, and the result is HTML-escaped.
void AppendURLEscaped(std::string& out, std::string_view url);

// True when the URL has no scheme (a relative link) or its scheme is http or
// https. Anything before the first ':' that is not preceded by a '/' counts
// as a scheme, so " javascript:" and "java\tscript:" are refused as well.
bool HasSafeScheme(std::string_view url);

}  // namespace framestash::handler::internal
