// The info dialog: what one device server said about itself in its discovery
// answer (its name, its address and the serial ports the answer lists), and
// the "&Setting" button that opens the server's own web page in a browser
// while the dialog stays open. The main window opens it modally for the
// server the user double-clicked.
#pragma once

#include <string>

#include "configtool/server_table.h"
#include "platform/ui/dialog.h"
#include "platform/user/services.h"

namespace velto::configtool {

class InfoDialog : public ui::Dialog {
 public:
  // Control IDs.
  static constexpr int kServerNameId = 1040;
  static constexpr int kAddressId = 1041;
  static constexpr int kComListId = 1042;
  static constexpr int kSettingId = ui::IDOK;  // "&Setting", the default button
  static constexpr int kCloseId = ui::IDCANCEL;

  InfoDialog(const ServerRecord& record, platform::user::UserServices& services,
             ui::DialogHost& host);

  static ui::DialogTemplate make_template();

  // The three texts, as filled before the dialog opens.
  const std::string& server_name_text() const { return server_name_; }
  const std::string& address_text() const { return address_; }
  const std::string& com_list_text() const { return com_list_; }

 protected:
  void on_init_dialog() override;
  void exchange(ui::DataExchange& dx) override;
  // "&Setting" and Enter open the web page; the dialog stays open.
  void on_ok() override;

 private:
  std::string server_name_;
  std::string address_;
  std::string com_list_;
  platform::user::UserServices& services_;
};

// " COM1 COM3" for ports 1 and 3: one blank and "COM<n>" for each port whose
// answer byte is exactly 1, in ascending order; "" when none is.
std::string com_list(const ServerRecord& record);

}  // namespace velto::configtool
