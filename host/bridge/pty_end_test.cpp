// A pseudo-terminal as the bridge keeps it: its link, its access, and
// whether an application holds it, seen by real opens and closes.
#include "host/bridge/pty_end.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace velto::host {
namespace {

namespace fs = std::filesystem;

class PtyEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pty-end-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<PtyEnd> make(const PtyAccess& access = {}) {
    auto made = PtyEnd::create(dir_ / "COM3", access);
    if (auto* error = std::get_if<std::string>(&made)) {
      ADD_FAILURE() << *error;
      return nullptr;
    }
    return std::move(std::get<std::unique_ptr<PtyEnd>>(made));
  }
  // Whether the watch says something happened. The watcher's thread passes
  // events on, so a wake-up is awaited (bounded), and "none" means none
  // within a short grace.
  static bool woken(const PtyEnd& pty, int wait_ms = 5000) {
    pollfd p{pty.watch(), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  }
  static bool quiet(const PtyEnd& pty) { return !woken(pty, 50); }

  fs::path dir_;
};

TEST_F(PtyEndTest, TheLinkLeadsToTheSlaveWithTheAccessGiven) {
  auto pty = make({.mode = 0620});
  ASSERT_TRUE(pty);
  EXPECT_EQ(fs::read_symlink(dir_ / "COM3"), pty->slave_path());
  struct stat st {};
  ASSERT_EQ(::stat(pty->slave_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0620u);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Each open and close wakes the watch; the slave counts as held while any
// file of it is open, through the link or not.
TEST_F(PtyEndTest, HeldWhileAnyFileOfTheSlaveIsOpen) {
  auto pty = make();
  ASSERT_TRUE(pty);
  EXPECT_FALSE(pty->held());
  EXPECT_TRUE(quiet(*pty));
  const int first = ::open((dir_ / "COM3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(first, 0);
  EXPECT_TRUE(woken(*pty));
  EXPECT_TRUE(pty->held());
  EXPECT_TRUE(quiet(*pty)) << "held() left events behind";
  const int second = ::open(pty->slave_path().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(second, 0);
  ::close(first);
  EXPECT_TRUE(woken(*pty));
  EXPECT_TRUE(pty->held()) << "one file of two closed";
  ::close(second);
  EXPECT_TRUE(woken(*pty));
  EXPECT_FALSE(pty->held());
}

// More pseudo-terminals than the system lets one user have inotify
// instances (128 by default): each is made, and each one's watch works.
TEST_F(PtyEndTest, MorePtysThanInotifyInstancesAreAllWatched) {
  int instances = 128;
  std::ifstream("/proc/sys/fs/inotify/max_user_instances") >> instances;
  if (instances > 1000) GTEST_SKIP() << "this system allows " << instances << " instances";
  std::vector<std::unique_ptr<PtyEnd>> ptys;
  for (int i = 0; i < instances + 8; ++i) {
    auto made = PtyEnd::create(dir_ / ("COM" + std::to_string(i)), {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PtyEnd>>(made))
        << "pty " << i << ": " << std::get<std::string>(made);
    ptys.push_back(std::move(std::get<std::unique_ptr<PtyEnd>>(made)));
  }
  PtyEnd& last = *ptys.back();
  const int file = ::open(last.slave_path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(woken(last));
  EXPECT_TRUE(last.held());
  EXPECT_TRUE(quiet(*ptys.front()));
  ::close(file);
}

TEST_F(PtyEndTest, BytesGoBothWaysBetweenTheEnds) {
  auto pty = make();
  ASSERT_TRUE(pty);
  const int app = ::open((dir_ / "COM3").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(app, 0);
  // Raw, so the line discipline passes bytes as they are.
  termios t{};
  ASSERT_EQ(::tcgetattr(app, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(app, TCSANOW, &t), 0);
  ASSERT_EQ(::write(app, "to", 2), 2);
  char got[8] = {};
  pollfd p{pty->master(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_EQ(::read(pty->master(), got, sizeof got), 2);
  EXPECT_EQ(std::string(got, 2), "to");
  ASSERT_EQ(::write(pty->master(), "fro", 3), 3);
  EXPECT_EQ(::read(app, got, sizeof got), 3);
  EXPECT_EQ(std::string(got, 3), "fro");
  ::close(app);
}

TEST_F(PtyEndTest, TheLinkGoesWithThePtyUnlessAnotherReplacedIt) {
  auto pty = make();
  ASSERT_TRUE(pty);
  pty.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "COM3")));
  auto older = make();
  auto newer = make();  // takes the link over
  ASSERT_TRUE(older && newer);
  older.reset();
  EXPECT_EQ(fs::read_symlink(dir_ / "COM3"), newer->slave_path());
}

TEST_F(PtyEndTest, ALinkInADirectoryThatIsNotThereFailsWithAReason) {
  auto made = PtyEnd::create(dir_ / "missing" / "COM3", {});
  ASSERT_TRUE(std::holds_alternative<std::string>(made));
  EXPECT_NE(std::get<std::string>(made).find("cannot link"), std::string::npos)
      << std::get<std::string>(made);
}

}  // namespace
}  // namespace velto::host
