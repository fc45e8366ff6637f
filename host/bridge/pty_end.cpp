// A pseudo-terminal with its link, its access and the watch on its slave.
#include "host/bridge/pty_end.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <utility>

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
  {
    Fd once{::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
    if (once.fd < 0) return failed("cannot open " + slave);
  }
  if (auto error = set_access(slave, access)) return *error;
  Fd watch{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
  if (watch.fd < 0) return failed("cannot watch " + slave);
  if (::inotify_add_watch(watch.fd, slave.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    return failed("cannot watch " + slave);
  }
  if (auto error = place_link(slave, link, access)) return *error;
  return std::unique_ptr<PtyEnd>(new PtyEnd(master.release(), watch.release(), slave, link));
}

PtyEnd::PtyEnd(int master, int watch, std::string slave_path, std::filesystem::path link)
    : master_(master), watch_(watch), slave_path_(std::move(slave_path)), link_(std::move(link)) {}

// The link goes only if it still leads to this slave: a newer daemon may
// have placed its own.
PtyEnd::~PtyEnd() {
  std::error_code error;
  if (std::filesystem::read_symlink(link_, error) == slave_path_) {
    std::filesystem::remove(link_, error);
  }
  ::close(watch_);
  ::close(master_);
}

bool PtyEnd::held() {
  alignas(inotify_event) char events[4096];
  while (::read(watch_, events, sizeof events) > 0) {
  }
  pollfd p{master_, POLLIN, 0};
  (void)::poll(&p, 1, 0);
  return (p.revents & POLLHUP) == 0;
}

}  // namespace velto::host
