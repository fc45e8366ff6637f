// morverui: the port range tool. Opens the configuration store, runs the
// range dialog's start-up and, when both keys are there, shows the dialog
// through the Qt view until the user closes it; closing stores the start
// port. Exit codes: 0 done, 1 a key the tool needs is missing (after its
// message), 2 a bad option or a store that cannot be used.
#include <CLI/CLI.hpp>
#include <QApplication>
#include <QGuiApplication>
#include <iostream>
#include <optional>
#include <string>

#include "platform/store/store.h"
#include "platform/ui/dialog.h"
#include "platform/ui/qt/qt_host.h"
#include "platform/user/registry.h"
#include "rangetool/range_dialog.h"

namespace {

using velto::ui::Dialog;
using velto::ui::DialogHost;
using velto::ui::MessageBoxRecord;

constexpr int kExitBadStore = 2;

// The Qt view, except that a run without a screen (the offscreen platform)
// has nobody to answer a message box: there the box's text goes to stderr and
// counts as answered, so that a missing key still ends the tool with its exit
// code instead of waiting for ever.
class ProgramHost final : public DialogHost {
 public:
  explicit ProgramHost(DialogHost& view) : view_(view) {}
  int message_box(Dialog& owner, const MessageBoxRecord& box) override {
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
      return view_.message_box(owner, box);
    }
    std::cerr << "morverui: " << box.text << "\n";
    return velto::ui::IDOK;
  }
  int run_modal(Dialog& dialog) override { return view_.run_modal(dialog); }
  void post(Dialog& dialog, std::function<void()> task) override {
    view_.post(dialog, std::move(task));
  }
  void control_changed(Dialog& dialog, int id) override { view_.control_changed(dialog, id); }

 private:
  DialogHost& view_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{
      "Sets the start port of the virtual serial ports (\"StartNum\" of the VELTOIOP parameters "
      "key) beside the number of ports, refusing a range that reaches 256."};
  std::string store_path;
  CLI::Option* store_option =
      cli.add_option("--store", store_path,
                     "Store file; default $VELTO_STORE, else "
                     "$XDG_DATA_HOME/velto/store.db or ~/.local/share/velto/store.db")
          ->type_name("PATH");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e) == 0 ? 0 : kExitBadStore;
  }
  velto::ui::set_program_name("morverui");

  std::optional<velto::store::Store> store;
  try {
    store = velto::store::Store::open(velto::store::resolve_store_path(
        store_option->count() > 0 ? std::optional(store_path) : std::nullopt));
  } catch (const velto::store::StoreError& e) {
    std::cerr << "morverui: " << e.what() << "\n";
    return kExitBadStore;
  }
  velto::platform::user::Registry registry(*store);

  // Before any widget, the message boxes of start-up included.
  QApplication application(argc, argv);
  velto::ui::qt::QtHost view;
  ProgramHost host(view);
  velto::rangetool::RangeDialog dialog(registry, host);
  if (const int code = dialog.start_up(); code != 0) return code;
  host.run_modal(dialog);
  return 0;
}
