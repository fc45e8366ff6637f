// A stand-in for the tools' user-mode services in headless tests that need no
// network and no time: an in-memory store behind the registry API, a record
// of every value written (key and name, in order) and of every process
// started, writes that fail when a test says so, and sleeps that only count.
// Tests of discovery use the simulation's services instead.
#pragma once

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/store/store.h"
#include "platform/user/services.h"

namespace velto::configtool {

class FakeServices final : public platform::user::UserServices {
 public:
  using Argv = std::vector<std::string>;
  // The store at path (":memory:" for a private one).
  explicit FakeServices(const std::string& path = ":memory:") : store_(store::Store::open(path)) {
    registry_.set_write_hook([this](const platform::user::RegKey&, std::string_view name) {
      if (refuse_writes) return false;
      writes_.emplace_back(name);
      return true;
    });
  }
  std::unique_ptr<platform::user::UdpSocket> open_udp_socket(int* error) override {
    *error = EAFNOSUPPORT;
    return nullptr;
  }
  void sleep_ms(int64_t ms) override { slept_ms += ms; }
  int64_t now_ms() override { return slept_ms; }
  std::unique_ptr<platform::user::Thread> start_thread(std::string_view,
                                                       std::function<void()>) override {
    ADD_FAILURE() << "no thread is expected here";
    return nullptr;
  }
  int start_process(const Argv& argv) override {
    started.push_back(argv);
    return missing.contains(argv.at(0)) ? ENOENT : 0;
  }
  void write_error(std::string_view text) override { errors += text; }
  void exit_process(int code) override { exit_code = code; }
  platform::user::Registry& registry() override { return registry_; }

  store::Store& store() { return store_; }
  // Value names written through the registry API, in order.
  const std::vector<std::string>& writes() const { return writes_; }
  void clear_writes() { writes_.clear(); }

  bool refuse_writes = false;  // every write through the registry API fails
  std::vector<Argv> started;
  std::set<std::string> missing;  // programs that do not start
  std::string errors;
  std::optional<int> exit_code;
  int64_t slept_ms = 0;

 private:
  store::Store store_;
  platform::user::Registry registry_{store_};
  std::vector<std::string> writes_;
};

}  // namespace velto::configtool
