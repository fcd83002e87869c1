// The records every page template receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "handler/template_value.h"

namespace framestash::handler {

// A one-shot message shown above a page: Kind is "success" or "error".
struct Flash {
  std::string Kind;
  std::string Message;

  void Describe(FieldWriter& w) const {
    w("Kind", Kind);
    w("Message", Message);
  }
};

// What every page template gets: the page's own record in Data, and what the
// shared layout needs around it.
struct PageData {
  std::string Title;
  std::string ActiveTab;  // "library", "queue", "download", "subscriptions", "settings" or "login"
  Value Data;
  bool AutoRefresh = false;
  std::int64_t RefreshSec = 0;
  std::string Theme;  // "light", "dark", "auto"; empty: taken from the theme cookie
  std::optional<handler::Flash> Flash;

  void Describe(FieldWriter& w) const {
    w("Title", Title);
    w("ActiveTab", ActiveTab);
    w("Data", Data);
    w("AutoRefresh", AutoRefresh);
    w("RefreshSec", RefreshSec);
    w("Theme", Theme);
    w("Flash", Flash);
  }
};

// The paging bar of the listing pages. Query is the current query without
// "page", keys sorted, with a trailing "&" when not empty: already encoded,
// so it is inserted as a trusted query fragment.
struct Pagination {
  std::int64_t Page = 1;
  std::int64_t Prev = 0;
  std::int64_t Next = 2;
  bool HasNext = false;
  std::string Query;

  void Describe(FieldWriter& w) const {
    w("Page", Page);
    w("Prev", Prev);
    w("Next", Next);
    w("HasNext", HasNext);
    w("Query", TrustedQuery(Query));
  }
};

}  // namespace framestash::handler
