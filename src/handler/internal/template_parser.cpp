/*
 * Builds Template trees from one file's tokens and stores them in a TemplateMap, checking the HTML
 * context while it parses. Parser::Run accepts only {{define}} blocks at the top level. parseList
 * then reads nodes recursively until an {{end}}, {{else}} or {{else if}}, and it advances context_
 * through literal text and insertions so that each insertion gets its Escaper at parse time. The
 * bodies of conditionals and loops each restart from the context before them, and their end
 * contexts are then joined. ExprParser turns an action's items into an Expr, resolving built-ins
 * before the FunctionTable.
 */
#include "handler/internal/template_parser.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "handler/internal/template_lexer.h"

namespace framestash::handler::internal {
namespace {

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

struct BuiltinInfo {
  std::string_view name;
  Builtin builtin;
  std::size_t min_args;
  std::size_t max_args;  // 0: no limit
};

// The argument count must lie between min_args and max_args. eq, and, and or accept any count from
// their minimum; ne, lt, le, gt and ge take exactly two; not and len take exactly one.
constexpr BuiltinInfo kBuiltins[] = {
    {"eq", Builtin::kEq, 2, 0},   {"ne", Builtin::kNe, 2, 2},   {"lt", Builtin::kLt, 2, 2},
    {"le", Builtin::kLe, 2, 2},   {"gt", Builtin::kGt, 2, 2},   {"ge", Builtin::kGe, 2, 2},
    {"not", Builtin::kNot, 1, 1}, {"and", Builtin::kAnd, 1, 0}, {"or", Builtin::kOr, 1, 0},
    {"len", Builtin::kLen, 1, 1},
};

const BuiltinInfo* findBuiltin(std::string_view name) {
  for (const BuiltinInfo& info : kBuiltins) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

class ExprParser {
 public:
  ExprParser(const std::vector<Item>& items, std::size_t begin, const FunctionTable& functions)
      : items_(items), pos_(begin), functions_(functions) {}

  // The whole rest of the items as one expression.
  util::Result<Expr> ParseAll() {
    auto expr = parseCommand();
    if (!expr.ok()) return expr;
    if (pos_ < items_.size()) return util::Errorf("unexpected \"{}\"", items_[pos_].text);
    return expr;
  }

 private:
  // A function call with its arguments, or a single operand.
  util::Result<Expr> parseCommand() {
    // Example: the items of "eq .A (len .B)" give a kCall to eq whose arguments are a dot operand
    // and a nested kCall to len. ".A .B" is refused because an operand takes no arguments.
    if (pos_ >= items_.size()) return util::Error("missing value");
    if (items_[pos_].kind != Item::Kind::kIdent) {
      auto operand = parseOperand();
      // A following ')' is left for the caller, which checks that it closes a '('.
      if (operand.ok() && pos_ < items_.size() && items_[pos_].kind != Item::Kind::kClose) {
        return util::Errorf("{} is not a function and takes no arguments", items_[pos_ - 1].text);
      }
      return operand;
    }
    Expr call;
    call.kind = Expr::Kind::kCall;
    call.name = std::string(items_[pos_++].text);
    // Arguments are operands only. A bare identifier among them is a call without arguments, and a
    // nested call that has arguments needs parentheses.
    while (pos_ < items_.size() && items_[pos_].kind != Item::Kind::kClose) {
      auto arg = parseOperand();
      if (!arg.ok()) return arg;
      call.args.push_back(std::move(*arg));
    }
    if (auto status = resolve(call); !status.ok()) return status.error();
    return call;
  }

  util::Result<Expr> parseOperand() {
    const Item& item = items_[pos_++];
    Expr expr;
    switch (item.kind) {
      case Item::Kind::kDot:
      case Item::Kind::kRoot:
        expr.kind = item.kind == Item::Kind::kDot ? Expr::Kind::kDot : Expr::Kind::kRoot;
        expr.fields = item.fields;
        return expr;
      case Item::Kind::kLiteral:
        expr.literal = item.literal;
        return expr;
      case Item::Kind::kIdent:  // a function called without arguments
        expr.kind = Expr::Kind::kCall;
        expr.name = std::string(item.text);
        if (auto status = resolve(expr); !status.ok()) return status.error();
        return expr;
      // The parenthesised command ends at its ')' because the argument loop in parseCommand stops
      // there.
      case Item::Kind::kOpen: {
        auto inner = parseCommand();
        if (!inner.ok()) return inner;
        if (pos_ >= items_.size() || items_[pos_].kind != Item::Kind::kClose) return util::Error("unclosed (");
        ++pos_;
        return inner;
      }
      case Item::Kind::kClose:
        break;
    }
    return util::Error("unexpected )");
  }

  util::Status resolve(Expr& call) const {
    // Built-ins are looked up first, so a function-table entry with the same name is never used.
    if (const BuiltinInfo* info = findBuiltin(call.name)) {
      const std::size_t n = call.args.size();
      // A max_args of 0 means no maximum. "eq .A" fails with "eq takes at least 2 arguments, not
      // 1", and "ne .A .B .C" fails with "ne takes 2 arguments, not 3".
      if (n < info->min_args || (info->max_args != 0 && n > info->max_args)) {
        std::string want = std::to_string(info->min_args);
        if (info->max_args == 0) want = "at least " + want;
        return util::Errorf("{} takes {} arguments, not {}", call.name, want, n);
      }
      call.builtin = info->builtin;
      return util::Ok();
    }
    auto it = functions_.find(call.name);
    if (it == functions_.end()) return util::Errorf("function \"{}\" not defined", call.name);
    call.function = it->second;
    return util::Ok();
  }

  const std::vector<Item>& items_;
  std::size_t pos_;
  const FunctionTable& functions_;
};

// How a list of nodes ended.
enum class Stop { kEnd, kElse, kElseIf, kEndOfFile };

struct Action {
  std::string_view keyword;  // "if", "end", ...; empty for an insertion
  std::vector<Item> items;
  std::size_t rest = 0;  // index of the first item after the keyword (after "else if")
};

// An action whose first item is one of these words is a keyword action. "define" is accepted only
// at the top level and "block" nowhere; inside a template, parseList reports both as unsupported.
constexpr std::string_view kKeywords[] = {"define", "end", "else", "if", "range", "with", "template", "block"};

// Holds one file's tokens and a single read position that every recursive parseList call shares,
// along with the HTML context at the point being parsed.
class Parser {
 public:
  Parser(std::string_view file, std::vector<Token> tokens, const FunctionTable& functions)
      : file_(file), tokens_(std::move(tokens)), functions_(functions) {}

  util::Status Run(TemplateMap& templates) {
    while (pos_ < tokens_.size()) {
      const Token& token = tokens_[pos_++];
      if (token.kind == Token::Kind::kText) {
        if (!isBlank(token.text)) {
          return fail(token.line, "text outside {{define}}: only white space may stand between templates");
        }
        continue;
      }
      auto action = readAction(token);
      if (!action.ok()) return action.error();
      if (action->keyword != "define") {
        return fail(token.line, fmt::format("{{{{{}}}}} outside {{{{define}}}}", token.text));
      }
      if (auto status = parseDefine(token, *action, templates); !status.ok()) return status;
    }
    return util::Ok();
  }

 private:
  util::Status parseDefine(const Token& token, const Action& action, TemplateMap& templates) {
    // Exactly two items are allowed: "define" and one string literal. So {{define "a" .}} and
    // {{define a}} are both refused.
    if (action.items.size() != 2 || action.items[1].kind != Item::Kind::kLiteral ||
        action.items[1].literal.kind() != Value::Kind::kString) {
      return fail(token.line, "{{define}} takes one quoted template name");
    }
    Template tmpl;
    tmpl.name = std::string(action.items[1].literal.AsText());
    tmpl.file = std::string(file_);
    tmpl.line = token.line;
    // A duplicate name is refused across every file parsed into the same map, and the error says
    // where the first definition is.
    if (auto it = templates.find(tmpl.name); it != templates.end()) {
      return fail(token.line,
                  fmt::format("template \"{}\" already defined at {}:{}", tmpl.name, it->second.file, it->second.line));
    }
    name_ = tmpl.name;
    // Each template is checked as if it starts in HTML text. This matches the rules that calls are
    // allowed only in HTML text and that a body must end there.
    context_ = HtmlContext();
    auto stop = parseList(tmpl.body);
    if (!stop.ok()) return stop.error();
    if (*stop != Stop::kEnd) return unexpectedStop(*stop, token.line, "define");
    if (context_.state != HtmlState::kText) {
      return fail(token.line, fmt::format("the template ends in {}, not in HTML text", DescribeContext(context_)));
    }
    templates.emplace(tmpl.name, std::move(tmpl));
    // name_ is cleared so that errors between templates carry no template name.
    name_.clear();
    return util::Ok();
  }

  // Parses nodes into `out` up to the {{end}}, {{else}} or {{else if}} that
  // closes them. After {{else if}}, `else_if_` holds its condition.
  util::Result<Stop> parseList(NodeList& out) {
    while (pos_ < tokens_.size()) {
      const Token& token = tokens_[pos_++];
      if (token.kind == Token::Kind::kText) {
        // The context moves through every literal text, including text in branches that may not
        // run; the callers join the branches afterwards.
        context_ = AdvanceContext(std::move(context_), token.text);
        if (!out.empty() && std::holds_alternative<TextNode>(out.back().v)) {
          std::get<TextNode>(out.back().v).text += token.text;  // text around a comment
        } else {
          out.push_back({token.line, TextNode{std::string(token.text)}});
        }
        continue;
      }
      auto action = readAction(token);
      if (!action.ok()) return action.error();
      const std::string_view keyword = action->keyword;
      if (keyword == "end") {
        // "end" is items[0], so any further item is refused.
        if (action->items.size() != 1) return fail(token.line, "{{end}} takes no arguments");
        return Stop::kEnd;
      }
      if (keyword == "else") {
        // The line is kept for errors: unexpectedStop reports an {{else}} that does not belong at
        // this line.
        else_line_ = token.line;
        if (action->rest == action->items.size()) return Stop::kElse;
        auto condition = parseExpr(token, *action);
        if (!condition.ok()) return condition.error();
        // parseIf picks the condition up from else_if_. Every other caller treats kElseIf as an
        // error.
        else_if_ = std::move(*condition);
        return Stop::kElseIf;
      }
      util::Status status;
      if (keyword.empty()) {
        status = parseInsertion(token, *action, out);
      } else if (keyword == "if") {
        status = parseIf(token, *action, out);
      } else if (keyword == "range" || keyword == "with") {
        status = parseRangeOrWith(token, *action, out);
      } else if (keyword == "template") {
        status = parseTemplateCall(token, *action, out);
      } else {
        // Reached by define, block and any other keyword that appears inside a template.
        status = fail(token.line, fmt::format("{{{{{}}}}} is not supported here", keyword));
      }
      if (!status.ok()) return status.error();
    }
    return Stop::kEndOfFile;
  }

  util::Status parseInsertion(const Token& token, const Action& action, NodeList& out) {
    auto expr = parseExpr(token, action);
    if (!expr.ok()) return expr.error();
    std::string why;
    // The escaper is fixed by the context before the value. The context then moves on as it does
    // for any inserted value, for example from the start of a URL to URLPart::kUnknown.
    auto escaper = EscaperFor(context_, why);
    if (!escaper) return fail(token.line, fmt::format("cannot escape {{{{{}}}}} {}", token.text, why));
    context_ = AfterInsertion(std::move(context_));
    out.push_back({token.line, InsertNode{std::move(*expr), *escaper}});
    return util::Ok();
  }

  util::Status parseIf(const Token& token, const Action& action, NodeList& out) {
    auto condition = parseExpr(token, action);
    if (!condition.ok()) return condition.error();
    // Every branch is parsed from this same start context, since only one of them runs.
    const HtmlContext start = context_;
    IfNode node;
    std::vector<HtmlContext> ends;
    int line = token.line;  // of the branch's condition
    for (;;) {
      context_ = start;
      NodeList body;
      auto stop = parseList(body);
      if (!stop.ok()) return stop.error();
      // Each branch records the line of its own condition: the {{if}} for the first branch, and
      // its {{else if}} for later ones.
      node.branches.push_back({std::move(*condition), std::move(body), line});
      ends.push_back(context_);
      if (*stop == Stop::kElseIf) {
        condition = std::move(else_if_);
        line = else_line_;
        continue;
      }
      if (*stop == Stop::kElse) {
        context_ = start;
        auto else_stop = parseList(node.otherwise);
        if (!else_stop.ok()) return else_stop.error();
        if (*else_stop != Stop::kEnd) return unexpectedStop(*else_stop, token.line, "if");
        ends.push_back(context_);
      } else if (*stop == Stop::kEnd) {
        // Without {{else}}, writing nothing is also a possible path, so the start context must
        // join with the end of every branch.
        ends.push_back(start);  // no {{else}}: nothing written
      } else {
        return unexpectedStop(*stop, token.line, "if");
      }
      break;
    }
    // Branches are folded left to right. The first pair that cannot join stops with an error that
    // names both contexts.
    if (auto status = joinBranches(token, "if", ends); !status.ok()) return status;
    out.push_back({token.line, std::move(node)});
    return util::Ok();
  }

  util::Status parseRangeOrWith(const Token& token, const Action& action, NodeList& out) {
    const bool range = action.keyword == "range";
    auto expr = parseExpr(token, action);
    if (!expr.ok()) return expr.error();
    const HtmlContext start = context_;
    NodeList body;
    NodeList otherwise;
    auto stop = parseList(body);
    if (!stop.ok()) return stop.error();
    std::vector<HtmlContext> ends = {context_};
    // A range body may run many times in a row, so it must end in the context it began in.
    // {{range}}<li>{{end}} passes; {{range}}<a href="{{end}} does not.
    if (range && context_ != start) {
      return fail(token.line, fmt::format("the {{{{range}}}} body ends in {} but begins in {}",
                                          DescribeContext(context_), DescribeContext(start)));
    }
    if (*stop == Stop::kElse) {
      context_ = start;
      auto else_stop = parseList(otherwise);
      if (!else_stop.ok()) return else_stop.error();
      if (*else_stop != Stop::kEnd) return unexpectedStop(*else_stop, token.line, action.keyword);
      ends.push_back(context_);
    } else if (*stop == Stop::kEnd) {
      // With no {{else}}, zero iterations or a false {{with}} value writes nothing, so the start
      // context is one of the ends.
      ends.push_back(start);
    } else {
      return unexpectedStop(*stop, token.line, action.keyword);
    }
    if (auto status = joinBranches(token, action.keyword, ends); !status.ok()) return status;
    if (range) {
      out.push_back({token.line, RangeNode{std::move(*expr), std::move(body), std::move(otherwise)}});
    } else {
      out.push_back({token.line, WithNode{std::move(*expr), std::move(body), std::move(otherwise)}});
    }
    return util::Ok();
  }

  util::Status parseTemplateCall(const Token& token, const Action& action, NodeList& out) {
    const auto& items = action.items;
    if (items.size() < 2 || items[1].kind != Item::Kind::kLiteral || items[1].literal.kind() != Value::Kind::kString) {
      return fail(token.line, "{{template}} takes a quoted template name and optionally its data");
    }
    // A called template is parsed as starting in HTML text, so calling it anywhere else would
    // escape its insertions for the wrong place.
    if (context_.state != HtmlState::kText) {
      return fail(token.line, fmt::format("{{{{{}}}}} in {}: templates may only be called in HTML text", token.text,
                                          DescribeContext(context_)));
    }
    TemplateCallNode node;
    node.name = std::string(items[1].literal.AsText());
    // The items after the name form one expression, as in {{template "row" .Item}}. Without them,
    // has_data stays false.
    if (items.size() > 2) {
      auto data = ExprParser(items, 2, functions_).ParseAll();
      if (!data.ok()) return fail(token.line, fmt::format("{{{{{}}}}}: {}", token.text, data.error().Text()));
      node.has_data = true;
      node.data = std::move(*data);
    }
    out.push_back({token.line, std::move(node)});
    return util::Ok();
  }

  util::Status joinBranches(const Token& token, std::string_view keyword, const std::vector<HtmlContext>& ends) {
    // ends always has at least two entries here: each caller pushes one per branch plus one for
    // the else part or the empty path.
    HtmlContext joined = ends.front();
    for (std::size_t i = 1; i < ends.size(); ++i) {
      auto next = JoinContexts(joined, ends[i]);
      if (!next) {
        return fail(token.line, fmt::format("the branches of {{{{{}}}}} end in different contexts: {} and {}", keyword,
                                            DescribeContext(joined), DescribeContext(ends[i])));
      }
      joined = std::move(*next);
    }
    context_ = std::move(joined);
    return util::Ok();
  }

  util::Result<Action> readAction(const Token& token) {
    auto items = SplitAction(token.text);
    if (!items.ok()) return fail(token.line, fmt::format("{{{{{}}}}}: {}", token.text, items.error().Text()));
    if (items->empty()) return fail(token.line, "empty action {{}}");
    Action action;
    action.items = std::move(*items);
    const Item& first = action.items.front();
    // Only an identifier can be a keyword, so "if" inside a string literal or a field chain never
    // counts as one.
    if (first.kind == Item::Kind::kIdent) {
      for (std::string_view keyword : kKeywords) {
        if (first.text == keyword) action.keyword = keyword;
      }
    }
    action.rest = action.keyword.empty() ? 0 : 1;
    // For {{else if .X}}, rest moves past both words so the condition parses from .X. Any other
    // word after else is refused.
    if (action.keyword == "else" && action.items.size() > 1) {
      if (action.items[1].kind != Item::Kind::kIdent || action.items[1].text != "if") {
        return fail(token.line, fmt::format("{{{{{}}}}}: only {{{{else if}}}} may follow else", token.text));
      }
      action.rest = 2;
    }
    return action;
  }

  // The expression after an action's keyword.
  util::Result<Expr> parseExpr(const Token& token, const Action& action) {
    // When rest equals the item count, the keyword stood alone, as in {{if}}.
    if (action.rest >= action.items.size()) {
      return fail(token.line, fmt::format("{{{{{}}}}} is missing its value", token.text));
    }
    auto expr = ExprParser(action.items, action.rest, functions_).ParseAll();
    if (!expr.ok()) return fail(token.line, fmt::format("{{{{{}}}}}: {}", token.text, expr.error().Text()));
    return expr;
  }

  util::Error unexpectedStop(Stop stop, int line, std::string_view keyword) {
    switch (stop) {
      case Stop::kEndOfFile:
        return fail(line, fmt::format("{{{{{}}}}} has no {{{{end}}}}", keyword));
      case Stop::kElseIf:
        return fail(else_line_, fmt::format("{{{{else if}}}} does not belong to {{{{{}}}}}", keyword));
      case Stop::kElse:
      case Stop::kEnd:
        break;
    }
    // kElse lands here, for example when a second {{else}} follows an {{else}}. The line given is
    // that of the {{else}} read last.
    return fail(else_line_, fmt::format("{{{{else}}}} does not belong to {{{{{}}}}}", keyword));
  }

  util::Error fail(int line, std::string_view message) const {
    // Inside a define, the template name is added, giving errors such as: x.html:12: template
    // "row": missing value.
    if (name_.empty()) return util::Errorf("{}:{}: {}", file_, line, message);
    return util::Errorf("{}:{}: template \"{}\": {}", file_, line, name_, message);
  }

  std::string_view file_;
  std::vector<Token> tokens_;
  const FunctionTable& functions_;
  std::size_t pos_ = 0;
  std::string name_;  // of the template being parsed
  HtmlContext context_;
  Expr else_if_;       // the condition of the last {{else if}}
  int else_line_ = 0;  // the line of the last {{else}} or {{else if}}
};

}  // namespace

// Keywords, built-in names, true and false. SplitAction, readAction or resolve would read these as
// literals, keywords or built-ins before any lookup in the function table.
bool IsReservedName(std::string_view name) {
  for (std::string_view keyword : kKeywords) {
    if (name == keyword) return true;
  }
  return findBuiltin(name) != nullptr || name == "true" || name == "false";
}

// A lexing error stops the file before any template is parsed. A parse error can leave templates
// defined earlier in the same file already in `templates`.
util::Status ParseTemplateFile(std::string_view file, std::string_view text, const FunctionTable& functions,
                               TemplateMap& templates) {
  std::vector<Token> tokens;
  if (auto status = LexTemplate(file, text, tokens); !status.ok()) return status;
  return Parser(file, std::move(tokens), functions).Run(templates);
}

}  // namespace framestash::handler::internal
