// Page template benchmark: a listing page of 50 entries (about 400
// insertions in every escaping context) executed into a reused buffer, and
// the parse that start-up does once.

#include <benchmark/benchmark.h>

#include <string>

#include "handler/html_template.h"

namespace framestash::handler {
namespace {

// A Go-style template: attribute, link path, query value and text insertions, an error span behind
// eq, and a range whose else prints "Nothing queued" for an empty list; the leading dashes trim
// whitespace before each action.
constexpr std::string_view kQueue = R"({{define "queue"}}<h1>{{.Title}}</h1>
<ul class="queue-list">
{{- range .Items}}
<li class="queue-item {{.Status}}"><a class="queue-link" href="/downloads/{{.ID}}">{{.URL}}</a>
<a href="/media?file={{.File}}">{{.File}}</a> <a href="/library/{{.Dir}}">{{.Dir}}</a>
{{- if eq .Status "error"}} <span class="error-text">{{.Error}}</span>{{end}} {{.Progress}}%</li>
{{- else}}
<li class="empty-state">Nothing queued</li>
{{- end}}
</ul>
<nav class="pagination"><a href="?{{.Query}}page={{.Next}}">Next</a></nav>
{{end}})";

// Fifty items; those where i % 7 == 0 (0, 7, ..., 49, eight in all) have status "error" and so
// print their Error text, and the values carry &, <, > and # for the escaper to handle.
Value queueData() {
  Value::List items;
  for (int i = 0; i < 50; ++i) {
    items.push_back(Value::Map{
        {"ID", i},
        {"Status", i % 7 == 0 ? "error" : "queued"},
        {"URL", "https://www.youtube.com/watch?v=dQw4w9WgXcQ&list=PL" + std::to_string(i)},
        {"File", "Some video title & more #" + std::to_string(i) + ".mp4"},
        {"Dir", "Channel/Playlist " + std::to_string(i)},
        {"Error", "<HTTP Error 403: Forbidden>"},
        {"Progress", 42.5},
    });
  }
  return Value::Map{
      {"Title", "Queue"}, {"Items", std::move(items)}, {"Query", TrustedQuery("sort=date&")}, {"Next", 2}};
}

// Parsing happens once, outside the loop, so only Execute is timed; clear() keeps the string's
// capacity, so later runs write into the same buffer.
void BM_ExecuteQueuePage(benchmark::State& state) {
  const TemplateFile files[] = {{"queue.html", kQueue}};
  auto set = TemplateSet::Parse(files, {});
  if (!set.ok()) {
    state.SkipWithError(set.error().Text().c_str());
    return;
  }
  const Value data = queueData();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!set->Execute("queue", data, out).ok()) state.SkipWithError("execute failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Uses the last output's size for every iteration, which holds because the data never changes
  // between runs.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ExecuteQueuePage);

// Parses again in every iteration, timing the cost start-up pays once; DoNotOptimize keeps the
// result from being dropped.
void BM_ParseQueuePage(benchmark::State& state) {
  const TemplateFile files[] = {{"queue.html", kQueue}};
  for (auto _ : state) {
    auto set = TemplateSet::Parse(files, {});
    benchmark::DoNotOptimize(set.ok());
  }
}
BENCHMARK(BM_ParseQueuePage);

}  // namespace
}  // namespace framestash::handler

BENCHMARK_MAIN();
