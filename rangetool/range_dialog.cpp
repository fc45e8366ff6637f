// The port range tool's dialog: its template, start-up (both keys, both
// values) and the store step that runs while the dialog is destroyed,
// whichever way it was closed. Enter goes through the default OK handling,
// which checks both fields and keeps the dialog open while one is not an
// integer; Escape and the close box end it at once, and the store step then
// reads the fields back itself (a field that fails keeps the value read
// before). A write the store refuses is reported in a message box, so that
// a store the user may not write never looks saved.
#include "rangetool/range_dialog.h"

#include <array>
#include <cstring>

#include "common/assert.h"
#include "common/store_layout.h"

namespace velto::rangetool {

using platform::user::RegKey;
using platform::user::RegResult;
using ui::ControlKind;
using ui::ControlTemplate;

ui::DialogTemplate RangeDialog::make_template() {
  return ui::DialogTemplate{
      .caption = "ZANIV SETUP",
      .width_dlu = 190,
      .height_dlu = 131,
      .controls =
          {
              ControlTemplate{
                  ui::kStaticId, ControlKind::kGroup, "Port Setting", {14, 14, 162, 100}},
              ControlTemplate{ui::kStaticId, ControlKind::kLabel, "START PORT", {32, 44, 50, 10}},
              ControlTemplate{kStartPortId, ControlKind::kEdit, "", {92, 42, 60, 14}, ui::kNumber},
              ControlTemplate{ui::kStaticId, ControlKind::kLabel, "MAX PORT", {32, 78, 50, 10}},
              ControlTemplate{kMaxPortId,
                              ControlKind::kEdit,
                              "",
                              {92, 76, 60, 14},
                              ui::kNumber | ui::kDisabled},
          },
  };
}

RangeDialog::RangeDialog(platform::user::Registry& registry, ui::DialogHost& host)
    : ui::Dialog(make_template(), host),
      registry_(registry),
      start_port_(static_cast<int32_t>(layout::kIopStartNumDefault)),
      max_port_(static_cast<int32_t>(layout::kMaxPortDefault)) {}

int RangeDialog::start_up() {
  VELTO_ASSERT(!keys_open_, "start-up runs once");
  if (registry_.open_key(layout::kIopParametersKey, parameters_key_) != RegResult::kSuccess) {
    message_box(kNoParametersKeyMessage);
    return kExitMissingKey;
  }
  if (registry_.open_key(layout::kPortServiceKey, port_key_) != RegResult::kSuccess) {
    message_box(kNoPortKeyMessage);
    return kExitMissingKey;
  }
  keys_open_ = true;
  read_value(port_key_, layout::kMaxPort, max_port_);
  read_value(parameters_key_, layout::kStartNum, start_port_);
  return 0;
}

// Reads the value into the 4 bytes of value, as the registry reads into a
// caller's buffer: a value that cannot be read (absent, longer than 4 bytes)
// leaves value as it was.
void RangeDialog::read_value(const RegKey& key, std::string_view name, int32_t& value) {
  std::array<uint8_t, sizeof(int32_t)> buffer;
  std::memcpy(buffer.data(), &value, buffer.size());
  layout::ValueType type = layout::ValueType::REG_NONE;
  size_t length = 0;
  if (registry_.query_value(key, name, buffer, &type, &length) != RegResult::kSuccess) return;
  std::memcpy(&value, buffer.data(), buffer.size());
}

void RangeDialog::on_init_dialog() {
  VELTO_ASSERT(keys_open_, "start_up() succeeded before the dialog opens");
  update_data(false);
}

void RangeDialog::exchange(ui::DataExchange& dx) {
  dx.integer(kStartPortId, start_port_);
  dx.integer(kMaxPortId, max_port_);
}

void RangeDialog::on_destroy() {
  if (keys_open_) store();
}

void RangeDialog::store() {
  // A field that fails its check has shown its message and keeps the value
  // read before; the store goes on with it.
  (void)update_data(true);
  if (int64_t{start_port_} + int64_t{max_port_} >= kPortRangeEnd) {
    message_box(kRangeTooLargeMessage);
    return;
  }
  if (registry_.set_dword(parameters_key_, layout::kStartNum, static_cast<uint32_t>(start_port_)) !=
      platform::user::RegResult::kSuccess) {
    message_box(kStoreFailedMessage);
  }
}

}  // namespace velto::rangetool
