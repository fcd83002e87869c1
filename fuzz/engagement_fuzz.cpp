// Comments and heatmap of an info.json. Any text as a document: nothing
// crashes, and what decodes is fit to show: no comment without both text
// and author, depths 0 to 4, heatmap bars with 0 <= start < end, widths
// 0 to 100 percent, heights 8 to 100, sorted by start. The input's lines as
// comments ("id|parent|author" each) through the threading: every comment
// comes out once; a top-level comment (parent empty, "root", unknown or
// itself) has depth 0 and keeps its place among the others; a reply comes
// after the comment it answers, one level deeper (at most 4) and naming its
// author, unless it hangs in a parent cycle that no top-level comment
// reaches, which starts again at depth 0.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "service/engagement.h"
#include "util/text.h"

namespace {

using framestash::models::Comment;

void checkThreading(const std::vector<Comment>& in) {
  const auto out = framestash::service::orderComments(in);
  const std::size_t n = in.size();
  if (n < 2) {
    FUZZ_CHECK(out == in);
    return;
  }
  FUZZ_CHECK(out.size() == n);
  if (out.size() != n) return;
  // Each input comment carries its position as its text.
  std::vector<std::size_t> where(n, n);  // input position -> output position
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = std::stoul(out[k].Text);
    FUZZ_CHECK(i < n && where[i] == n);
    if (i >= n || where[i] != n) return;
    where[i] = k;
  }
  std::unordered_map<std::string_view, std::size_t> first;
  for (std::size_t i = 0; i < n; ++i) {
    if (!in[i].ID.empty()) first.emplace(in[i].ID, i);
  }
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent(n, kNone);  // kNone for top-level comments
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view p = framestash::util::TrimSpace(in[i].Parent);
    const auto it = first.find(p);
    if (p.empty() || framestash::util::ToLower(p) == "root" || it == first.end() || it->second == i) continue;
    parent[i] = it->second;
  }
  // Whether following parents from a comment reaches a top-level one.
  std::vector<int> reaches(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::size_t> path;
    std::size_t at = i;
    int result = 0;
    while (true) {
      if (reaches[at] >= 0) {
        result = reaches[at];
        break;
      }
      if (parent[at] == kNone) {
        result = 1;
        break;
      }
      if (std::find(path.begin(), path.end(), at) != path.end()) break;  // a cycle
      path.push_back(at);
      at = parent[at];
    }
    for (std::size_t p : path) reaches[p] = result;
    reaches[i] = result;
  }
  std::size_t last_root = 0;
  bool any_root = false;
  for (std::size_t i = 0; i < n; ++i) {
    const Comment& c = out[where[i]];
    FUZZ_CHECK(c.Depth >= 0 && c.Depth <= 4);
    if (parent[i] == kNone) {
      FUZZ_CHECK(c.Depth == 0);
      if (any_root) FUZZ_CHECK(where[i] > last_root);
      last_root = where[i];
      any_root = true;
      continue;
    }
    FUZZ_CHECK(c.ReplyTo == in[parent[i]].Author);
    const Comment& answered = out[where[parent[i]]];
    if (reaches[i] == 1) {
      FUZZ_CHECK(where[parent[i]] < where[i]);
      FUZZ_CHECK(c.Depth == std::min(answered.Depth + 1, 4));
    } else if (c.Depth > 0) {
      // Inside a cycle: below the member it was reached from.
      FUZZ_CHECK(where[parent[i]] < where[i]);
      FUZZ_CHECK(c.Depth == std::min(answered.Depth + 1, 4));
    }
  }
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(engagement) {
  using namespace framestash::service;
  const std::string_view text = framestash::fuzz::AsText(data, size);

  if (const auto decoded = decodeEngagement(text); decoded.ok()) {
    for (const Comment& c : decoded->Comments) {
      FUZZ_CHECK(!c.Text.empty() || !c.Author.empty());
      FUZZ_CHECK(c.Depth >= 0 && c.Depth <= 4);
    }
    const auto& bars = decoded->Heatmap;
    for (std::size_t i = 0; i < bars.size(); ++i) {
      const auto& s = bars[i];
      FUZZ_CHECK(std::isfinite(s.StartTime) && std::isfinite(s.EndTime) && std::isfinite(s.Value));
      FUZZ_CHECK(s.StartTime >= 0 && s.StartTime < s.EndTime && s.Value >= 0);
      FUZZ_CHECK(s.Width >= 0 && s.Width <= 100);
      FUZZ_CHECK(s.Height >= 8 && s.Height <= 100);
      if (i > 0) FUZZ_CHECK(bars[i - 1].StartTime <= s.StartTime);
    }
  } else {
    FUZZ_CHECK(decoded.error().Text().starts_with("parse engagement info JSON: "));
  }

  std::vector<Comment> comments;
  for (std::string_view line : framestash::fuzz::Split(text, '\n')) {
    const auto fields = framestash::fuzz::Split(line, '|');
    Comment c;
    c.ID = std::string(fields[0]);
    if (fields.size() > 1) c.Parent = std::string(fields[1]);
    if (fields.size() > 2) c.Author = std::string(fields[2]);
    c.Text = std::to_string(comments.size());
    comments.push_back(std::move(c));
  }
  checkThreading(comments);
}
