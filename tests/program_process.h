// Tests that run the programs as a user would share these: a command run
// to its end with its output, and a daemon started in the background whose
// output is read until it says it runs.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace velto::testing {

struct CommandResult {
  int status = -1;  // the exit status, or -1
  std::string out;  // stdout and stderr
};

// Runs a shell command to its end.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> chunk{};
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) r.out.append(chunk.data(), n);
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// velto-host in the background, with stdout and stderr on a pipe. Stopped
// with SIGTERM, as systemd stops it.
struct Daemon {
  pid_t pid = -1;
  int out = -1;
  std::string said;

  // Starts args[0] (searched in PATH when it has no slash) and reads what
  // it says until it runs; false when it does not say so within 20 s.
  bool start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!running() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) break;
      said.append(chunk, static_cast<size_t>(n));
    }
    return running();
  }
  bool running() const { return said.find("Ctrl-C stops") != std::string::npos; }
  // The exit status after SIGTERM, or -1.
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    pid = -1;
    if (out >= 0) ::close(out);
    out = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  ~Daemon() { (void)stop(); }
};

}  // namespace velto::testing
