// info.json: the fast reader (simdjson, with the event parser for what it
// cannot hold), the lean event reader, and the import's record built on it
// must agree on every document: the same documents are refused, and the
// same value wins for every field, duplicate keys included.
#include "fuzz_target.h"
#include "service/info_json.h"
#include "service/internal/info_fields.h"

namespace {

using framestash::service::internal::InfoFields;

bool same(const InfoFields& a, const InfoFields& b) {
  return a.Title == b.Title && a.WebpageURL == b.WebpageURL && a.URL == b.URL && a.Description == b.Description &&
         a.ID == b.ID && a.Type == b.Type && a.Duration == b.Duration && a.notText == b.notText;
}

}  // namespace

FRAMESTASH_FUZZ_TARGET(info_json) {
  using namespace framestash::service;
  const std::string_view text = framestash::fuzz::AsText(data, size);
  const auto fast = internal::DecodeInfoFields(text, internal::InfoDecoder::kFast);
  const auto lean = internal::DecodeInfoFields(text, internal::InfoDecoder::kLean);
  FUZZ_CHECK(fast.ok() == lean.ok());
  if (fast.ok() && lean.ok()) FUZZ_CHECK(same(*fast, *lean));
  if (lean.ok()) (void)internal::infoDuration(*lean);

  const auto imported = DecodeInfoJSON(text);
  if (!lean.ok()) {
    FUZZ_CHECK(!imported.ok());
    return;
  }
  if (!imported.ok()) {
    FUZZ_CHECK(lean->notText != 0);
    return;
  }
  FUZZ_CHECK(imported->ID == lean->ID);
  FUZZ_CHECK(imported->Type == lean->Type);
  FUZZ_CHECK(imported->Title == lean->Title);
  FUZZ_CHECK(imported->Description == lean->Description);
  FUZZ_CHECK(imported->WebpageURL == lean->WebpageURL);
}
