// The Qt 6 Widgets view of the dialog layer: QtHost draws a Dialog's state as
// a fixed-size QDialog whose widgets sit where the template places them (in
// dialog units, converted from the dialog font), turns the user's clicks and
// keys into the same Dialog calls a test makes, and redraws the widgets from
// the state after each of them. It also shows message boxes, runs nested
// modal dialogs, carries posted work to the GUI thread, and can grab a dialog
// into a PNG without a display (QT_QPA_PLATFORM=offscreen).
//
// Only the desktop programs and this view's own test include this header;
// the dialog classes know nothing of Qt.
//
// Threading: everything but post() runs on the GUI thread, after the
// QApplication exists.
#pragma once

#include <QRect>
#include <QSize>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"

class QFont;
class QImage;
class QObject;
class QWidget;

namespace velto::ui::qt {

// The dialog font's base units: a horizontal dialog unit is a quarter of
// avg_char_width_px, a vertical one an eighth of char_height_px.
struct DialogBaseUnits {
  int avg_char_width_px = 0;
  int char_height_px = 0;
};

// The base units of font: the average width of the 52 Latin letters, rounded
// to the nearest pixel, and the font's line height.
DialogBaseUnits dialog_base_units(const QFont& font);
// The base units of the font dialogs are drawn in (the application font).
DialogBaseUnits dialog_base_units();

// Dialog units to pixels. Each edge is converted on its own and rounded, so
// controls that meet in dialog units meet in pixels too.
QRect dlu_to_px(const RectDlu& rect, DialogBaseUnits units);
QSize dlu_to_px(int width_dlu, int height_dlu, DialogBaseUnits units);

// Where a control's widget goes: its template rect in pixels, except that a
// drop-down list's template height also holds the room of its open list (as
// dialog templates give it), so its closed box is no taller than
// closed_box_height_px.
QRect control_rect_px(const ControlTemplate& control, DialogBaseUnits units,
                      int closed_box_height_px);

struct QtHostOptions {
  // When set, the host takes one screenshot and then ends every dialog with
  // IDCANCEL: once the first dialog whose caption is screenshot_caption
  // (empty: the first dialog at all) is open and drawn, it is grabbed into
  // this PNG file. Message boxes are not shown meanwhile but written to
  // stderr, so that nothing waits for a user.
  std::string screenshot_path;
  std::string screenshot_caption;
  // After this long without the screenshot, the innermost dialog is ended
  // and the screenshot counts as failed.
  int screenshot_timeout_ms = 10000;
};

// One control's widget as drawn, for tests and screenshot checks.
struct PlacedControl {
  ControlTemplate tmpl;
  QRect geometry;  // in the dialog's client area
  QWidget* widget = nullptr;
};

class QtHost final : public DialogHost {
 public:
  explicit QtHost(QtHostOptions options = {});
  ~QtHost() override;
  QtHost(const QtHost&) = delete;
  QtHost& operator=(const QtHost&) = delete;

  int message_box(Dialog& owner, const MessageBoxRecord& box) override;
  int run_modal(Dialog& dialog) override;
  void post(Dialog& dialog, std::function<void()> task) override;
  void control_changed(Dialog& dialog, int id) override;

  // --- while a dialog runs (tests, screenshots) ---------------------------
  // The dialog's window, or nullptr when it is not open in this host.
  QWidget* window(const Dialog& dialog) const;
  // The widget of control id, or nullptr.
  QWidget* widget(const Dialog& dialog, int id) const;
  // Every control's widget in template order, static ones included.
  std::vector<PlacedControl> placed_controls(const Dialog& dialog) const;
  // The dialog's client area as drawn.
  QImage grab(const Dialog& dialog) const;

  // Screenshot mode: true once the PNG was written.
  bool screenshot_written() const { return screenshot_written_; }

  struct Window;

 private:
  friend struct Window;
  Window* find(const Dialog& dialog) const;
  void after_input(Window& window);
  void take_screenshot(Window& window);
  void screenshot_timed_out();

  QtHostOptions options_;
  std::unique_ptr<QObject> gui_;  // lives in the GUI thread: posted tasks run in its context
  std::vector<Window*> open_;     // innermost last
  bool screenshot_done_ = false;
  bool screenshot_written_ = false;
  bool screenshot_timer_started_ = false;
};

}  // namespace velto::ui::qt
