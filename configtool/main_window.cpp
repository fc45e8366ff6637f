// The configuration tool's window. Everything happens on the window's thread
// except discovery, whose thread fills the server table; the window waits
// 3000 ms after starting it and then lists what came, and answers that come
// later are added to the list as they arrive (posted to the window's thread).
//
// Paging: page p shows ports 16p + 1 to 16p + 16. Every page turn and Save
// first stores the page into PortTable (all sixteen rows, also rows beyond
// the count) and then checks the rows that the count's groups select; a
// failed check shows "Error Input Value !!!" and leaves the user's entries on
// screen.
#include "configtool/main_window.h"

#include <algorithm>

#include "configtool/info_dialog.h"

namespace velto::configtool {
namespace {

using ui::ControlKind;
using ui::kStaticId;

constexpr const char* kCountEntries[] = {"1",  "2",  "4",  "8",  "16", "24",
                                         "32", "40", "48", "56", "64"};

constexpr std::array<int, kPortsPerPage> make_ids(int left_first, int left_step_after_first,
                                                  int right_first, int right_step) {
  std::array<int, kPortsPerPage> ids{};
  for (int r = 0; r < 8; ++r)
    ids[r] = r == 0 ? left_first : left_first + left_step_after_first + r - 1;
  for (int r = 0; r < 8; ++r) ids[8 + r] = right_first + right_step * r;
  return ids;
}

// The last page index a count gives.
int last_page_for(int count) {
  if (count < kPortsPerPage) return 0;
  return count / kPortsPerPage - (count % kPortsPerPage == 0 ? 1 : 0);
}

void add_block(std::vector<ui::ControlTemplate>& controls, int block, int x) {
  controls.push_back({kStaticId, ControlKind::kLabel, "PORT #", {x + 34, 20, 29, 9}});
  controls.push_back({kStaticId, ControlKind::kLabel, "IP", {x + 64, 20, 60, 9}});
  for (int r = 0; r < 8; ++r) {
    const size_t row = static_cast<size_t>(block * 8 + r);
    const int y = 31 + 19 * r;
    controls.push_back({kRowLabelIds[row],
                        ControlKind::kLabel,
                        "Serial" + std::to_string(row + 1),
                        {x, y + 2, 34, 9}});
    controls.push_back(
        {kRowPortIds[row], ControlKind::kEdit, "", {x + 36, y, 26, 13}, ui::kNumber});
    controls.push_back({kRowIpIds[row], ControlKind::kEdit, "", {x + 64, y, 62, 13}});
  }
}

}  // namespace

const std::array<int, kPortsPerPage> kRowLabelIds = make_ids(1003, 1, 1067, 1);
const std::array<int, kPortsPerPage> kRowPortIds = make_ids(1024, 1, 1051, 2);
const std::array<int, kPortsPerPage> kRowIpIds = make_ids(1012, 2, 1052, 2);

ui::DialogTemplate main_window_template() {
  ui::DialogTemplate t{"VELTO", 427, 242, true, {}};
  auto& c = t.controls;
  c.push_back({kStaticId, ControlKind::kGroup, "Info", {7, 7, 146, 228}});
  c.push_back(
      {kServerList, ControlKind::kReportList, "", {14, 20, 132, 186}, ui::kSingleSelection});
  c.push_back({kSearch, ControlKind::kButton, "Search", {14, 212, 50, 14}});
  c.push_back({kStaticId, ControlKind::kGroup, "Setting", {160, 7, 260, 190}});
  add_block(c, 0, 166);
  add_block(c, 1, 294);
  c.push_back({kStaticId, ControlKind::kLabel, "Total Ports", {166, 207, 40, 9}});
  c.push_back({kPortCount, ControlKind::kDropDownList, "", {208, 205, 36, 120}});
  c.push_back({kPrevPage, ControlKind::kButton, "<<", {256, 204, 26, 14}});
  c.push_back({kNextPage, ControlKind::kButton, ">>", {286, 204, 26, 14}});
  c.push_back({kSave, ControlKind::kButton, "&Save", {318, 204, 46, 14}});
  c.push_back({kExit, ControlKind::kButton, "&Exit", {368, 221, 46, 14}, ui::kDefaultButton});
  return t;
}

MainWindow::MainWindow(platform::user::UserServices& services, ui::DialogHost& host,
                       std::optional<uint32_t> interface_ip)
    : Dialog(main_window_template(), host),
      services_(services),
      discovery_(services, interface_ip) {
  on_command(kPrevPage, [this] { turn_page(false); });
  on_command(kNextPage, [this] { turn_page(true); });
  on_command(kSave, [this] { save(); });
  on_command(kExit, [this] { end_dialog(ui::IDOK); });
  on_command(kSearch, [this] { SearchServers(); });
  on_double_click(kServerList, [this] { open_info(); });
  on_system_command(kAboutCommand, [this] { open_about(); });
}

// The discovery thread is stopped and joined before the window's state goes.
MainWindow::~MainWindow() = default;

void MainWindow::on_init_dialog() {
  append_system_menu(0, "");
  append_system_menu(kAboutCommand, "&About morve_ap...");
  for (const char* entry : kCountEntries) add_item(kPortCount, entry);
  LoadedTable_ = load_port_table(services_.registry());
  PortTable_ = LoadedTable_.ports;
  // The tables hold 64 ports: a larger stored count shows as 64.
  count_ = static_cast<int>(std::min<uint32_t>(LoadedTable_.max_port, kPortsMax));
  last_page_ = last_page_for(count_);
  high_water_ = count_;
  page_ = 0;
  ShowPage(Mode::kDisplay);
  insert_column(kServerList, 0, "IP", 90);
  insert_column(kServerList, 1, "Name", 100);
}

// The page is read in a fixed order, which decides which fields keep their
// earlier values when one fails its check.
void MainWindow::exchange(ui::DataExchange& dx) {
  for (size_t r = 0; r < 8; ++r) dx.text(kRowIpIds[r], row_ip_[r], kAddressFieldChars);
  for (size_t r = 0; r < 8; ++r) dx.integer(kRowPortIds[r], row_port_[r]);
  for (size_t r = 9; r < 16; ++r) dx.integer(kRowPortIds[r], row_port_[r]);
  dx.integer(kRowPortIds[8], row_port_[8]);
  dx.text(kRowIpIds[9], row_ip_[9], kAddressFieldChars);
  dx.text(kRowIpIds[8], row_ip_[8], kAddressFieldChars);
  for (size_t r = 10; r < 16; ++r) dx.text(kRowIpIds[r], row_ip_[r], kAddressFieldChars);
  dx.drop_down_text(kPortCount, selector_text_);
}

void MainWindow::ShowPage(Mode mode) {
  selector_text_ = std::to_string(count_);
  const int base = page_ * kPortsPerPage;
  for (size_t r = 0; r < kPortsPerPage; ++r) {
    const PortSetting& port = PortTable_[static_cast<size_t>(base) + r + 1];
    set_window_text(kRowLabelIds[r], "SERIAL" + std::to_string(base + static_cast<int>(r) + 1));
    row_port_[r] = port.server_port;
    row_ip_[r] = port.address_text;
  }
  (void)update_data(mode == Mode::kKeep);
}

void MainWindow::clear_above(int count) {
  for (int i = std::max(count, 0) + 1; i <= kPortsMax; ++i) PortTable_[static_cast<size_t>(i)] = {};
}

bool MainWindow::StorePage() {
  // A field that fails keeps its earlier value; the exchange stops there,
  // with the field focused and its message shown.
  const bool exchanged = update_data(true);
  if (high_water_ > count_) clear_above(count_);
  const int base = page_ * kPortsPerPage;
  count_ = selected_item(kPortCount) < 0 ? 0 : leading_integer(window_text(kPortCount));
  high_water_ = std::max(high_water_, count_);
  last_page_ = last_page_for(count_);
  for (size_t r = 0; r < kPortsPerPage; ++r) {
    PortSetting& port = PortTable_[static_cast<size_t>(base) + r + 1];
    if (row_port_[r] != 0 && !row_ip_[r].empty()) {
      port = {row_port_[r], row_ip_[r], address_number(row_ip_[r])};
    } else {
      port = {};
    }
  }
  return exchanged;
}

// Rows 0-based: [first_row, last_row]. Addresses first, then server ports.
bool MainWindow::check_group(int first_row, int last_row) const {
  // Text that passes the field rule but no address conversion ("1.2.3.4.5")
  // would be stored as 0xFFFFFFFF, the broadcast address.
  constexpr uint32_t kNoAddress = 0xFFFFFFFF;
  for (int r = first_row; r <= last_row; ++r) {
    const std::string& ip = row_ip_[static_cast<size_t>(r)];
    if (!ip.empty() && (!CheckAddressText(ip) || address_number(ip) == kNoAddress)) return false;
  }
  for (int r = first_row; r <= last_row; ++r) {
    const int32_t port = row_port_[static_cast<size_t>(r)];
    if (!row_ip_[static_cast<size_t>(r)].empty() && (port < 1 || port > kPortsMax)) return false;
  }
  return true;
}

// Only the groups the count selects are checked: row 1 always, row 2 for an
// even count, rows 3-4 for a multiple of 4, 5-8 of 8, 9-16 of 16.
bool MainWindow::CheckPage() const {
  if (!check_group(0, 0)) return false;
  if (count_ % 2 == 0 && !check_group(1, 1)) return false;
  if (count_ % 4 == 0 && !check_group(2, 3)) return false;
  if (count_ % 8 == 0 && !check_group(4, 7)) return false;
  if (count_ % 16 == 0 && !check_group(8, 15)) return false;
  return true;
}

void MainWindow::turn_page(bool forward) {
  StorePage();
  if (!CheckPage()) {
    message_box("Error Input Value !!!");
    ShowPage(Mode::kKeep);
    return;
  }
  if (page_ > last_page_) {
    page_ = last_page_;
  } else if (forward) {
    page_ = page_ == last_page_ ? 0 : page_ + 1;
  } else {
    page_ = page_ == 0 ? last_page_ : page_ - 1;
  }
  ShowPage(Mode::kDisplay);
}

bool MainWindow::configuration_changed() const {
  if (static_cast<uint32_t>(count_) != LoadedTable_.max_port) return true;
  for (int i = 1; i <= std::min(count_, kPortsMax); ++i) {
    const PortSetting& now = PortTable_[static_cast<size_t>(i)];
    const PortSetting& then = LoadedTable_.ports[static_cast<size_t>(i)];
    if (now.server_port != then.server_port || now.address_number != then.address_number)
      return true;
  }
  return false;
}

// Nothing is written unless every field on the page passed: the first that
// failed stays focused with its message shown once, and the screen keeps
// what the user typed.
void MainWindow::save() {
  if (!StorePage()) return;
  if (!CheckPage()) {
    message_box("Error Input Value !!!");
    ShowPage(Mode::kKeep);
    return;
  }
  if (high_water_ > count_) clear_above(count_);
  const bool saved = save_port_table(services_.registry(), PortTable_, count_,
                                     leading_integer(window_text(kPortCount)));
  ShowPage(Mode::kKeep);
  // A store that refused the writes is said so, never shown as a saved
  // change.
  if (!saved) {
    message_box(kSaveFailedMessage, ui::Icon::kError);
    return;
  }
  if (!configuration_changed()) return;
  message_box(LoadedTable_.chk_flag != 0 ? "You should restart windows and install Velto Driver!!!"
                                         : "You should install Velto Driver after exit!!!");
}

// The window does not respond during the wait, as the search has always
// behaved; the answers collected by then are listed, later ones as they come.
void MainWindow::SearchServers() {
  list_filled_ = false;
  discovery_.start([this] { host().post(*this, [this] { show_late_answers(); }); });
  services_.sleep_ms(3000);
  FillServerList();
}

void MainWindow::FillServerList() {
  delete_all_rows(kServerList);
  list_filled_ = true;
  show_late_answers();
}

// Adds the rows for records the list does not show yet, in table order.
void MainWindow::show_late_answers() {
  if (!list_filled_) return;
  const ServerTable& table = discovery_.table();
  const int count = table.ServerTableCount.load(std::memory_order_acquire);
  for (int i = row_count(kServerList); i < count; ++i) {
    const ServerRecord& record = table.records[static_cast<size_t>(i)];
    const int row = insert_row(kServerList, i, address_text(record));
    set_cell(kServerList, row, 1, server_name(record));
  }
}

void MainWindow::open_info() {
  const ServerTable& table = discovery_.table();
  const int count = table.ServerTableCount.load(std::memory_order_acquire);
  for (int i = 0; i < row_count(kServerList); ++i) {
    if (!row_is_selected(kServerList, i)) continue;
    if (i >= count) return;
    InfoDialog info(table.records[static_cast<size_t>(i)], services_, host());
    host().run_modal(info);
    return;
  }
}

void MainWindow::open_about() {
  AboutBox about(host());
  host().run_modal(about);
}

ui::DialogTemplate about_box_template() {
  return {"About velto_ap",
          200,
          70,
          false,
          {{kStaticId, ControlKind::kLabel, "velto_ap Version 1.1", {14, 12, 120, 9}},
           {kStaticId,
            ControlKind::kLabel,
            "Maps virtual serial ports to device servers.",
            {14, 26, 176, 9}},
           {ui::IDOK, ControlKind::kButton, "OK", {140, 48, 50, 14}, ui::kDefaultButton}}};
}

AboutBox::AboutBox(ui::DialogHost& host) : Dialog(about_box_template(), host) {}

}  // namespace velto::configtool
