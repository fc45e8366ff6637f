// The desktop tools' four dialogs as users see them, drawn by the Qt view on
// the offscreen platform: the configuration tool's window, its info dialog
// and about box, and the port range tool. Each is drawn into a PNG (for the
// eye: VELTO_SCREENSHOT_DIR, or the build's screenshots folder), and checked
// by its controls' geometry: every control inside the window, no two
// controls on top of each other (frames aside), every caption wholly
// visible, and every field tall enough for its text.
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "configtool/info_dialog.h"
#include "configtool/main_window.h"
#include "configtool/tool_testing.h"
#include "platform/ui/qt/qt_host.h"
#include "rangetool/range_dialog.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";  // the font cache the Qt view keeps to the end
}

namespace velto {
namespace {

using ui::ControlKind;
using ui::qt::PlacedControl;
using ui::qt::QtHost;

QApplication& app() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "desktop_dialogs_test";
  static char* argv[] = {name, nullptr};
  static auto* application = new QApplication(argc, argv);
  return *application;
}

std::filesystem::path screenshot_dir() {
  const char* dir = std::getenv("VELTO_SCREENSHOT_DIR");
  std::filesystem::path path = dir && *dir ? dir : VELTO_DEFAULT_SCREENSHOT_DIR;
  std::filesystem::create_directories(path);
  return path;
}

// The text a label, button or frame shows now, as the logic set it.
std::optional<QString> shown_text(const PlacedControl& c) {
  if (auto* label = qobject_cast<QLabel*>(c.widget)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(c.widget)) return button->text().remove('&');
  if (auto* frame = qobject_cast<QGroupBox*>(c.widget)) return frame->title();
  return std::nullopt;
}

// Whether a control's text fits its widget on one line, with a little room:
// a label that wraps would hide its second line.
void expect_caption_fits(const PlacedControl& c) {
  const std::optional<QString> text = shown_text(c);
  if (!text) return;
  const QFontMetrics metrics(c.widget->font());
  int room = c.geometry.width() - 2;
  if (c.tmpl.kind == ControlKind::kButton) room -= 6;  // the button's frame
  if (c.tmpl.kind == ControlKind::kGroup) room -= 16;  // the frame's corners around its title
  for (const QString& line : text->split('\n')) {
    EXPECT_LE(metrics.horizontalAdvance(line), room)
        << "\"" << line.toStdString() << "\" (ID " << c.tmpl.id << ") is cut off";
  }
}

bool is_frame(const PlacedControl& c) {
  return c.tmpl.kind == ControlKind::kGroup;
}

// Checks the drawn dialog and writes its picture.
void check_and_grab(QtHost& view, ui::Dialog& dialog, const std::string& file) {
  const QWidget* window = view.window(dialog);
  ASSERT_NE(window, nullptr);
  const QRect client(QPoint(0, 0), window->size());
  const std::vector<PlacedControl> placed = view.placed_controls(dialog);
  ASSERT_EQ(placed.size(), dialog.dialog_template().controls.size());
  for (const PlacedControl& c : placed) {
    SCOPED_TRACE(file + ": control " + std::to_string(c.tmpl.id) + " \"" + c.tmpl.caption + "\"");
    ASSERT_NE(c.widget, nullptr);
    EXPECT_TRUE(c.widget->isVisible());
    EXPECT_TRUE(client.contains(c.geometry)) << "outside the window";
    expect_caption_fits(c);
    if (c.tmpl.kind == ControlKind::kEdit && !(c.tmpl.style & ui::kMultiline)) {
      EXPECT_GE(c.geometry.height(), QFontMetrics(c.widget->font()).height()) << "too low";
    }
  }
  for (size_t a = 0; a < placed.size(); ++a) {
    for (size_t b = a + 1; b < placed.size(); ++b) {
      if (is_frame(placed[a]) || is_frame(placed[b])) continue;
      EXPECT_FALSE(placed[a].geometry.intersects(placed[b].geometry))
          << file << ": \"" << placed[a].tmpl.caption << "\" (ID " << placed[a].tmpl.id
          << ") overlaps \"" << placed[b].tmpl.caption << "\" (ID " << placed[b].tmpl.id << ")";
    }
  }
  const std::filesystem::path path = screenshot_dir() / file;
  EXPECT_TRUE(view.grab(dialog).save(QString::fromStdString(path.string())));
}

// Runs the dialog in the view until it is drawn, checks it, and closes it.
void draw(ui::Dialog& dialog, QtHost& view, const std::string& file) {
  app();
  view.post(dialog, [&] {
    check_and_grab(view, dialog, file);
    dialog.end_dialog(ui::IDCANCEL);
  });
  view.run_modal(dialog);
  EXPECT_TRUE(dialog.ended());
}

class DesktopDialogsQt : public ::testing::Test {
 protected:
  DesktopDialogsQt() {
    const std::string port_key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOPORT";
    services_.store().set_value(port_key, "MaxPort", layout::ValueType::REG_DWORD,
                                store::Store::dword_data(16));
    services_.store().set_value(port_key, "StartNum1", layout::ValueType::REG_DWORD,
                                store::Store::dword_data(12));
    services_.store().set_value(port_key, "PortIp1", layout::ValueType::REG_SZ,
                                store::Store::sz_data("255.255.255.255"));
    services_.store().create_key("HKLM\\SYSTEM\\CurrentControlSet\\Services\\VELTOIOP\\Parameters");
  }
  QApplication& application_ = app();  // before any part of the view
  configtool::FakeServices services_;
  QtHost view_;
};

TEST_F(DesktopDialogsQt, TheConfigurationToolsWindow) {
  configtool::MainWindow window(services_, view_);
  draw(window, view_, "velto-ap.png");
}

TEST_F(DesktopDialogsQt, TheInfoDialog) {
  configtool::ServerRecord record;
  std::strcpy(record.address, "192.168.100.200");
  record.answer[0] = 2;
  std::memcpy(record.answer + configtool::kServerNameOffset, "exactly-twenty-chars", 20);
  for (size_t port = 0; port < configtool::kPortFlags; ++port)
    record.answer[configtool::kPortFlagsOffset + port] = 1;
  configtool::InfoDialog info(record, services_, view_);
  draw(info, view_, "velto-ap-info.png");
  EXPECT_EQ(info.window_text(configtool::InfoDialog::kComListId).size(), 16u * 5 + 7);
}

TEST_F(DesktopDialogsQt, TheAboutBox) {
  configtool::AboutBox about(view_);
  draw(about, view_, "velto-ap-about.png");
}

TEST_F(DesktopDialogsQt, ThePortRangeTool) {
  rangetool::RangeDialog range(services_.registry(), view_);
  ASSERT_EQ(range.start_up(), 0);
  draw(range, view_, "morverui.png");
}

}  // namespace
}  // namespace velto
