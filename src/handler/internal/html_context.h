// Where in an HTML document a template stands, tracked over the template's
// literal text as it is parsed, so that each insertion gets the escaper of
// its place or is refused. Only parsing uses it; pure functions, any thread.
//
// The tracker follows the HTML tokenizer closely enough for markup that
// templates write: tags and attributes, quoted and unquoted values, comments
// and declarations, and the elements whose content is not markup (<script>
// and <style> as raw text, <textarea> and <title> as escapable text). It does
// not decode character references in literal text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framestash::handler::internal {

enum class HtmlState {
  kText,           // between tags
  kRcdata,         // inside <textarea> or <title>: text, but no tags until the end tag
  kRawText,        // inside <script> or <style>
  kTagOpen,        // after "<" or "</"
  kTagName,        // in a tag name
  kTag,            // inside a tag, between attributes
  kAttrName,       // in an attribute name
  kAfterAttrName,  // after an attribute name, before "=" or the next attribute
  kBeforeValue,    // after "="
  kAttrValue,      // in a quoted attribute value
  kUnquotedValue,  // in an unquoted attribute value
  kComment,        // inside <!-- -->
  kDeclaration,    // inside <!DOCTYPE ...>, <?...> and other bogus comments
};

// What an attribute's value holds, by the attribute's name.
enum class AttrKind {
  kPlain,      // text
  kURL,        // href, src, action, ...
  kStyle,      // style: CSS
  kScript,     // on*: JavaScript
  kSrcset,     // srcset: a list of URLs with sizes
  kSrcdoc,     // srcdoc: a whole HTML document
  kAmbiguous,  // branches of a condition left different attribute names
};

// The parts of a URL attribute's value.
enum class URLPart {
  kNone,     // not in a URL attribute
  kStart,    // nothing but white space written yet
  kPath,     // before any "?" or "#"
  kQuery,    // after "?" or "#"
  kUnknown,  // after an inserted URL, or where branches left different parts
};

struct HtmlContext {
  HtmlState state = HtmlState::kText;
  std::string tag;       // lower-case name of the tag being read, or of the raw-text element
  bool end_tag = false;  // the tag being read is an end tag
  std::string attr;      // lower-case name of the attribute being read
  AttrKind attr_kind = AttrKind::kPlain;
  char quote = 0;  // the quote that ends the attribute value
  URLPart url = URLPart::kNone;

  bool operator==(const HtmlContext&) const = default;
};

// The context after the literal text `text` that follows `context`.
HtmlContext AdvanceContext(HtmlContext context, std::string_view text);

// The context after a value was inserted in `context`.
HtmlContext AfterInsertion(HtmlContext context);

// The context after branches of a condition that ended in `a` and `b`, or
// nullopt when no later text could be read the same way after both. Branches
// that differ only in the part of a URL join to URLPart::kUnknown; branches
// that end inside the same tag at or after different attribute names join to
// an attribute name of AttrKind::kAmbiguous.
std::optional<HtmlContext> JoinContexts(const HtmlContext& a, const HtmlContext& b);

// How an insertion at `context` is escaped.
enum class Escaper {
  kHtmlText,  // HTML text: HTML-escaped; TrustedHtml raw
  kHtml,      // quoted attribute value or escapable element text: HTML-escaped
  kURL,       // start of a URL attribute: scheme filter and URL normalisation
  kURLPath,   // path part of a URL attribute
  kURLQuery,  // query or fragment part of a URL attribute; TrustedQuery raw
};

// The escaper for an insertion at `context`, or nullopt with `why` set to
// the reason it cannot be escaped safely there ("inside a <script> element").
std::optional<Escaper> EscaperFor(const HtmlContext& context, std::string& why);

// A short description of the context for error messages: "HTML text",
// "the value of attribute \"href\"", "a tag".
std::string DescribeContext(const HtmlContext& context);

}  // namespace framestash::handler::internal
