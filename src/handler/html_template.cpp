/*
 * Parses a set of named template files into one shared map, links every {{template}} call to the
 * template it names, then runs a named template against a Value tree, appending the result to a
 * string. Parse first checks the custom functions, then parses every file into the map, and only
 * then resolves calls, so a template may call one defined later or in another file. Execute hands
 * the work to an Executor, which walks the nodes, evaluates expressions to Operands that borrow
 * from the data or own a function's result, and writes each value through the escaper the parser
 * attached to its insertion. On any error the output is cut back to its length before the call.
 */
#include "handler/html_template.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "handler/internal/html_escape.h"
#include "handler/internal/template_ast.h"
#include "handler/internal/template_parser.h"

namespace framestash::handler {
namespace internal {

// Held by pointer, so moving a TemplateSet leaves the map and the call targets that point into it
// where they are.
struct TemplateSetData {
  TemplateMap templates;
};

}  // namespace internal

namespace {

using internal::Builtin;
using internal::Escaper;
using internal::Expr;
using internal::NodeList;
using internal::Template;

// A letter or underscore first, then letters, digits or underscores: "_a1" passes while "1a" and
// "a-b" fail.
bool isIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Checks come in order (built-in name, then identifier, then empty function), and the first bad
// entry fails the whole parse; each function is moved into a shared const pointer.
util::Result<internal::FunctionTable> makeFunctionTable(TemplateFunctions functions) {
  internal::FunctionTable table;
  for (auto& [name, function] : functions) {
    if (internal::IsReservedName(name)) return util::Errorf("template function \"{}\": the name is built in", name);
    if (!isIdentifier(name)) return util::Errorf("template function \"{}\": not a valid name", name);
    if (!function) return util::Errorf("template function \"{}\": empty", name);
    table.emplace(name, std::make_shared<const TemplateFunction>(std::move(function)));
  }
  return table;
}

// Points every {{template}} call at the template it names.
util::Status resolveCalls(internal::TemplateMap& templates, const Template& caller, NodeList& nodes) {
  // Recurses into every if branch, range and with body and their else lists, stopping at the first
  // unknown name; text and insert nodes hold no calls.
  for (internal::Node& node : nodes) {
    util::Status status;
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, internal::TemplateCallNode>) {
            auto it = templates.find(n.name);
            if (it == templates.end()) {
              status = util::Errorf("{}:{}: template \"{}\": no template \"{}\" is defined", caller.file, node.line,
                                    caller.name, n.name);
            } else {
              // The stored pointer lets execution jump straight to the callee with no lookup by
              // name.
              n.target = &it->second;
            }
          } else if constexpr (std::is_same_v<T, internal::IfNode>) {
            for (auto& branch : n.branches) {
              if (status.ok()) status = resolveCalls(templates, caller, branch.body);
            }
            if (status.ok()) status = resolveCalls(templates, caller, n.otherwise);
          } else if constexpr (std::is_same_v<T, internal::RangeNode> || std::is_same_v<T, internal::WithNode>) {
            status = resolveCalls(templates, caller, n.body);
            if (status.ok()) status = resolveCalls(templates, caller, n.otherwise);
          }
        },
        node.v);
    if (!status.ok()) return status;
  }
  return util::Ok();
}

// A value met while evaluating: borrowed from the data or the parsed
// template, or made by a function and owned here.
class Operand {
 public:
  static Operand Borrow(const Value& value) {
    Operand operand;
    operand.borrowed_ = &value;
    return operand;
  }
  static Operand Own(Value value) {
    Operand operand;
    operand.owned_ = std::move(value);
    return operand;
  }
  const Value& get() const { return borrowed_ != nullptr ? *borrowed_ : owned_; }

 private:
  const Value* borrowed_ = nullptr;
  Value owned_;
};

// The null that missing call data and null field steps borrow.
const Value kNull;

// "an int", "a string", "null": a value's kind as a message names it.
std::string describeKind(const Value& v) {
  const std::string_view name = v.KindName();
  if (v.IsNull()) return std::string(name);
  const bool vowel = std::string_view("aeiouAEIOU").find(name.front()) != std::string_view::npos;
  return fmt::format("{} {}", vowel ? "an" : "a", name);
}

bool isNumber(const Value& v) { return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kDouble; }

double asDouble(const Value& v) {
  return v.kind() == Value::Kind::kInt ? static_cast<double>(v.AsInt()) : v.AsDouble();
}

// Null equals only null. Two ints compare exactly, while a mixed int and double compare as
// doubles, so 1 equals 1.0. Kinds that do not match, such as a string against an int or a trusted
// HTML value against a string, give an error instead of false.
util::Result<bool> equal(const Value& a, const Value& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) return a.AsInt() == b.AsInt();
  if (isNumber(a) && isNumber(b)) return asDouble(a) == asDouble(b);
  if (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool) return a.AsBool() == b.AsBool();
  if (a.kind() == Value::Kind::kString && b.kind() == Value::Kind::kString) return a.AsText() == b.AsText();
  return util::Errorf("cannot compare {} with {}", a.KindName(), b.KindName());
}

// Negative, zero or positive as a is below, equal to or above b.
util::Result<int> order(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  }
  if (isNumber(a) && isNumber(b)) {
    const double x = asDouble(a);
    const double y = asDouble(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind() == Value::Kind::kString && b.kind() == Value::Kind::kString) {
    const int c = a.AsText().compare(b.AsText());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return util::Errorf("cannot order {} and {}", a.KindName(), b.KindName());
}

// Both HTML contexts escape the same way here; they differ only in how write treats trusted HTML.
void appendEscaped(std::string& out, std::string_view text, Escaper escaper) {
  switch (escaper) {
    case Escaper::kHtmlText:
    case Escaper::kHtml:
      internal::AppendHtmlEscaped(out, text);
      return;
    case Escaper::kURL:
      internal::AppendURLEscaped(out, text);
      return;
    case Escaper::kURLPath:
      internal::AppendPathEscaped(out, text);
      return;
    case Escaper::kURLQuery:
      internal::AppendQueryEscaped(out, text);
      return;
  }
}

// Holds the state of one Execute call: the output it appends to, plus the current template, its
// data, the call depth and the line, which calls save and restore around themselves.
class Executor {
 public:
  explicit Executor(std::string& out) : out_(out) {}

  // Swapping in the callee's template and data makes $ and error locations refer to the callee
  // while it runs, then restores the caller's. Each level wraps an error with its template name,
  // so a nested failure reads from the outermost template inward.
  util::Status RunTemplate(const Template& tmpl, const Value& data) {
    const Template* caller = template_;
    const Value* caller_root = root_;
    template_ = &tmpl;
    root_ = &data;
    ++depth_;
    util::Status status = runList(tmpl.body, data);
    --depth_;
    template_ = caller;
    root_ = caller_root;
    if (!status.ok()) return util::Error::Wrap(fmt::format("template \"{}\"", tmpl.name), status.error());
    return status;
  }

 private:
  util::Status runList(const NodeList& nodes, const Value& dot) {
    for (const internal::Node& node : nodes) {
      // Set before each node so that fail cites the node being run.
      line_ = node.line;
      util::Status status = std::visit([&](const auto& n) { return run(n, dot); }, node.v);
      if (!status.ok()) return status;
    }
    return util::Ok();
  }

  util::Status run(const internal::TextNode& node, const Value&) {
    out_ += node.text;
    return util::Ok();
  }

  util::Status run(const internal::InsertNode& node, const Value& dot) {
    auto operand = eval(node.expr, dot);
    if (!operand.ok()) return operand.error();
    return write(operand->get(), node.escaper);
  }

  util::Status run(const internal::IfNode& node, const Value& dot) {
    for (const auto& branch : node.branches) {
      // Branches are tested in order and the first truthy one runs; setting the line here makes a
      // condition error cite its own else-if line.
      line_ = branch.line;
      auto condition = eval(branch.condition, dot);
      if (!condition.ok()) return condition.error();
      if (condition->get().Truthy()) return runList(branch.body, dot);
    }
    return runList(node.otherwise, dot);
  }

  // Null, an empty list or an empty map runs the else list with the outer dot; otherwise each
  // element in turn becomes dot, map keys are not exposed, and the first failing element stops the
  // loop. Ranging over any other kind, such as a string, fails.
  util::Status run(const internal::RangeNode& node, const Value& dot) {
    auto operand = eval(node.expr, dot);
    if (!operand.ok()) return operand.error();
    const Value& value = operand->get();
    switch (value.kind()) {
      case Value::Kind::kNull:
        return runList(node.otherwise, dot);
      case Value::Kind::kList:
        if (value.AsList().empty()) return runList(node.otherwise, dot);
        for (const Value& element : value.AsList()) {
          if (auto status = runList(node.body, element); !status.ok()) return status;
        }
        return util::Ok();
      case Value::Kind::kMap:
        if (value.AsMap().empty()) return runList(node.otherwise, dot);
        for (const auto& [key, element] : value.AsMap()) {
          if (auto status = runList(node.body, element); !status.ok()) return status;
        }
        return util::Ok();
      default:
        return fail(fmt::format("cannot range over {}", describeKind(value)));
    }
  }

  util::Status run(const internal::WithNode& node, const Value& dot) {
    auto operand = eval(node.expr, dot);
    if (!operand.ok()) return operand.error();
    // The value becomes dot only inside the body; the else list keeps the outer dot.
    if (operand->get().Truthy()) return runList(node.body, operand->get());
    return runList(node.otherwise, dot);
  }

  util::Status run(const internal::TemplateCallNode& node, const Value& dot) {
    // depth_ counts the RunTemplate frames, the outermost included, so at most kMaxCallDepth
    // templates are ever on the stack; the doubled braces print a literal "{{".
    if (depth_ >= TemplateSet::kMaxCallDepth) {
      return fail(
          fmt::format("{{{{template \"{}\"}}}} nests deeper than {} calls", node.name, TemplateSet::kMaxCallDepth));
    }
    // Without data the callee gets null as both dot and $.
    util::Result<Operand> data = Operand::Borrow(kNull);
    if (node.has_data) data = eval(node.data, dot);
    if (!data.ok()) return data.error();
    return RunTemplate(*node.target, data->get());
  }

  // Null prints nothing and bools print "true" or "false". Ints skip escaping since they hold only
  // digits and a sign. Trusted HTML is raw only in an HTML text context and is escaped like a
  // string elsewhere. A trusted query in a query context keeps its URL encoding and is only
  // HTML-escaped, so "a=1&b=2" becomes "a=1&amp;b=2". Lists and maps cannot be written.
  util::Status write(const Value& value, Escaper escaper) {
    switch (value.kind()) {
      case Value::Kind::kNull:
        return util::Ok();
      case Value::Kind::kBool:
        out_ += value.AsBool() ? "true" : "false";
        return util::Ok();
      case Value::Kind::kInt: {
        // 24 bytes hold any int64, which needs at most 20 characters with its sign.
        std::array<char, 24> digits;
        auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value.AsInt());
        out_.append(digits.data(), result.ptr);
        return util::Ok();
      }
      case Value::Kind::kDouble:
        appendEscaped(out_, fmt::format("{}", value.AsDouble()), escaper);
        return util::Ok();
      case Value::Kind::kString:
        appendEscaped(out_, value.AsText(), escaper);
        return util::Ok();
      case Value::Kind::kTrustedHtml:
        if (escaper == Escaper::kHtmlText) {
          out_ += value.AsText();
        } else {
          appendEscaped(out_, value.AsText(), escaper);
        }
        return util::Ok();
      case Value::Kind::kTrustedQuery:
        if (escaper == Escaper::kURLQuery) {
          internal::AppendHtmlEscaped(out_, value.AsText());
        } else {
          appendEscaped(out_, value.AsText(), escaper);
        }
        return util::Ok();
      case Value::Kind::kList:
      case Value::Kind::kMap:
        break;
    }
    return fail(fmt::format("cannot insert {}; range over it or insert its fields", describeKind(value)));
  }

  // Literals borrow from the parsed template, dot and $ expressions follow their field chains, and
  // calls may build new values.
  util::Result<Operand> eval(const Expr& expr, const Value& dot) {
    switch (expr.kind) {
      case Expr::Kind::kLiteral:
        return Operand::Borrow(expr.literal);
      case Expr::Kind::kDot:
        return fields(dot, expr.fields, "");
      case Expr::Kind::kRoot:
        return fields(*root_, expr.fields, "$");
      case Expr::Kind::kCall:
        return call(expr, dot);
    }
    return fail("unknown expression");
  }

  // Follows a chain of fields from `base`; `prefix` names the base in
  // messages.
  util::Result<Operand> fields(const Value& base, const std::vector<std::string>& names, std::string_view prefix) {
    const Value* value = &base;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (value->IsNull()) return Operand::Borrow(kNull);
      if (value->kind() != Value::Kind::kMap) {
        return fail(fmt::format("cannot read field \"{}\" of {}{}", names[i], describeKind(*value),
                                describeChain(prefix, names, i)));
      }
      value = value->Find(names[i]);
      if (value == nullptr) return fail(fmt::format("no field \"{}\"{}", names[i], describeChain(prefix, names, i)));
    }
    return Operand::Borrow(*value);
  }

  // " in .A.B" for the first `count` fields of a chain; empty for none.
  static std::string describeChain(std::string_view prefix, const std::vector<std::string>& names, std::size_t count) {
    if (count == 0) return std::string();
    std::string chain = fmt::format(" in {}", prefix);
    for (std::size_t i = 0; i < count; ++i) chain += "." + names[i];
    return chain;
  }

  util::Result<Operand> call(const Expr& expr, const Value& dot) {
    // The deciding operand itself is returned rather than a bool: (or .A "x") gives "x" when A is
    // empty, and gives A's value when it is truthy.
    if (expr.builtin == Builtin::kAnd || expr.builtin == Builtin::kOr) {
      // Evaluation stops at the argument that decides the result.
      const bool stop_when = expr.builtin == Builtin::kOr;
      for (std::size_t i = 0;; ++i) {
        auto operand = eval(expr.args[i], dot);
        if (!operand.ok() || i + 1 == expr.args.size() || operand->get().Truthy() == stop_when) return operand;
      }
    }
    // Every argument is evaluated before the call, and the first error is returned unwrapped.
    std::vector<Operand> args;
    args.reserve(expr.args.size());
    for (const Expr& arg : expr.args) {
      auto operand = eval(arg, dot);
      if (!operand.ok()) return operand;
      args.push_back(std::move(*operand));
    }
    if (expr.builtin == Builtin::kNone) {
      std::vector<Value> values;
      values.reserve(args.size());
      // The function takes Values, so each argument is copied into a vector here, including the
      // borrowed ones.
      for (const Operand& arg : args) values.push_back(arg.get());
      auto result = (*expr.function)(values);
      if (!result.ok()) {
        return util::Error::Wrap(fmt::format("{}:{}: call {}", template_->file, line_, expr.name), result.error());
      }
      return Operand::Own(std::move(*result));
    }
    auto result = builtin(expr.builtin, args);
    if (!result.ok()) return fail(fmt::format("{}: {}", expr.name, result.error().Text()));
    return Operand::Own(std::move(*result));
  }

  // eq is true when the first argument equals any later one and stops at the first match, so (eq 1
  // 1 "a") is true and never compares 1 with "a". ne compares only the second argument. len counts
  // bytes for text, so "é" has length 2, and it gives 0 for null.
  static util::Result<Value> builtin(Builtin builtin, const std::vector<Operand>& args) {
    const Value& a = args[0].get();
    switch (builtin) {
      case Builtin::kNot:
        return Value(!a.Truthy());
      case Builtin::kLen:
        switch (a.kind()) {
          case Value::Kind::kNull:
            return Value(0);
          case Value::Kind::kString:
          case Value::Kind::kTrustedHtml:
          case Value::Kind::kTrustedQuery:
            return Value(a.AsText().size());
          case Value::Kind::kList:
            return Value(a.AsList().size());
          case Value::Kind::kMap:
            return Value(a.AsMap().size());
          default:
            return util::Errorf("cannot take the length of {}", describeKind(a));
        }
      case Builtin::kEq:
        for (std::size_t i = 1; i < args.size(); ++i) {
          auto same = equal(a, args[i].get());
          if (!same.ok()) return same.error();
          if (*same) return Value(true);
        }
        return Value(false);
      case Builtin::kNe: {
        auto same = equal(a, args[1].get());
        if (!same.ok()) return same.error();
        return Value(!*same);
      }
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe: {
        auto c = order(a, args[1].get());
        if (!c.ok()) return c.error();
        const bool result = builtin == Builtin::kLt   ? *c < 0
                            : builtin == Builtin::kLe ? *c <= 0
                            : builtin == Builtin::kGt ? *c > 0
                                                      : *c >= 0;
        return Value(result);
      }
      case Builtin::kAnd:
      case Builtin::kOr:
      case Builtin::kNone:
        break;
    }
    // and, or and user functions are handled in call and never get here.
    return util::Error("not a built-in function");
  }

  // Every message gets the current template's file and line as a prefix.
  util::Error fail(std::string_view message) const {
    return util::Errorf("{}:{}: {}", template_->file, line_, message);
  }

  std::string& out_;
  const Template* template_ = nullptr;  // being executed
  const Value* root_ = nullptr;         // its data, $
  int depth_ = 0;                       // of {{template}} calls
  int line_ = 0;                        // of the node being executed
};

}  // namespace

// The function table is checked before any parsing; each file is parsed into the same map, and the
// first error aborts the whole set.
util::Result<TemplateSet> TemplateSet::Parse(std::span<const TemplateFile> files, TemplateFunctions functions) {
  auto table = makeFunctionTable(std::move(functions));
  if (!table.ok()) return table.error();
  auto data = std::make_shared<internal::TemplateSetData>();
  for (const TemplateFile& file : files) {
    if (auto status = internal::ParseTemplateFile(file.name, file.text, *table, data->templates); !status.ok()) {
      return status.error();
    }
  }
  // Calls are resolved only once every file is parsed, so the order of the files does not affect
  // which calls resolve.
  for (auto& [name, tmpl] : data->templates) {
    if (auto status = resolveCalls(data->templates, tmpl, tmpl.body); !status.ok()) return status.error();
  }
  return TemplateSet(std::move(data));
}

// A set with no data, such as a default-constructed one, reports every name as not found.
util::Status TemplateSet::Execute(std::string_view name, const Value& data, std::string& out) const {
  const Template* tmpl = nullptr;
  if (data_ != nullptr) {
    if (auto it = data_->templates.find(name); it != data_->templates.end()) tmpl = &it->second;
  }
  if (tmpl == nullptr) return util::Error(fmt::format("no template \"{}\"", name), util::ErrorKind::kNotFound);
  const std::size_t before = out.size();
  util::Status status = Executor(out).RunTemplate(*tmpl, data);
  // Output is appended after whatever out already held and, on failure, cut back to that length:
  // "abc" followed by a run that fails after writing "xyz" leaves "abc".
  if (!status.ok()) out.resize(before);
  return status;
}

bool TemplateSet::Has(std::string_view name) const { return data_ != nullptr && data_->templates.contains(name); }

}  // namespace framestash::handler
