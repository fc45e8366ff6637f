// Opening a device server's own web page in a browser, with the server's
// address text as the browser's only argument. The browser is the one whose
// path the App Paths key of the store names (its default value, read into 64
// bytes). Where that key or value is missing or does not fit, the desktop's
// usual opener, xdg-open, takes its place, so that a Linux desktop without
// that entry still opens the page; so does a named browser that will not
// start. Only when neither can be started, or when the command line would not
// fit its 256 bytes, does the caller tell the user "IE Path is not found!!".
// The main window and the info dialog both come here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/user/services.h"

namespace velto::configtool {

// The key below HKLM whose default value holds the browser's path.
inline constexpr std::string_view kBrowserAppPathKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\IEXPLORE.EXE";
// The path is read into this many bytes, its NUL included; a longer value
// counts as not found.
inline constexpr size_t kBrowserPathBytes = 64;
// The command line "path address" with its NUL must fit in this many bytes.
inline constexpr size_t kCommandLineBytes = 256;
inline constexpr std::string_view kDesktopOpener = "xdg-open";
inline constexpr std::string_view kBrowserNotFoundMessage = "IE Path is not found!!";

enum class WebPageLaunch : uint8_t {
  kBrowserStarted,  // the browser that the App Paths key names runs
  kOpenerStarted,   // the desktop's opener runs
  kNotStarted,      // refused or neither could be started: tell the user
};

// The browser's path as stored (blanks and all, up to its NUL), or "" when
// the key or its default value is missing or does not fit in 64 bytes.
std::string browser_app_path(platform::user::Registry& registry);

// The command that opens address with program, as its argument vector; empty
// when "program address" would not fit the command-line bound.
std::vector<std::string> web_page_command(std::string_view program, std::string_view address);

// Starts the browser (or the opener) on the device's web page and does not
// wait for it.
[[nodiscard]] WebPageLaunch launch_device_web_page(platform::user::UserServices& services,
                                                   std::string_view address);

}  // namespace velto::configtool
