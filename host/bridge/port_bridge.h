// The bridge of one COM port to its pseudo-terminal. While an application
// holds the pseudo-terminal open, the COM port is open through the I/O
// manager (the open handshake with the device server), and:
// - bytes the application writes go to the port in write requests, one at
//   a time: the next read from the pseudo-terminal waits until the device
//   acknowledged the last, so a slow device server holds the application
//   back through the pseudo-terminal's own buffer and nothing piles up here;
// - bytes from the device are taken with reads that return at once with
//   what the port holds, and a wait for RXCHAR when it holds nothing; they
//   are written to the pseudo-terminal whole, waiting while the application
//   does not read, so the port's ring fills and the device is held back
//   instead of bytes being dropped;
// - termios changes arrive in packet mode (EXTPROC set on the slave) and
//   become IOCTL_SERIAL_SET_BAUD_RATE, SET_LINE_CONTROL and SET_HANDFLOW.
// When the last file of the pseudo-terminal closes, the port is closed.
//
// Threads: the control thread watches the pseudo-terminal and opens and
// closes the port; while it is open, a thread per direction moves bytes.
// The session's fields are the control thread's; the direction threads
// read them only between the session's start and the join at its end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "host/bridge/pty_end.h"
#include "platform/kernel/io_manager.h"

namespace velto::host {

enum class BridgeState : uint8_t {
  kIdle,     // no application holds the pseudo-terminal
  kOpen,     // the COM port is open for the application
  kRefused,  // the open failed; tried again when the application reopens
};

class PortBridge {
 public:
  PortBridge(platform::IoManager& io, std::u16string com_name, std::unique_ptr<PtyEnd> pty);
  // Ends the session, if any (the port is closed towards its server), and
  // the control thread.
  ~PortBridge();
  PortBridge(const PortBridge&) = delete;
  PortBridge& operator=(const PortBridge&) = delete;

  BridgeState state() const { return state_.load(); }
  const PtyEnd& pty() const { return *pty_; }
  // Bytes moved each way since the daemon started.
  uint64_t bytes_to_port() const { return to_port_bytes_.load(); }
  uint64_t bytes_from_port() const { return from_port_bytes_.load(); }

 private:
  void control_loop();
  bool open_session();
  void close_session();
  void to_port_loop();
  void from_port_loop();
  void apply_termios();
  bool write_to_pty(const uint8_t* data, size_t size);

  platform::IoManager& io_;
  const std::u16string com_name_;
  const std::unique_ptr<PtyEnd> pty_;
  const int stop_;        // eventfd: the bridge ends
  const int session_end_;  // eventfd: the session ends (the direction threads leave)
  std::atomic<BridgeState> state_{BridgeState::kIdle};
  std::atomic<uint64_t> to_port_bytes_{0};
  std::atomic<uint64_t> from_port_bytes_{0};
  std::atomic<bool> ending_{false};  // the session is ending
  std::atomic<int> running_{0};      // direction threads not yet left
  // The control thread's; the direction threads use handle_ while the session runs.
  platform::FileHandle* handle_ = nullptr;
  std::thread to_port_;
  std::thread from_port_;
  std::thread control_;
};

}  // namespace velto::host
