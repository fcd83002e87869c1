// The memo that spares re-scans the decoding of unchanged info.json files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "service/library_service.h"
#include "support/log_capture.h"
#include "support/temp_library.h"

namespace framestash::service {
namespace {

class InfoMemoTest : public ::testing::Test {
 protected:
  // A service whose scan cache is always stale: every lookup scans.
  LibraryService service(std::size_t memoSize = 2048) {
    LibraryOptions options;
    options.scanTTL = std::chrono::seconds(10);
    options.now = [this] { return now_ += std::chrono::seconds(11); };
    options.infoMemoSize = memoSize;
    return LibraryService(lib_.root(), "ffmpeg", "ffprobe", options);
  }

  LibraryService::Clock::time_point now_{};
  testing::LogCapture logs_;
  testing::TempLibrary lib_;
};

TEST_F(InfoMemoTest, UnchangedFilesAreDecodedOnce) {
  LibraryService svc = service();
  for (const char* rel : {"a", "b"}) {
    lib_.Item(rel, "name = \"n\"\n");
    lib_.Write(std::string(rel) + "/v.mp4", "x");
    lib_.Write(std::string(rel) + "/info.json", R"({"id":"x","duration":61})");
  }
  ASSERT_TRUE(svc.GetAll("", "date", "").ok());
  EXPECT_EQ(svc.infoJSONDecodes(), 2u);
  for (int i = 0; i < 3; ++i) {
    auto listing = svc.GetAll("", "date", "");
    ASSERT_TRUE(listing.ok());
    ASSERT_EQ(listing->items.size(), 2u);
    EXPECT_EQ(listing->items[0]->Duration, 61);
  }
  EXPECT_EQ(svc.infoJSONDecodes(), 2u);

  // Turned off, every scan decodes.
  LibraryService off = service(0);
  ASSERT_TRUE(off.GetAll("", "date", "").ok());
  ASSERT_TRUE(off.GetAll("", "date", "").ok());
  EXPECT_EQ(off.infoJSONDecodes(), 4u);
}

TEST_F(InfoMemoTest, AChangedFileIsDecodedAfresh) {
  LibraryService svc = service();
  lib_.Item("v");  // an empty marker: the name is derived
  lib_.Write("v/info.json", R"({"title":"Old"})");
  ASSERT_EQ((*svc.GetByRelPath("v"))->Name, "Old");
  // Empty the marker again, so the next scan derives the name again.
  lib_.Item("v");
  struct stat before {};
  ::stat(lib_.Path("v/info.json").c_str(), &before);
  // The same size, and the modification time set back: only the change
  // time tells.
  lib_.Write("v/info.json", R"({"title":"New"})");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, lib_.Path("v/info.json").c_str(), times, 0);
  EXPECT_EQ((*svc.GetByRelPath("v"))->Name, "New");
  EXPECT_EQ(svc.infoJSONDecodes(), 2u);
}

TEST_F(InfoMemoTest, MalformedFilesAreReportedOnEveryScan) {
  LibraryService svc = service();
  lib_.Item("v", "name = \"n\"\n");
  lib_.Write("v/info.json", "{not json");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(svc.GetByRelPath("v").ok());
  EXPECT_EQ(svc.infoJSONDecodes(), 1u);
  const auto warnings = logs_.WithMessage("ignoring malformed info.json");
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) EXPECT_EQ(w["path"], lib_.Path("v/info.json"));
}

}  // namespace
}  // namespace framestash::service
