// Names the calling thread for ps, top, /proc/<pid>/task/*/comm and perf,
// so that a profile shows which of the daemon's threads spends the time.
// Linux keeps 15 characters; longer names are cut.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace velto::platform {

inline void NameThisThread(std::string_view name) {
  constexpr size_t kKept = 15;
  const std::string cut(name.substr(0, kKept));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace velto::platform
