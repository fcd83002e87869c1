#include "service/subscription_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_database.h"
#include "util/fd.h"
#include "util/log.h"

namespace framestash::service {
namespace {

namespace fs = std::filesystem;

class SubscriptionServiceTest : public ::testing::Test {
 protected:
  std::int64_t Created() {
    models::Subscription s;
    s.Name = "s";
    s.URL = "https://example.com/@c";
    s.OutputDir = "c";
    EXPECT_TRUE(svc.Create(s).ok());
    return s.ID;
  }

  framestash::testing::TempDatabase tdb;
  repository::SubscriptionRepository repo{tdb.db()};
  SubscriptionService svc{repo, tdb.cfg()};
};

TEST_F(SubscriptionServiceTest, ArchivePathIsPerSubscription) {
  EXPECT_EQ(svc.ArchivePath(7), tdb.dir() + "/archives/sub-7.txt");
}

TEST_F(SubscriptionServiceTest, DeleteRemovesTheRowAndItsArchive) {
  const std::int64_t with_archive = Created();
  const std::int64_t without_archive = Created();
  fs::create_directories(tdb.dir() + "/archives");
  std::ofstream(svc.ArchivePath(with_archive)) << "youtube abc\n";
  std::ofstream(svc.ArchivePath(without_archive + 1)) << "someone else's\n";

  ASSERT_TRUE(svc.Delete(with_archive).ok());
  EXPECT_FALSE(fs::exists(svc.ArchivePath(with_archive)));
  EXPECT_FALSE(svc.GetByID(with_archive).ok());

  ASSERT_TRUE(svc.Delete(without_archive).ok()) << "a missing archive is fine";
  EXPECT_TRUE(fs::exists(svc.ArchivePath(without_archive + 1)));
}

TEST_F(SubscriptionServiceTest, ArchiveRemovalFailureDoesNotFailTheDeletion) {
  const std::int64_t id = Created();
  // A directory in the archive's place cannot be unlinked.
  fs::create_directories(svc.ArchivePath(id) + "/x");
  const std::string log_path = tdb.dir() + "/log.txt";
  util::UniqueFd log_fd(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(log_fd.valid());
  auto previous = log::Default();
  log::SetDefault(std::make_shared<log::Logger>(log::level::kInfo, log::Format::kText, log_fd.get()));
  const util::Status s = svc.Delete(id);
  log::SetDefault(previous);

  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(svc.GetByID(id).ok());
  std::ifstream in(log_path);
  const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find(fmt::format("level=WARN msg=\"failed to remove archive file\" subscription_id={} err=", id)),
            std::string::npos)
      << logged;
}

}  // namespace
}  // namespace framestash::service
