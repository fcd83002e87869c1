/*
 * Follows a simplified HTML tokenizer across the literal text of a template, so that each
 * insertion point has a known context. AdvanceContext moves an HtmlContext over literal text.
 * AfterInsertion adjusts the context for what an inserted value may contain. JoinContexts merges
 * the contexts at the ends of conditional branches. EscaperFor picks the escaper for a context or
 * explains why it refuses, and DescribeContext names the context for those messages.
 */
#include "handler/internal/html_context.h"

#include <fmt/format.h>

#include <array>

namespace framestash::handler::internal {
namespace {

// HTML white space is exactly space, tab, LF, CR and FF.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII only; other bytes compare unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so the prefix must already be lowercase: "SCRIPT>" matches "script".
bool startsWithLower(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// Names arrive already lowercased. The order matters: every name that starts with "on" counts as
// script before any other test, and any name ending in "srcset", such as "imagesrcset", counts as
// srcset.
AttrKind classifyAttr(std::string_view name) {
  // A namespaced name such as xlink:href is read by its local part.
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name.starts_with("on")) return AttrKind::kScript;
  if (name == "style") return AttrKind::kStyle;
  if (name.ends_with("srcset")) return AttrKind::kSrcset;
  if (name == "srcdoc") return AttrKind::kSrcdoc;
  static constexpr std::array<std::string_view, 13> kURLAttrs = {
      "action", "background", "cite",     "codebase", "data", "formaction", "href",
      "icon",   "longdesc",   "manifest", "poster",   "src",  "usemap",
  };
  for (std::string_view url_attr : kURLAttrs) {
    if (name == url_attr) return AttrKind::kURL;
  }
  return AttrKind::kPlain;
}

// Leaves the tag and enters what follows it.
void closeTag(HtmlContext& c) {
  // After a start tag, script and style switch to raw text and textarea and title to RCDATA. Their
  // tag name is kept so that findEndTag knows which end tag to look for. An end tag always returns
  // to text.
  const bool raw = !c.end_tag && (c.tag == "script" || c.tag == "style");
  const bool rcdata = !c.end_tag && (c.tag == "textarea" || c.tag == "title");
  c.state = raw ? HtmlState::kRawText : rcdata ? HtmlState::kRcdata : HtmlState::kText;
  if (!raw && !rcdata) c.tag.clear();
  c.end_tag = false;
  c.attr.clear();
  c.attr_kind = AttrKind::kPlain;
  c.quote = 0;
  c.url = URLPart::kNone;
}

// Back between attributes, with nothing of the last one kept.
void enterTag(HtmlContext& c) {
  c.state = HtmlState::kTag;
  c.attr.clear();
  c.attr_kind = AttrKind::kPlain;
  c.quote = 0;
  c.url = URLPart::kNone;
}

void endAttrName(HtmlContext& c) {
  // A kAmbiguous kind set by JoinContexts survives, so a name continued after a branch is never
  // classified from partial text.
  if (c.attr_kind != AttrKind::kAmbiguous) c.attr_kind = classifyAttr(c.attr);
}

void startAttrName(HtmlContext& c) {
  c.state = HtmlState::kAttrName;
  c.attr.clear();
  c.attr_kind = AttrKind::kPlain;
}

// The query part is final. Leading white space keeps kStart, any other byte moves kStart to kPath,
// and '?' or '#' moves any part to kQuery. So "/media/" gives kPath, "/a?x=" gives kQuery, and
// from kUnknown only '?' or '#' leaves it.
void advanceURL(HtmlContext& c, std::string_view literal) {
  for (char ch : literal) {
    if (c.url == URLPart::kQuery) return;
    if (ch == '?' || ch == '#') {
      c.url = URLPart::kQuery;
    } else if (c.url == URLPart::kStart && !isSpace(ch)) {
      c.url = URLPart::kPath;
    }
  }
}

// Finds the end tag "</name" followed by white space, "/" or ">" (or the end
// of the text), without regard to case. Returns the position after the name.
std::size_t findEndTag(std::string_view text, std::size_t from, std::string_view name) {
  // The name must end at white space, '/', '>' or the end of the text, so "</scripts" does not end
  // <script>.
  for (std::size_t at = text.find("</", from); at != std::string_view::npos; at = text.find("</", at + 1)) {
    const std::size_t after = at + 2 + name.size();
    if (!startsWithLower(text.substr(at + 2), name)) continue;
    if (after == text.size() || isSpace(text[after]) || text[after] == '/' || text[after] == '>') return after;
  }
  return std::string_view::npos;
}

}  // namespace

// States that search ahead return when the text ends inside them, so the context returned
// continues where the next literal resumes.
HtmlContext AdvanceContext(HtmlContext c, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char ch = s[i];
    switch (c.state) {
      case HtmlState::kText: {
        const std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) return c;
        c.state = HtmlState::kTagOpen;
        c.tag.clear();
        c.end_tag = false;
        i = lt + 1;
        break;
      }
      case HtmlState::kRcdata:
      case HtmlState::kRawText: {
        // Everything up to the matching end tag is content. The state resumes in kTagName with
        // end_tag set, so the following ">" closes the tag and closeTag returns to text.
        const std::size_t after = findEndTag(s, i, c.tag);
        if (after == std::string_view::npos) return c;
        c.state = HtmlState::kTagName;
        c.end_tag = true;
        i = after;
        break;
      }
      case HtmlState::kTagOpen:
        if (ch == '/' && !c.end_tag) {
          c.end_tag = true;
          ++i;
        } else if (isAlpha(ch)) {
          c.state = HtmlState::kTagName;
        } else if (ch == '!' && !c.end_tag && s.substr(i + 1).starts_with("--")) {
          c.state = HtmlState::kComment;
          i += 3;
        } else if (ch == '!' || ch == '?' || c.end_tag) {
          c.state = HtmlState::kDeclaration;  // also "</" followed by a non-letter: a bogus comment
          ++i;
        } else {
          // The character is not consumed, so "< 3" is read again as text.
          c.state = HtmlState::kText;  // a literal "<"
        }
        break;
      case HtmlState::kTagName:
        // '/' as in "<br/>" moves into the attribute area.
        if (isSpace(ch) || ch == '/') {
          enterTag(c);
          ++i;
        } else if (ch == '>') {
          closeTag(c);
          ++i;
        } else {
          c.tag += lower(ch);
          ++i;
        }
        break;
      case HtmlState::kTag:
        if (ch == '>') {
          closeTag(c);
        } else if (!isSpace(ch) && ch != '/') {
          // The character is left unconsumed so that it becomes the first character of the
          // attribute name.
          startAttrName(c);
          break;  // the character begins the name
        }
        ++i;
        break;
      case HtmlState::kAttrName:
        // For example, "<a href=" classifies "href" as kURL on '=' and then expects a value.
        if (isSpace(ch) || ch == '/' || ch == '=' || ch == '>') {
          endAttrName(c);
          c.state = ch == '=' ? HtmlState::kBeforeValue : HtmlState::kAfterAttrName;
          if (ch == '>') closeTag(c);
          if (ch == '/') enterTag(c);
        } else {
          c.attr += lower(ch);
        }
        ++i;
        break;
      case HtmlState::kAfterAttrName:
        if (ch == '=') {
          c.state = HtmlState::kBeforeValue;
        } else if (ch == '>') {
          closeTag(c);
        } else if (ch == '/') {
          enterTag(c);
        } else if (!isSpace(ch)) {
          startAttrName(c);
          break;
        }
        ++i;
        break;
      case HtmlState::kBeforeValue:
        if (ch == '"' || ch == '\'') {
          c.state = HtmlState::kAttrValue;
          c.quote = ch;
          // Only URL attributes follow the URL parts.
          c.url = c.attr_kind == AttrKind::kURL ? URLPart::kStart : URLPart::kNone;
        } else if (ch == '>') {
          closeTag(c);
        } else if (!isSpace(ch)) {
          // The byte is left unconsumed. EscaperFor refuses insertions in an unquoted value.
          c.state = HtmlState::kUnquotedValue;
          break;
        }
        ++i;
        break;
      case HtmlState::kAttrValue: {
        // The URL part advances over the value text before the closing quote. Without that quote,
        // the context stays inside the value with the updated part.
        const std::size_t end = s.find(c.quote, i);
        if (c.url != URLPart::kNone) advanceURL(c, s.substr(i, end == std::string_view::npos ? s.npos : end - i));
        if (end == std::string_view::npos) return c;
        enterTag(c);
        i = end + 1;
        break;
      }
      case HtmlState::kUnquotedValue:
        if (isSpace(ch)) {
          enterTag(c);
        } else if (ch == '>') {
          closeTag(c);
        }
        ++i;
        break;
      case HtmlState::kComment: {
        const std::size_t end = s.find("-->", i);
        if (end == std::string_view::npos) return c;
        c.state = HtmlState::kText;
        i = end + 3;
        break;
      }
      case HtmlState::kDeclaration: {
        // A declaration ends at the first '>'.
        const std::size_t end = s.find('>', i);
        if (end == std::string_view::npos) return c;
        c.state = HtmlState::kText;
        c.end_tag = false;
        i = end + 1;
        break;
      }
    }
  }
  return c;
}

// Only kStart changes. An insertion in the path or the query leaves the part as it was.
HtmlContext AfterInsertion(HtmlContext c) {
  // An inserted URL may hold a query of its own, so what follows it cannot
  // be told apart until a literal "?" or "#".
  if (c.url == URLPart::kStart) c.url = URLPart::kUnknown;
  return c;
}

std::optional<HtmlContext> JoinContexts(const HtmlContext& a, const HtmlContext& b) {
  // Equal contexts join as themselves.
  if (a == b) return a;
  // Branches that differ only in URL part become kUnknown. For example, href="{{if
  // .A}}/x?{{else}}/y{{end}}" ends in kQuery and kPath, so insertions are refused until a literal
  // '?' or '#' gives kQuery again.
  if (a.state == HtmlState::kAttrValue && b.state == HtmlState::kAttrValue && a.tag == b.tag && a.attr == b.attr &&
      a.quote == b.quote && a.url != URLPart::kNone && b.url != URLPart::kNone) {
    HtmlContext joined = a;
    joined.url = URLPart::kUnknown;
    return joined;
  }
  auto inTag = [](const HtmlContext& c) {
    return c.state == HtmlState::kTagName || c.state == HtmlState::kTag || c.state == HtmlState::kAttrName ||
           c.state == HtmlState::kAfterAttrName;
  };
  // Any other difference has no join.
  if (inTag(a) && inTag(b) && a.tag == b.tag && a.end_tag == b.end_tag) {
    // "<main{{if .C}} class=\"x\"{{end}}>" and "<input{{if .C}} checked{{end}}>":
    // one branch may have ended in the middle of a name that later text
    // continues, so the attribute name that follows is of unknown kind. As
    // with Go's html/template, a tag name is taken to end where a branch
    // begins.
    HtmlContext joined = a;
    joined.state = HtmlState::kAttrName;
    joined.attr.clear();
    joined.attr_kind = AttrKind::kAmbiguous;
    return joined;
  }
  return std::nullopt;
}

std::optional<Escaper> EscaperFor(const HtmlContext& c, std::string& why) {
  // HTML text gets kHtmlText, while RCDATA and quoted plain attribute values get kHtml. URL values
  // are escaped according to their part. Every other case writes a reason into `why` and returns
  // nullopt; `why` is only written on refusal.
  switch (c.state) {
    case HtmlState::kText:
      return Escaper::kHtmlText;
    case HtmlState::kRcdata:
      return Escaper::kHtml;
    case HtmlState::kAttrValue:
      switch (c.attr_kind) {
        case AttrKind::kPlain:
          return Escaper::kHtml;
        case AttrKind::kURL:
          switch (c.url) {
            case URLPart::kStart:
              return Escaper::kURL;
            case URLPart::kPath:
              return Escaper::kURLPath;
            case URLPart::kQuery:
              return Escaper::kURLQuery;
            case URLPart::kNone:
            case URLPart::kUnknown:
              break;
          }
          why = fmt::format("in {}, after an inserted URL or where branches end in different parts of the URL",
                            DescribeContext(c));
          return std::nullopt;
        case AttrKind::kStyle:
        case AttrKind::kScript:
        case AttrKind::kSrcset:
        case AttrKind::kSrcdoc:
        case AttrKind::kAmbiguous:
          break;
      }
      break;
    default:
      break;
  }
  why = "in " + DescribeContext(c);
  return std::nullopt;
}

// Inside <title>, for example, this gives "the content of <title>". kTagOpen and kTagName both
// read as "a tag name".
std::string DescribeContext(const HtmlContext& c) {
  switch (c.state) {
    case HtmlState::kText:
      return "HTML text";
    case HtmlState::kRcdata:
    case HtmlState::kRawText:
      return fmt::format("the content of <{}>", c.tag);
    case HtmlState::kTagOpen:
    case HtmlState::kTagName:
      return "a tag name";
    case HtmlState::kTag:
      return fmt::format("the tag <{}>, where an attribute name belongs", c.tag);
    case HtmlState::kAttrName:
    case HtmlState::kAfterAttrName:
      return fmt::format("an attribute name in <{}>", c.tag);
    case HtmlState::kBeforeValue:
    case HtmlState::kUnquotedValue:
      return fmt::format("the unquoted value of attribute \"{}\"", c.attr);
    case HtmlState::kAttrValue:
      switch (c.attr_kind) {
        case AttrKind::kStyle:
          return "the style attribute";
        case AttrKind::kScript:
          return fmt::format("the event handler attribute \"{}\"", c.attr);
        case AttrKind::kSrcset:
          return fmt::format("the srcset attribute \"{}\"", c.attr);
        case AttrKind::kSrcdoc:
          return "the srcdoc attribute";
        case AttrKind::kAmbiguous:
          return "the value of an attribute whose name depends on a condition";
        case AttrKind::kURL:
          switch (c.url) {
            case URLPart::kStart:
              return fmt::format("the start of URL attribute \"{}\"", c.attr);
            case URLPart::kPath:
              return fmt::format("the path of URL attribute \"{}\"", c.attr);
            case URLPart::kQuery:
              return fmt::format("the query of URL attribute \"{}\"", c.attr);
            default:
              return fmt::format("URL attribute \"{}\"", c.attr);
          }
        case AttrKind::kPlain:
          break;
      }
      return fmt::format("the value of attribute \"{}\"", c.attr);
    case HtmlState::kComment:
      return "an HTML comment";
    case HtmlState::kDeclaration:
      return "a markup declaration";
  }
  // Reached only for a state value outside the enumerators.
  return "an unknown context";
}

}  // namespace framestash::handler::internal
