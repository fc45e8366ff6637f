// What both implementations of the user-mode services share: the perror-style
// report of a failed call.
#include "platform/user/services.h"

#include <cstring>
#include <string>

namespace velto::platform::user {

namespace {

// strerror_r comes in two shapes; both give the text without touching the
// shared buffer that strerror uses, so threads may report at once.
[[maybe_unused]] const char* error_text(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* error_text(const char* result, const char*) {
  return result;
}

}  // namespace

void UserServices::report_error(std::string_view what, int error) {
  char buffer[256] = {};
  const char* text = error_text(::strerror_r(error, buffer, sizeof buffer), buffer);
  std::string line(what);
  line += ": ";
  line += text;
  line += '\n';
  write_error(line);
}

}  // namespace velto::platform::user
