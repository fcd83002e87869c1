// GET /healthz and the tool-version probes behind it and the settings page.

#include <nlohmann/json.hpp>
#include <vector>

#include "handler/handler.h"
#include "service/download_service.h"
#include "tools/tools.h"
#include "util/process.h"
#include "util/text.h"

namespace framestash::handler {
namespace {

// Results are reused for a minute, but a pass in which any tool timed out is kept for only ten
// seconds so that a slow start is probed again soon.
constexpr auto kVersionTTL = std::chrono::seconds(60);
constexpr auto kTimedOutTTL = std::chrono::seconds(10);

// Splits on runs of whitespace and never yields an empty word: "  a  b " gives ["a", "b"], and a
// blank line gives an empty vector.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Picks the version out of a program's first output line: "ffmpeg version
// 7.1 Copyright ..." gives 7.1, "deno 2.1.4 (stable, ...)" gives 2.1.4, and
// yt-dlp's bare "2025.01.15" stays whole.
std::string VersionFromOutput(std::string_view output) {
  std::string_view text = util::TrimSpace(output);
  // Only the first non-blank line counts; output with no newline is used whole, since find returns
  // npos and substr then takes everything.
  const std::string_view line = util::TrimSpace(text.substr(0, text.find('\n')));
  const std::vector<std::string_view> w = words(line);
  if (w.size() >= 3 && w[1] == "version") return std::string(w[2]);
  // Reading w[1].front() is sound because words never returns an empty word; anything matching
  // neither pattern, including empty output, falls through and is returned as the whole first
  // line.
  if (w.size() >= 2 && std::isdigit(static_cast<unsigned char>(w[1].front()))) return std::string(w[1]);
  return std::string(line);
}

// Runs the program with the single argument under ctx; any failure, a non-zero exit included,
// reads as "timed out" once the context is done and as "not installed" otherwise.
std::string Handler::toolVersion(const util::Context& ctx, const std::string& path, const std::string& arg) {
  util::Command cmd = util::KillableCommand(ctx, path, {arg});
  util::CommandOutput out = cmd.Output();
  if (!out.status.ok()) return ctx.Done() ? "timed out" : "not installed";
  return VersionFromOutput(out.out);
}

std::map<std::string, std::string> Handler::ToolVersions(const util::Context& ctx) {
  // The lock is held for the whole probe, so concurrent callers wait and then find the fresh cache
  // instead of starting their own probes.
  std::lock_guard lock(tool_cache_.mu);
  const auto now = std::chrono::steady_clock::now();
  if (tool_cache_.results && now - tool_cache_.at < tool_cache_.ttl) return *tool_cache_.results;

  // All the probes run one after another under this single deadline, so one slow tool can leave
  // the later ones reporting "timed out".
  const util::Context probe = util::Context::WithTimeout(ctx, options_.health_timeout);
  std::map<std::string, std::string> results;
  results["yt-dlp"] = toolVersion(probe, cfg_.YTDLPPath, "--version");
  results["ffmpeg"] = toolVersion(probe, cfg_.FFmpegPath, "-version");
  results["ffprobe"] = toolVersion(probe, cfg_.FFprobePath, "-version");
  // A managed deno that has not been installed is left out of the map entirely rather than being
  // reported as "not installed".
  if (!cfg_.DenoManaged || tools::Installed(cfg_.DenoPath)) {
    results["deno"] = toolVersion(probe, cfg_.DenoPath, "--version");
  }
  bool timed_out = false;
  for (const auto& [name, version] : results) timed_out = timed_out || version == "timed out";
  // The time is taken after probing, so the TTL counts from when the results were ready.
  tool_cache_.at = std::chrono::steady_clock::now();
  tool_cache_.ttl = timed_out ? kTimedOutTTL : kVersionTTL;
  tool_cache_.results = results;
  return results;
}

// Clearing the results makes the next ToolVersions call probe again whatever the TTL.
void Handler::InvalidateToolVersions() {
  std::lock_guard lock(tool_cache_.mu);
  tool_cache_.results.reset();
}

void Handler::Health(ResponseWriter& w, Request& r) {
  const util::Context ctx = util::Context::WithTimeout(r.Context(), options_.health_timeout);
  const bool db_ok = svc_.downloads->Ping(ctx).ok();
  nlohmann::ordered_json deps = nlohmann::ordered_json::object();
  // std::map keeps the names sorted, and the ordered_json keeps insertion order, so "database"
  // appears alphabetically among the tools in the output.
  std::map<std::string, std::string> sorted = ToolVersions(ctx);
  sorted["database"] = db_ok ? "ok" : "unreachable";
  for (const auto& [name, value] : sorted) deps[name] = value;
  nlohmann::ordered_json doc;
  // Only the database decides health; a missing or timed-out tool shows in dependencies but still
  // gives 200.
  doc["status"] = db_ok ? "ok" : "unhealthy";
  doc["dependencies"] = std::move(deps);

  // Inside strings, <, > and & are written as \u escapes so that no reader
  // can mistake the document for markup, and so are U+2028 and U+2029.
  std::string body;
  // An indent of -1 gives compact output, ensure_ascii false leaves non-ASCII as raw UTF-8 (which
  // is why U+2028 and U+2029 need the check below), and replace swaps invalid UTF-8 for U+FFFD
  // instead of throwing.
  const std::string dumped = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body.reserve(dumped.size() + 16);
  // Escaping the whole dump is sound because the serializer writes <, > and & only inside strings,
  // never as structure.
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      body += "\\u003c";
    } else if (c == '>') {
      body += "\\u003e";
    } else if (c == '&') {
      body += "\\u0026";
    } else if (dumped.compare(i, 3, "\xE2\x80\xA8") == 0 || dumped.compare(i, 3, "\xE2\x80\xA9") == 0) {
      // The line and paragraph separators end a line in some readers.
      body += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes of the separator just written as an escape.
      i += 2;
    } else {
      body += c;
    }
  }
  body += '\n';
  w.Header().set(http::field::content_type, "application/json");
  w.WriteHeader(db_ok ? 200 : 503);
  (void)w.Write(body);
}

}  // namespace framestash::handler
