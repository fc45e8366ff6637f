// Finding and starting the browser for a device server's web page. The path
// from the App Paths key is one argument vector element exactly as stored,
// blanks included: the system starts programs without a shell, so a path
// with blanks needs no quoting and must not be split. The command-line bound
// of 256 bytes holds for whichever program is started. The browser's own
// window state is the desktop's business; there is no "maximized" request to
// pass on.
#include "configtool/browser.h"

#include <array>
#include <cstring>

#include "common/assert.h"

namespace velto::configtool {

using platform::user::RegKey;
using platform::user::RegResult;

std::string browser_app_path(platform::user::Registry& registry) {
  RegKey key;
  if (registry.open_key(kBrowserAppPathKey, key) != RegResult::kSuccess) return {};
  std::array<uint8_t, kBrowserPathBytes> buffer{};
  layout::ValueType type = layout::ValueType::REG_NONE;
  size_t length = 0;
  if (registry.query_value(key, "", buffer, &type, &length) != RegResult::kSuccess) return {};
  VELTO_ASSERT(length <= buffer.size(), "a value that was read fits its buffer");
  const auto* text = reinterpret_cast<const char*>(buffer.data());
  return std::string(text, strnlen(text, length));
}

std::vector<std::string> web_page_command(std::string_view program, std::string_view address) {
  // "%s %s" and its NUL.
  if (program.size() + 1 + address.size() + 1 > kCommandLineBytes) return {};
  return {std::string(program), std::string(address)};
}

WebPageLaunch launch_device_web_page(platform::user::UserServices& services,
                                     std::string_view address) {
  const std::string path = browser_app_path(services.registry());
  const bool named_browser = !path.empty();
  const std::vector<std::string> argv =
      web_page_command(named_browser ? std::string_view(path) : kDesktopOpener, address);
  if (argv.empty()) return WebPageLaunch::kNotStarted;  // the command line would not fit
  if (services.start_process(argv) == 0) {
    return named_browser ? WebPageLaunch::kBrowserStarted : WebPageLaunch::kOpenerStarted;
  }
  if (!named_browser) return WebPageLaunch::kNotStarted;
  // The named browser is gone from its place: the desktop's opener still
  // shows the page.
  const std::vector<std::string> opener = web_page_command(kDesktopOpener, address);
  if (!opener.empty() && services.start_process(opener) == 0) return WebPageLaunch::kOpenerStarted;
  return WebPageLaunch::kNotStarted;
}

}  // namespace velto::configtool
