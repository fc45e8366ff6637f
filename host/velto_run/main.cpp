// velto-run PROGRAM [ARGS]: runs a program with libvelto-tty.so preloaded,
// so that what a pseudo-terminal cannot carry (data bits, parity, the modem
// lines, break, and a drain or flush that reaches the device) reaches the
// velto ports the program opens. Everything else the program does is its
// own: velto-run only sets the environment and replaces itself with it.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// velto-run's own failures, apart from the program's exit statuses (as
// env(1) keeps them).
constexpr int kExitOwnError = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;

constexpr const char* kLibraryName = "libvelto-tty.so";

// Beside the program in a build tree; where the package puts it, relative
// to the installed program, otherwise.
std::optional<fs::path> find_library() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  for (const fs::path& candidate :
       {self.parent_path() / kLibraryName, self.parent_path() / VELTO_TTY_LIBRARY_FROM_BIN}) {
    if (fs::exists(candidate, error)) return fs::weakly_canonical(candidate, error);
  }
  return std::nullopt;
}

// A run directory named by the program's arguments: one of them is a
// port's link (<run-dir>/COMn, a link to a pseudo-terminal) in a directory
// that has a daemon's control socket. The daemon still decides which
// terminals are ports.
std::optional<fs::path> run_dir_of(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    std::error_code error;
    const fs::path path(arg);
    if (!fs::is_symlink(path, error)) continue;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (fs::is_socket(dir / "control", error)) return fs::absolute(dir, error);
  }
  return std::nullopt;
}

// The library goes first, before whatever the caller preloads already.
void preload(const fs::path& library) {
  std::string value = library.string();
  if (const char* before = std::getenv("LD_PRELOAD"); before && *before) {
    if (std::string(before).find(value) != std::string::npos) return;
    value += ":";
    value += before;
  }
  ::setenv("LD_PRELOAD", value.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "velto-run [--run-dir DIR] PROGRAM [ARGS...]\n\n"
      "Runs PROGRAM with the velto terminal library preloaded: on velto ports, its data bits,\n"
      "parity, modem lines (TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC), break, tcflush and\n"
      "tcdrain reach the device server, beyond what a pseudo-terminal carries.",
      "velto-run"};
  std::optional<std::string> run_dir;
  app.add_option("--run-dir", run_dir,
                 "velto-host's run directory (default: $VELTO_RUN_DIR, else one named by a "
                 "port in the arguments, else the user's and the system's)");
  app.prefix_command();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitOwnError;
  }
  std::vector<std::string> command = app.remaining();
  if (command.empty()) {
    fmt::print(stderr, "velto-run: no program given; see velto-run --help\n");
    return kExitOwnError;
  }
  const std::optional<fs::path> library = find_library();
  if (!library) {
    fmt::print(stderr, "velto-run: cannot find {} beside the program or where it is installed\n",
               kLibraryName);
    return kExitOwnError;
  }
  preload(*library);
  const char* chosen = std::getenv("VELTO_RUN_DIR");
  if (run_dir) {
    std::error_code error;
    const fs::path absolute = fs::absolute(*run_dir, error);  // the program may change directory
    ::setenv("VELTO_RUN_DIR", (error ? fs::path(*run_dir) : absolute).c_str(), 1);
  } else if (!chosen || !*chosen) {
    if (auto found = run_dir_of({command.begin() + 1, command.end()}))
      ::setenv("VELTO_RUN_DIR", found->c_str(), 1);
  }
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  const int error = errno;
  fmt::print(stderr, "velto-run: {}: {}\n", command[0], std::strerror(error));
  return error == ENOENT ? kExitNotFound : kExitCannotRun;
}
