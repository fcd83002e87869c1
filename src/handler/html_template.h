// Page templates with escaping by context, in the manner of Go's
// html/template.
//
// A template file holds named templates, `{{define "name"}}...{{end}}`, and
// white space between them. Inside a template:
//
//   {{.}} {{.Field}} {{.A.B}}     dot, the current data, and its fields
//   {{$}} {{$.Field}}             the data the template was executed with
//   "text" 42 -1 2.5 true false   literals ("\"", "\\", "\n", "\t" escapes)
//   {{fn arg ...}} {{fn (g .X)}}  calls: the built-ins eq ne lt le gt ge not
//                                 and or len, and the functions given to Parse
//   {{if P}}..{{else if P}}..{{else}}..{{end}}
//   {{range P}}..{{else}}..{{end}}   dot is each element of a list, or each
//                                    value of a map in key order; else when empty
//   {{with P}}..{{else}}..{{end}}    dot is P when P is true
//   {{template "name" P}}            another template with data P (null without P)
//   {{/* comment */}}, and "{{- " / " -}}" to trim adjacent white space
//
// False, 0, 0.0, "", null and empty lists and maps count as false. eq takes
// two or more arguments and is true when the first equals any other; ints
// and doubles compare by value; null equals only null. and/or return their
// deciding argument and stop evaluating there. Reading a field that a map
// lacks is an error, which catches misspelt names; any field of null is
// null. Inserting a list or a map is an error.
//
// Every insertion is escaped for its place in the HTML, which is found while
// parsing: HTML text and quoted attribute values are HTML-escaped; in URL
// attributes (href, src, action, formaction, poster, cite, ...) a value at
// the start passes a scheme filter (http, https or none, else "#ZgotmplZ"),
// a value in the path is encoded with util::URLEncodePath, and a value after
// "?" or "#" is fully percent-encoded. TrustedHtml and TrustedQuery (see
// template_value.h) are the only ways around this. Parse refuses insertions
// that cannot be escaped safely: inside <script>, <style>, HTML comments and
// declarations, in style, on*, srcset and srcdoc attributes, in unquoted
// attribute values, in tag and attribute names, and in a URL after an
// inserted URL until a literal "?" or "#". It also refuses {{if}} and
// {{with}} branches that end in different contexts, {{range}} bodies that
// end elsewhere than they began, {{template}} calls outside HTML text, and
// templates that do not end in HTML text. Values written to a URL path are
// encoded by the engine, so insert a raw relative path there, not one
// already encoded.
//
// Thread safety: a TemplateSet is immutable after Parse; Execute may run on
// many threads at once, provided the registered functions may too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "handler/template_value.h"
#include "util/error.h"

namespace framestash::handler {

namespace internal {
struct TemplateSetData;
}

// One template file: its name, used in error messages ("layout.html"), and
// its text, which need only live during Parse.
struct TemplateFile {
  std::string_view name;
  std::string_view text;
};

// A function that templates may call by name. An error aborts rendering and
// becomes the cause of Execute's error.
using TemplateFunction = std::function<util::Result<Value>(std::span<const Value> args)>;

using TemplateFunctions = std::map<std::string, TemplateFunction, std::less<>>;

class TemplateSet {
 public:
  // How deeply {{template}} calls may nest before Execute gives up.
  static constexpr int kMaxCallDepth = 32;

  // An empty set, which has no templates.
  TemplateSet() = default;

  // Parses all files into one set in which templates may call each other
  // by name. Errors read "layout.html:12: template \"layout\": <what>":
  // syntax, unknown functions (and functions named like built-ins), calls
  // of templates that no file defines, names defined twice, and the
  // refused contexts above.
  static util::Result<TemplateSet> Parse(std::span<const TemplateFile> files, TemplateFunctions functions);

  // Renders the template `name` with `data`, appending to `out`. Errors
  // read "template \"login\": login.html:3: no field \"Titel\"" and name
  // every template called on the way; a function's error is kept as the
  // cause. An unknown name is a kNotFound error. On error, `out` is left as
  // it was.
  util::Status Execute(std::string_view name, const Value& data, std::string& out) const;

  bool Has(std::string_view name) const;

 private:
  explicit TemplateSet(std::shared_ptr<const internal::TemplateSetData> data) : data_(std::move(data)) {}
  std::shared_ptr<const internal::TemplateSetData> data_;
};

}  // namespace framestash::handler
