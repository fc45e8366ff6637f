// velto-ap: the configuration tool. Opens the configuration store, and shows
// the window that lists the device servers found on the network and maps the
// virtual ports to them, until the user closes it. Exit codes: 0 closed,
// 1 discovery could not use the network, 2 a bad option or a store that
// cannot be used.
#include <QApplication>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "configtool/main_window.h"
#include "configtool/port_table.h"
#include "platform/store/store.h"
#include "platform/ui/qt/qt_host.h"
#include "platform/user/host_services.h"
#include "platform/user/registry.h"

namespace {

constexpr int kExitUsage = 2;

struct Options {
  std::string store;
  std::string interface_text;
  std::optional<uint32_t> interface_ip;
};

// An interface is given by its IPv4 address in the four-part dotted form.
std::string check_interface(const std::string& text) {
  const uint32_t number = velto::configtool::address_number(text);
  const bool dotted = std::count(text.begin(), text.end(), '.') == 3;
  if (!dotted || number == 0xFFFFFFFF || number == 0) return "not an IPv4 address of this machine";
  return {};
}

int parse(int argc, char** argv, Options& o, CLI::Option*& store_option) {
  CLI::App cli{
      "Finds the device servers on the network and maps the virtual serial ports to "
      "them in the configuration store.",
      "velto-ap"};
  store_option = cli.add_option("--store", o.store,
                                "Store file; default $VELTO_STORE, else "
                                "$XDG_DATA_HOME/velto/store.db or ~/.local/share/velto/store.db")
                     ->type_name("PATH");
  cli.add_option("--interface", o.interface_text,
                 "Send the search's query from the interface with this IPv4 address (for "
                 "machines on several networks); without it the system's routing chooses")
      ->type_name("ADDR")
      ->check(check_interface);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : kExitUsage;
  }
  if (!o.interface_text.empty())
    o.interface_ip = velto::configtool::address_number(o.interface_text);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::Option* store_option = nullptr;
  if (const int done = parse(argc, argv, options, store_option); done >= 0) return done;
  velto::ui::set_program_name("velto-ap");

  std::optional<velto::store::Store> store;
  try {
    store = velto::store::Store::open(velto::store::resolve_store_path(
        store_option->count() > 0 ? std::optional(options.store) : std::nullopt));
  } catch (const velto::store::StoreError& e) {
    std::cerr << "velto-ap: " << e.what() << "\n";
    return kExitUsage;
  }
  velto::platform::user::Registry registry(*store);
  velto::platform::user::HostServices services(registry);

  QApplication application(argc, argv);
  velto::ui::qt::QtHost view;
  velto::configtool::MainWindow window(services, view, options.interface_ip);
  view.run_modal(window);
  return 0;
}
