// A pseudo-terminal with its link, its access and the watch on its slave.
#include "host/bridge/pty_end.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/host/thread_name.h"

namespace velto::host {

namespace {

std::string failed(const std::string& what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// A descriptor closed when the creation gives up half-way.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::optional<std::string> set_access(const std::string& slave, const PtyAccess& access) {
  if (::chown(slave.c_str(), access.owner ? *access.owner : static_cast<uid_t>(-1),
              access.group ? *access.group : static_cast<gid_t>(-1)) != 0) {
    return failed("cannot give " + slave + " its owner and group");
  }
  if (::chmod(slave.c_str(), access.mode) != 0) return failed("cannot set the mode of " + slave);
  return std::nullopt;
}

// The link is made beside its place and renamed over it, so that a program
// that opens the link never finds it missing or half made.
std::optional<std::string> place_link(const std::string& slave, const std::filesystem::path& link,
                                      const PtyAccess& access) {
  const std::filesystem::path fresh = link.string() + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(slave.c_str(), fresh.c_str()) != 0) return failed("cannot link " + fresh.string());
  // The link's own owner; its mode means nothing on Linux.
  if (::lchown(fresh.c_str(), access.owner ? *access.owner : static_cast<uid_t>(-1),
               access.group ? *access.group : static_cast<gid_t>(-1)) != 0 ||
      ::rename(fresh.c_str(), link.c_str()) != 0) {
    const std::string error = failed("cannot place the link " + link.string());
    ::unlink(fresh.c_str());
    return error;
  }
  return std::nullopt;
}

}  // namespace

// One inotify instance serves every slave, since the system allows a user
// only 128 of them by default and a daemon may have hundreds of ports. Its
// thread turns each slave's open and close events into a signal on that
// slave's eventfd. It lives as long as some PtyEnd holds it.
class SlaveWatcher {
 public:
  static std::shared_ptr<SlaveWatcher> shared() {
    static std::mutex made_mutex;
    static std::weak_ptr<SlaveWatcher> made;
    std::lock_guard lock(made_mutex);
    if (auto watcher = made.lock()) return watcher;
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return nullptr;
    auto watcher = std::shared_ptr<SlaveWatcher>(new SlaveWatcher(inotify));
    made = watcher;
    return watcher;
  }

  ~SlaveWatcher() {
    const uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
    ::close(inotify_);
  }

  // Signals `eventfd` at every open and close of `slave` from now on; the
  // watch, or -1 with errno set.
  int add(const std::string& slave, int eventfd) {
    std::lock_guard lock(mutex_);
    const int watch = ::inotify_add_watch(inotify_, slave.c_str(), IN_OPEN | IN_CLOSE);
    if (watch >= 0) targets_[watch] = eventfd;
    return watch;
  }

  // After it returns, the watch's eventfd is signalled no more.
  void remove(int watch) {
    std::lock_guard lock(mutex_);
    (void)::inotify_rm_watch(inotify_, watch);
    targets_.erase(watch);
  }

 private:
  explicit SlaveWatcher(int inotify)
      : inotify_(inotify), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] {
      platform::NameThisThread("pty watch");
      run();
    });
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      alignas(inotify_event) char events[4096];
      const ssize_t n = ::read(inotify_, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        signal_watch(event->wd);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void signal_watch(int watch) {
    std::lock_guard lock(mutex_);
    const auto target = targets_.find(watch);
    const uint64_t one = 1;
    if (target != targets_.end()) (void)::write(target->second, &one, sizeof one);
  }

  const int inotify_;
  const int stop_;  // eventfd: the thread ends
  std::mutex mutex_;                // guards targets_ and the watches
  std::map<int, int> targets_;      // watch -> the slave's eventfd
  std::thread thread_;
};

std::variant<std::unique_ptr<PtyEnd>, std::string> PtyEnd::create(
    const std::filesystem::path& link, const PtyAccess& access) {
  Fd master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK)};
  if (master.fd < 0) return failed("cannot make a pseudo-terminal");
  if (::grantpt(master.fd) != 0 || ::unlockpt(master.fd) != 0) {
    return failed("cannot unlock a pseudo-terminal");
  }
  char name[64];
  if (::ptsname_r(master.fd, name, sizeof name) != 0) return failed("cannot name a pseudo-terminal");
  const std::string slave = name;
  // Opened and closed once: from now on POLLHUP on the master means that
  // no file of the slave is open.
  struct stat slave_stat {};
  {
    Fd once{::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (once.fd < 0 || ::fstat(once.fd, &slave_stat) != 0) return failed("cannot open " + slave);
  }
  if (auto error = set_access(slave, access)) return *error;
  std::shared_ptr<SlaveWatcher> watcher = SlaveWatcher::shared();
  if (!watcher) return failed("cannot watch " + slave);
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return failed("cannot watch " + slave);
  const int watch = watcher->add(slave, wake.fd);
  if (watch < 0) return failed("cannot watch " + slave);
  if (auto error = place_link(slave, link, access)) {
    watcher->remove(watch);
    return *error;
  }
  return std::unique_ptr<PtyEnd>(
      new PtyEnd(master.release(), wake.release(), std::move(watcher), watch, slave,
                 slave_stat.st_rdev, link));
}

PtyEnd::PtyEnd(int master, int watch, std::shared_ptr<SlaveWatcher> watcher, int watch_number,
               std::string slave_path, dev_t slave_device, std::filesystem::path link)
    : master_(master),
      watch_(watch),
      watcher_(std::move(watcher)),
      watch_number_(watch_number),
      slave_path_(std::move(slave_path)),
      slave_device_(slave_device),
      link_(std::move(link)) {}

// The link goes only if it still leads to this slave: a newer daemon may
// have placed its own.
PtyEnd::~PtyEnd() {
  std::error_code error;
  if (std::filesystem::read_symlink(link_, error) == slave_path_) {
    std::filesystem::remove(link_, error);
  }
  watcher_->remove(watch_number_);
  ::close(watch_);
  ::close(master_);
}

bool PtyEnd::held() {
  uint64_t events = 0;
  (void)::read(watch_, &events, sizeof events);
  return slave_open();
}

bool PtyEnd::slave_open() const {
  pollfd p{master_, POLLIN, 0};
  (void)::poll(&p, 1, 0);
  return (p.revents & POLLHUP) == 0;
}

}  // namespace velto::host
