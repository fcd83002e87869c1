// Page rendering, the template functions, the theme switch and the pages
// that hold no data of their own.

#include "handler/handler.h"

#include "service/settings_service.h"
#include "util/format.h"
#include "util/log.h"
#include "web/assets.h"

namespace framestash::handler {
namespace {

// Indexes are zero-based, but messages count from 1: sub called with one argument fails with "sub:
// argument 2 must be an integer".
util::Result<std::int64_t> intArg(std::span<const Value> args, std::size_t i, std::string_view fn) {
  if (i >= args.size() || args[i].kind() != Value::Kind::kInt) {
    return util::Errorf("{}: argument {} must be an integer", fn, i + 1);
  }
  return args[i].AsInt();
}

// The view points into the argument's text, so it is valid only as long as args is.
util::Result<std::string_view> textArg(std::span<const Value> args, std::size_t i, std::string_view fn) {
  if (i >= args.size() || args[i].kind() != Value::Kind::kString) {
    return util::Errorf("{}: argument {} must be a text", fn, i + 1);
  }
  return args[i].AsText();
}

// True when the text has at least two line breaks or more than 180
// characters: the description is then folded behind a toggle.
bool isLongText(std::string_view text) {
  // "a\nb\nc" has two breaks, so it is long. 181 ASCII characters make it long, while 100 two-byte
  // characters (200 bytes) count as 100 and do not.
  std::size_t breaks = 0;
  std::size_t code_points = 0;
  for (char c : text) {
    if (c == '\n') ++breaks;
    // Count every byte that does not continue a UTF-8 sequence.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++code_points;
  }
  return breaks >= 2 || code_points > 180;
}

}  // namespace

// The std::less<> comparator allows lookups by string_view without building a string. Each call
// builds a new map.
std::map<std::string, TemplateFunction, std::less<>> PageFunctions() {
  std::map<std::string, TemplateFunction, std::less<>> fns;
  fns["formatDuration"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto s = intArg(args, 0, "formatDuration");
    if (!s.ok()) return s.error();
    // A duration of zero or less shows "--:--" instead of a clock.
    return Value(*s > 0 ? util::FormatClock(*s) : std::string("--:--"));
  };
  fns["formatFileSize"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto n = intArg(args, 0, "formatFileSize");
    if (!n.ok()) return n.error();
    return Value(util::FormatBytes(*n));
  };
  fns["splitPath"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto text = textArg(args, 0, "splitPath");
    if (!text.ok()) return text.error();
    std::string_view t = *text;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    Value::List parts;
    // The loop runs at least once, so "" gives one empty part and "a//b" gives "a", "" and "b".
    // After the trimming above, "/a/b/" gives "a" and "b".
    while (true) {
      const std::size_t slash = t.find('/');
      parts.emplace_back(std::string(t.substr(0, slash)));
      if (slash == std::string_view::npos) break;
      t.remove_prefix(slash + 1);
    }
    return Value(std::move(parts));
  };
  fns["baseName"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto text = textArg(args, 0, "baseName");
    if (!text.ok()) return text.error();
    std::string_view t = *text;
    while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
    if (t.empty()) return Value(".");
    if (t == "/") return Value("/");
    const std::size_t slash = t.rfind('/');
    return Value(std::string(slash == std::string_view::npos ? t : t.substr(slash + 1)));
  };
  fns["urlEncodePath"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto text = textArg(args, 0, "urlEncodePath");
    if (!text.ok()) return text.error();
    return Value(util::URLEncodePath(*text));
  };
  fns["sub"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto a = intArg(args, 0, "sub");
    if (!a.ok()) return a.error();
    auto b = intArg(args, 1, "sub");
    if (!b.ok()) return b.error();
    return Value(*a - *b);
  };
  fns["dict"] = [](std::span<const Value> args) -> util::Result<Value> {
    // Arguments alternate key and value; a repeated key keeps its last value.
    if (args.size() % 2 != 0) return util::Error("dict expects an even number of arguments");
    Value::Map map;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      if (args[i].kind() != Value::Kind::kString) return util::Error("dict keys must be strings");
      map.insert_or_assign(std::string(args[i].AsText()), args[i + 1]);
    }
    return Value(std::move(map));
  };
  fns["isLongText"] = [](std::span<const Value> args) -> util::Result<Value> {
    auto text = textArg(args, 0, "isLongText");
    if (!text.ok()) return text.error();
    return Value(isLongText(*text));
  };
  fns["mimeType"] = MimeTypeFunction;
  fns["heatmapRange"] = HeatmapRangeFunction;
  fns["heatmapBars"] = HeatmapBarsFunction;
  fns["breadcrumbs"] = BreadcrumbsFunction;
  fns["ytdlpNotes"] = YtdlpNotes;
  fns["presetFlags"] = PresetFlags;
  fns["emptyPreset"] = EmptyPreset;
  return fns;
}

// Takes the template files from the assets built into the program, so no template is read from
// disk.
util::Result<TemplateSet> LoadTemplates(service::PresetService* /*presets*/) {
  std::vector<TemplateFile> files;
  for (const web::Asset& a : web::Templates()) files.push_back({a.name, a.data});
  return TemplateSet::Parse(files, PageFunctions());
}

models::Settings Handler::SettingsOrDefault() {
  auto settings = svc_.settings->GetAll();
  if (settings.ok()) return *settings;
  log::Error("settings load failed, using defaults", {{"err", settings.error()}});
  // The fallback repeats the values that migrations 5 to 7 seed, so a failed load renders pages
  // the way a fresh install would.
  models::Settings fallback;
  fallback.RefreshInterval = 5;
  fallback.AutoRefreshLibrary = false;
  fallback.AutoRefreshDownloads = true;
  return fallback;
}

void Handler::RenderWithRequest(ResponseWriter& w, Request& r, std::string_view name, PageData data) {
  // Values the caller already set win: the theme cookie ("auto" when absent) and the flash are
  // read only when missing. Consuming the flash deletes its cookie, so a flash shows once.
  if (data.Theme.empty()) data.Theme = GetCookie(r, "theme", "auto");
  if (!data.Flash) data.Flash = ConsumeFlash(w, r);
  w.Header().set(http::field::content_type, "text/html; charset=utf-8");

  // Rendering takes two passes: the named page into a string, then the layout with that string as
  // Content. Nothing is written until both succeed, so a template error gives a plain 500 instead
  // of half a page.
  const Value page_data = ToValue(data);
  std::string content;
  if (util::Status s = templates_.Execute(name, page_data, content); !s.ok()) {
    PlainError(w, "render content: " + s.error().Text(), 500);
    return;
  }
  // The page body was produced by our own template with every value escaped
  // for its place: the one insertion the layout takes as it is.
  const Value layout = page_data.With("Content", TrustedHtml(std::move(content)));
  std::string page;
  if (util::Status s = templates_.Execute("layout", layout, page); !s.ok()) {
    PlainError(w, "render layout: " + s.error().Text(), 500);
    return;
  }
  (void)w.Write(page);
}

void Handler::Theme(ResponseWriter& w, Request& r) {
  if (!ParseForm(w, r)) return;
  // An empty choice becomes "auto". Any other value is stored as sent, for a year, and the visitor
  // goes back to the local page named in the Referer header.
  std::string theme(r.FormValue("theme"));
  if (theme.empty()) theme = "auto";
  Cookie c;
  c.name = "theme";
  c.value = theme;
  c.max_age = kPreferenceSeconds;
  SetCookie(w, c);
  Redirect(w, LocalReferer(r));
}

// The root has no page of its own.
void Handler::Home(ResponseWriter& w, Request&) { Redirect(w, "/library"); }

}  // namespace framestash::handler
