/*
 * Builds errors as immutable shared nodes that form a tree: each node holds text before and after
 * an optional wrapped cause, a kind, an optional errno, and possibly a list of joined errors.
 * Text, Is and Errno walk that tree recursively, checking a node first, then its cause, then its
 * joined errors in order. ErrorList gathers errors and joins them once at the end.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace framestash::util {

// A joined node leaves before, after and cause empty, and Text reads only its joined list.
struct Error::Node {
  std::string before;  // words before the cause
  std::string after;   // words after the cause
  ErrorKind kind = ErrorKind::kOther;
  std::optional<int> errnum;
  std::optional<Error> cause;
  std::vector<Error> joined;  // non-empty only for joined errors
};

Error::Error(std::string message, ErrorKind kind) {
  auto node = std::make_shared<Node>();
  node->before = std::move(message);
  node->kind = kind;
  node_ = std::move(node);
}

Error Error::FromErrno(std::string_view what, int errnum) {
  auto node = std::make_shared<Node>();
  node->before = std::string(what) + ": " + std::strerror(errnum);
  // Only ENOENT maps to kNotFound; any other errno stays kOther but remains reachable through
  // Errno.
  node->kind = errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther;
  node->errnum = errnum;
  return Error(std::move(node));
}

// For example, Wrap("open x", cause) reads "open x: <cause text>".
Error Error::Wrap(std::string_view what, Error cause) { return Embed(std::string(what) + ": ", std::move(cause), ""); }

// The embedding node keeps kind kOther; Is still finds the cause's kind by recursion.
Error Error::Embed(std::string_view before, Error cause, std::string_view after) {
  auto node = std::make_shared<Node>();
  node->before = before;
  node->after = after;
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned unchanged, so it keeps its own kind, errno and cause.
  if (errors.size() == 1) return std::move(errors.front());
  auto node = std::make_shared<Node>();
  node->joined = std::move(errors);
  return Error(std::move(node));
}

std::string Error::Text() const {
  if (!node_->joined.empty()) {
    std::string text;
    for (const Error& e : node_->joined) {
      if (!text.empty()) text += '\n';
      text += e.Text();
    }
    return text;
  }
  if (!node_->cause) return node_->before;
  // For example, before "fetch: ", cause "timeout" and after "" give "fetch: timeout".
  return node_->before + node_->cause->Text() + node_->after;
}

bool Error::Is(ErrorKind kind) const {
  if (node_->kind == kind) return true;
  if (node_->cause && node_->cause->Is(kind)) return true;
  for (const Error& e : node_->joined) {
    if (e.Is(kind)) return true;
  }
  return false;
}

std::optional<int> Error::Errno() const {
  if (node_->errnum) return node_->errnum;
  // The cause is searched before the joined list, so the first errno in depth-first order wins.
  if (node_->cause) return node_->cause->Errno();
  for (const Error& e : node_->joined) {
    if (auto n = e.Errno()) return n;
  }
  return std::nullopt;
}

const Error* Error::Cause() const { return node_->cause ? &*node_->cause : nullptr; }

// Consumes the list and must be called on an rvalue. An empty list gives Ok, so Join is only
// reached with at least one error.
Status ErrorList::ToStatus() && {
  if (errors_.empty()) return Ok();
  return Error::Join(std::move(errors_));
}

}  // namespace framestash::util
