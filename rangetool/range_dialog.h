// The port range tool's one dialog: the start port ("StartNum" of the
// VELTOIOP parameters key), editable, beside the number of ports ("MaxPort"
// of the port service key), shown read-only. Closing the dialog in any way
// stores the start port unless the range start port + number of ports would
// reach 256. Start-up runs before the dialog is shown, so that a missing key
// ends the tool with its message and exit code 1 without a window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ui/dialog.h"
#include "platform/user/registry.h"

namespace velto::rangetool {

inline constexpr std::string_view kMessageCaption = "ZANIV MORVE IOP Adapters !";
inline constexpr std::string_view kNoParametersKeyMessage =
    "System can't find MORVE IOP in registry, please setup again !!";
inline constexpr std::string_view kNoPortKeyMessage =
    "MORVE's parameters is not ready, Please run Velto_ap.exe to initial parameters!!";
inline constexpr std::string_view kRangeTooLargeMessage =
    "Starport and Total Port bigger than 256, Change Start Port again !!";
// Said when the store refused the start port (a store the user may not
// write, say), so that a failed close never passes for a stored one.
inline constexpr std::string_view kStoreFailedMessage =
    "Save failed: the configuration store cannot be written.";
// The exit code of a start-up that found a key missing.
inline constexpr int kExitMissingKey = 1;
// Start port + number of ports must stay below this.
inline constexpr int64_t kPortRangeEnd = 256;

class RangeDialog : public ui::Dialog {
 public:
  // Control IDs.
  static constexpr int kStartPortId = 1000;
  static constexpr int kMaxPortId = 1002;

  RangeDialog(platform::user::Registry& registry, ui::DialogHost& host);

  static ui::DialogTemplate make_template();

  // Opens both keys and reads both values. 0: the dialog may be shown.
  // Otherwise the message has been shown and the tool ends with the code
  // returned (kExitMissingKey); the dialog must not be shown then.
  [[nodiscard]] int start_up();

  int32_t start_port() const { return start_port_; }
  int32_t max_port() const { return max_port_; }

  std::string message_caption() const override { return std::string(kMessageCaption); }

 protected:
  void on_init_dialog() override;
  void exchange(ui::DataExchange& dx) override;
  void on_destroy() override;

 private:
  void read_value(const platform::user::RegKey& key, std::string_view name, int32_t& value);
  void store();

  platform::user::Registry& registry_;
  platform::user::RegKey parameters_key_;
  platform::user::RegKey port_key_;
  bool keys_open_ = false;  // start-up found both keys
  int32_t start_port_;
  int32_t max_port_;
};

}  // namespace velto::rangetool
