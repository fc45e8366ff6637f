// One COM port's pseudo-terminal, as the bridge keeps it: the master end,
// held by the bridge for the daemon's life, and the slave end that
// applications open through a symbolic link (<run-dir>/COMn).
//
// Whether an application holds the slave open is what opens and closes
// the COM port behind it. The master's POLLHUP says it: set while no file
// of the slave is open, clear while one is. It is level-triggered, so a
// poll on it would spin while nobody holds the port; inotify's open and
// close events on the slave's device node say when to look again (one
// inotify instance watches every slave, and signals each slave's eventfd). The
// slave is opened and closed once at creation, because a pseudo-terminal
// that was never opened shows no POLLHUP.
//
// Thread use: one thread (the bridge's) calls everything but the
// accessors of constant fields and slave_open().
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velto::host {

class SlaveWatcher;

// Who may open a pseudo-terminal, and how: its owner, group and mode, set
// on the slave device and on the link.
struct PtyAccess {
  std::optional<uid_t> owner;  // nullopt: the daemon's own user
  std::optional<gid_t> group;  // nullopt: the daemon's own group
  mode_t mode = 0660;
};

class PtyEnd {
 public:
  // A new pseudo-terminal, linked at `link` (an existing file or link there
  // is replaced), with the access given. The error says what failed.
  static std::variant<std::unique_ptr<PtyEnd>, std::string> create(
      const std::filesystem::path& link, const PtyAccess& access);
  ~PtyEnd();  // closes both descriptors and removes the link
  PtyEnd(const PtyEnd&) = delete;
  PtyEnd& operator=(const PtyEnd&) = delete;

  int master() const { return master_; }
  // Readable when the slave was opened or closed since the last held().
  int watch() const { return watch_; }
  const std::string& slave_path() const { return slave_path_; }
  // The slave's device number (st_rdev): what a program's descriptor of the
  // pseudo-terminal shows, whatever path it was opened by.
  dev_t slave_device() const { return slave_device_; }
  const std::filesystem::path& link() const { return link_; }

  // Takes the pending open and close events and says whether any file of
  // the slave is open now.
  bool held();
  // Whether some file of the slave is open now, without taking the pending
  // events: for other threads than the bridge's.
  bool slave_open() const;

 private:
  PtyEnd(int master, int watch, std::shared_ptr<SlaveWatcher> watcher, int watch_number,
         std::string slave_path, dev_t slave_device, std::filesystem::path link);

  const int master_;
  const int watch_;  // eventfd, signalled at the slave's opens and closes
  const std::shared_ptr<SlaveWatcher> watcher_;
  const int watch_number_;  // the slave's watch in watcher_
  const std::string slave_path_;
  const dev_t slave_device_;
  const std::filesystem::path link_;
};

}  // namespace velto::host
