// The configuration tool's window: the device servers found on the network
// (left) and the mapping of the host's virtual ports to device servers and
// their serial ports (right), sixteen ports a page, saved to the store. The
// window's routines keep the names the tool's users and maintainers know:
// ShowPage, StorePage, CheckPage, SearchServers, FillServerList.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "configtool/discovery.h"
#include "configtool/port_table.h"
#include "platform/ui/dialog.h"
#include "platform/user/services.h"

namespace velto::configtool {

// Control IDs of the window.
enum MainWindowId : int {
  kPrevPage = 1000,
  kNextPage = 1001,
  kSave = 1002,
  kExit = 1033,
  kServerList = 1037,
  kSearch = 1039,
  kPortCount = 1044,
};
inline constexpr int kAboutCommand = 16;
// Row r (0-based) of the page: its label, "PORT #" field and "IP" field.
extern const std::array<int, kPortsPerPage> kRowLabelIds;
extern const std::array<int, kPortsPerPage> kRowPortIds;
extern const std::array<int, kPortsPerPage> kRowIpIds;

ui::DialogTemplate main_window_template();

class MainWindow final : public ui::Dialog {
 public:
  // interface_ip: the local address the discovery query leaves from; none
  // lets the system's routing choose.
  MainWindow(platform::user::UserServices& services, ui::DialogHost& host,
             std::optional<uint32_t> interface_ip = std::nullopt);
  ~MainWindow() override;

  // The state, for tests and the view.
  int count() const { return count_; }
  int page() const { return page_; }
  int last_page() const { return last_page_; }
  int high_water() const { return high_water_; }
  const PortTable& port_table() const { return PortTable_; }
  const LoadedTable& loaded_table() const { return LoadedTable_; }
  const ServerTable& server_table() const { return discovery_.table(); }

 protected:
  void on_init_dialog() override;
  void exchange(ui::DataExchange& dx) override;
  // Enter clicks the default button, "&Exit": the window closes unsaved.
  void on_ok() override { end_dialog(ui::IDOK); }

 private:
  enum class Mode : uint8_t {
    kDisplay,  // put the table's values into the controls
    kKeep,     // leave the user's entries on screen, and read them back
  };
  void ShowPage(Mode mode);
  bool StorePage();  // false: a field failed its exchange
  bool CheckPage() const;
  bool check_group(int first_row, int last_row) const;
  void turn_page(bool forward);
  void save();
  bool configuration_changed() const;
  void SearchServers();
  void FillServerList();
  void show_late_answers();
  void open_info();
  void open_about();
  void clear_above(int count);

  platform::user::UserServices& services_;
  // Every field below belongs to the window's thread, except what the
  // discovery thread writes into its own table.
  Discovery discovery_;
  LoadedTable LoadedTable_;
  PortTable PortTable_{};
  int count_ = 8;
  int high_water_ = 8;
  int page_ = 0;
  int last_page_ = 0;
  bool list_filled_ = false;  // FillServerList ran for the current search
  // The page's fields as the window last set or read them.
  std::array<int32_t, kPortsPerPage> row_port_{};
  std::array<std::string, kPortsPerPage> row_ip_{};
  std::string selector_text_;
};

// The about box of the window's system menu.
class AboutBox final : public ui::Dialog {
 public:
  explicit AboutBox(ui::DialogHost& host);
};
ui::DialogTemplate about_box_template();

}  // namespace velto::configtool
