// The info dialog's template, how it fills its three texts from a server
// record, and its "&Setting" command. The value fields only show what the
// server reported, so they are read-only; the COM list may need more than
// one line.
#include "configtool/info_dialog.h"

#include <cstdio>

#include "common/assert.h"
#include "configtool/browser.h"

namespace velto::configtool {

using ui::ControlKind;
using ui::ControlTemplate;

namespace {

// The two columns are laid out in dialog units: labels run from 16 to 72, and the values start 4
// units later at 76 and end at 172, inside the group frame, which ends at 7 + 173 = 180.
constexpr int kLabelX = 16;
constexpr int kLabelWidth = 56;
constexpr int kValueX = 76;
constexpr int kValueWidth = 96;

}  // namespace

// Static, because the constructor hands the template to the base class before any member of this
// class exists. The IDs given to the three edit fields are the ones exchange() binds, so a field
// added here needs its line there too.
ui::DialogTemplate InfoDialog::make_template() {
  constexpr uint32_t kValueStyle = ui::kReadOnly;
  return ui::DialogTemplate{
      .caption = "VELTO-INFO",
      .width_dlu = 187,
      .height_dlu = 120,
      .controls =
          {
              ControlTemplate{ui::kStaticId, ControlKind::kGroup, "", {7, 4, 173, 94}},
              ControlTemplate{ui::kStaticId,
                              ControlKind::kLabel,
                              "Server Name  :",
                              {kLabelX, 18, kLabelWidth, 10},
                              ui::kRightAlign},
              ControlTemplate{kServerNameId,
                              ControlKind::kEdit,
                              "",
                              {kValueX, 16, kValueWidth, 12},
                              kValueStyle},
              ControlTemplate{ui::kStaticId,
                              ControlKind::kLabel,
                              "IP    Address  :",
                              {kLabelX, 36, kLabelWidth, 10},
                              ui::kRightAlign},
              ControlTemplate{
                  kAddressId, ControlKind::kEdit, "", {kValueX, 34, kValueWidth, 12}, kValueStyle},
              ControlTemplate{ui::kStaticId,
                              ControlKind::kLabel,
                              "RTTY  [COM]  :",
                              {kLabelX, 54, kLabelWidth, 10},
                              ui::kRightAlign},
              ControlTemplate{kComListId,
                              ControlKind::kEdit,
                              "",
                              {kValueX, 52, kValueWidth, 40},
                              kValueStyle | ui::kMultiline},
              ControlTemplate{kSettingId,
                              ControlKind::kButton,
                              "&Setting",
                              {30, 102, 50, 14},
                              ui::kDefaultButton},
              ControlTemplate{kCloseId, ControlKind::kButton, "&Close", {107, 102, 50, 14}},
          },
  };
}

// Flag k of the answer stands for port k + 1. With the flags 1, 2, 1 at the start, k = 0 and k = 2
// pass and the text becomes " COM1 COM3".
std::string com_list(const ServerRecord& record) {
  std::string text;
  for (size_t k = 0; k < kPortFlags; ++k) {
    // Other nonzero values such as 2 or 255 do not count as a listed port, so a plain truth test
    // here would change the list.
    if (record.answer[kPortFlagsOffset + k] != 1) continue;
    // " COM16" is the longest piece.
    char piece[8];
    // Six characters and the NUL take 7 of the 8 bytes; the size argument would cut a longer piece
    // instead of overrunning the buffer.
    std::snprintf(piece, sizeof piece, " COM%d", static_cast<int>(k + 1));
    text += piece;
  }
  return text;
}

// The three texts are built here and kept as strings, so the record may be a temporary. The
// services are kept by reference and must outlive the dialog. The address_text call is qualified
// because the member function of that name would otherwise hide the free one.
InfoDialog::InfoDialog(const ServerRecord& record, platform::user::UserServices& services,
                       ui::DialogHost& host)
    : ui::Dialog(make_template(), host),
      server_name_(server_name(record)),
      address_(configtool::address_text(record)),
      com_list_(com_list(record)),
      services_(services) {
  // A name that fills the whole field has exactly this length, hence "not greater" rather than
  // "less".
  VELTO_ASSERT(server_name_.size() <= kServerNameBytes, "the name is cut at 20 characters");
}

// False copies from the members to the controls, by way of exchange().
void InfoDialog::on_init_dialog() {
  update_data(false);
}

void InfoDialog::exchange(ui::DataExchange& dx) {
  dx.text(kServerNameId, server_name_);
  dx.text(kAddressId, address_);
  dx.text(kComListId, com_list_);
}

// Neither ends the dialog nor calls the base class, which is what keeps it open; each press starts
// the page anew.
void InfoDialog::on_ok() {
  // A start through the desktop's opener counts as success as well, so the message appears only
  // when nothing could be started.
  if (launch_device_web_page(services_, address_) != WebPageLaunch::kNotStarted) return;
  message_box(kBrowserNotFoundMessage, ui::Icon::kWarning);
}

}  // namespace velto::configtool
