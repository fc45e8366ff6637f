// The Qt view on the offscreen platform, with a sample dialog that holds a
// control of every kind: widgets sit at the pixels of their dialog units,
// the user's clicks, keys and typing reach the dialog's logic, the logic's
// changes show in the widgets, message boxes, the system menu, nested
// dialogs, work posted from another thread, and screenshots. Every run has a
// watchdog, so a fault shows as a failure, not a hang.
#include "platform/ui/qt/qt_host.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <functional>
#include <thread>

// Fontconfig keeps what it read until the process ends and leaks a little
// of it at exit: not the view's memory.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this hook up by its plain C name, so the extern "C" linkage must stay.
  // A reported leak is dropped when its allocation stack touches a module matching the pattern.
  return "leak:libfontconfig.so\n";
}

namespace velto::ui::qt {
namespace {

// These ids tie the template entries to the handlers and to the widget lookups in the tests. The
// unscoped enum converts to int without casts. Names without a value count on from the one above,
// so kNested is 103. kAbout is a system menu command, not a control.
enum : int {
  kGreet = 100,
  kWarn,
  kPrefix,
  kNested,
  kName = 200,
  kField = 300,
  kNumberField,
  kCount = 400,
  kServers = 500,
  kAbout = 16,
};

// Every test calls this before it creates a host, because the host needs an existing QApplication.
// The platform is chosen while that object is constructed, so the environment variable has to be
// set first.
QApplication& app() {
  // The tests draw without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // QApplication keeps a reference to argc and uses the argv strings for as long as it lives, so
  // all three are static rather than locals of the first call.
  static int argc = 1;
  static char name[] = "qt_host_test";
  static char* argv[] = {name, nullptr};
  // Built on the first call and shared by all tests, since a process may hold only one. It is
  // never deleted, so no Qt teardown runs among the static destructors at exit.
  static auto* application = new QApplication(argc, argv);
  return *application;
}

// The order of the controls matters: the layout test addresses them by position, for example 4 for
// the frame and 12 for OK. A control added in the middle shifts those numbers. The two entries
// with kStaticId can't be told apart by id, nor can any other static one.
DialogTemplate sample_template() {
  return {"SAMPLE",
          220,
          150,
          true,
          {{kStaticId, ControlKind::kLabel, "Name  :", {10, 16, 40, 8}, kRightAlign},
           {kName, ControlKind::kLabel, "none", {54, 16, 60, 8}},
           {kField, ControlKind::kEdit, "", {10, 30, 60, 12}},
           {kNumberField, ControlKind::kEdit, "", {10, 46, 40, 12}, kNumber},
           // A frame after the controls it holds, as templates may have it.
           {kStaticId, ControlKind::kGroup, "Setting", {4, 4, 212, 60}},
           {kCount, ControlKind::kDropDownList, "", {80, 30, 40, 80}},
           {kStaticId, ControlKind::kEdit, "one\ntwo", {130, 16, 80, 40}, kMultiline | kReadOnly},
           {kServers, ControlKind::kReportList, "", {10, 70, 200, 50}, kSingleSelection},
           {kGreet, ControlKind::kButton, "&Greet", {10, 128, 36, 14}},
           {kWarn, ControlKind::kButton, "&Warn", {50, 128, 36, 14}},
           {kPrefix, ControlKind::kButton, "Prefix", {90, 128, 36, 14}},
           {kNested, ControlKind::kButton, "Nested", {130, 128, 36, 14}},
           {IDOK, ControlKind::kButton, "&OK", {174, 128, 36, 14}, kDefaultButton}}};
}

DialogTemplate inner_template() {
  return {"INNER", 100, 40, false, {{IDCANCEL, ControlKind::kButton, "&Close", {30, 20, 40, 14}}}};
}

class Inner final : public Dialog {
 public:
  // The only button is IDCANCEL, and the size of 100 by 40 units is what the screenshot test
  // compares the PNG with.
  explicit Inner(DialogHost& host) : Dialog(inner_template(), host) {}
  int destroyed = 0;
  bool box_at_init = false;

 protected:
  void on_init_dialog() override {
    // This asks for a box while the dialog is still being set up, which in screenshot mode must
    // not block the run.
    if (box_at_init) message_box("Starting", Icon::kInformation);
  }
  void on_destroy() override { ++destroyed; }
};

class Sample final : public Dialog {
 public:
  // Handlers are registered here, before the dialog runs. They capture this and leave their
  // results in the public fields, which the tests read once the triggering input has returned.
  explicit Sample(DialogHost& host) : Dialog(sample_template(), host) {
    on_command(kGreet, [this] {
      ++greets;
      set_window_text(kName, "Hello");
    });
    // The assignment happens only after the box is closed, because message_box returns the user's
    // answer.
    on_command(kWarn, [this] { box_result = message_box("Careful", Icon::kWarning); });
    on_command(kPrefix, [this] { select_item_by_prefix(kCount, "3"); });
    on_command(kNested, [this] {
      // Inside the constructor a plain host would name the parameter, which this lambda does not
      // capture, so the accessor is called through this.
      Inner inner(this->host());
      // The flag must be set before run_modal, since on_init_dialog reads it during that call. The
      // destroy count is copied out afterwards, before inner goes out of scope.
      inner.box_at_init = inner_box_at_init;
      nested_result = this->host().run_modal(inner);
      inner_destroyed = inner.destroyed;
    });
    on_double_click(kServers, [this] {
      // The handler gets no row, so it searches for the selected one. The list allows a single
      // selection, so at most one row matches; with none selected the field keeps its old value.
      for (int row = 0; row < row_count(kServers); ++row) {
        if (row_is_selected(kServers, row)) double_clicked_row = row;
      }
    });
    on_system_command(kAbout, [this] { ++about; });
  }
  // While this is true, on_cancel does nothing and the dialog stays open.
  bool refuse_cancel = false;
  bool inner_box_at_init = false;
  int greets = 0;
  int box_result = 0;
  int nested_result = 0;
  int inner_destroyed = 0;
  int double_clicked_row = -1;
  int about = 0;
  int destroyed = 0;
  int32_t number = 7;

 protected:
  void on_init_dialog() override {
    // The typing test depends on this limit: "aXbc" has room for just one more character.
    limit_text(kField, 5);
    for (const char* entry : {"1", "2", "32", "64"}) add_item(kCount, entry);
    insert_column(kServers, 0, "IP", 90);
    insert_column(kServers, 1, "Name", 100);
    for (const char* ip : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
      // Passing the current row count as the position appends the row. The returned index then
      // addresses its second cell, for which column 1 must already exist.
      const int row = insert_row(kServers, row_count(kServers), ip);
      set_cell(kServers, row, 1, "box");
    }
    // An entry with id 0 and no text shows as a separator, which the system menu test expects as
    // the first action.
    append_system_menu(0, "");
    append_system_menu(kAbout, "&About...");
    // Copies the members into the controls through exchange, so kNumberField starts out showing
    // "7".
    update_data(false);
  }
  // One line serves both directions: filling the field from number at start, and reading it back
  // with the integer check when OK is pressed.
  void exchange(DataExchange& dx) override { dx.integer(kNumberField, number); }
  void on_cancel() override {
    if (!refuse_cancel) Dialog::on_cancel();
  }
  void on_destroy() override { ++destroyed; }
};

// Runs dialog on host with drive called once it shows; a watchdog ends a run
// that does not end by itself within five seconds.
int run(QtHost& host, Dialog& dialog, const std::function<void()>& drive) {
  app();
  // The zero timer can't fire until run_modal spins the event loop, so drive runs inside the
  // dialog's loop with the window already open. Since run blocks until the dialog ends, drive may
  // capture the test's locals by reference. It must arrange the ending itself, usually by posting
  // end_dialog last.
  QTimer::singleShot(0, &app(), drive);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  // The timer is a local, so it is destroyed when run returns and can't fire later on a dialog
  // that is gone.
  QObject::connect(&watchdog, &QTimer::timeout, [&host, &dialog] {
    ADD_FAILURE() << "the dialog did not end";
    // An open message box runs a loop of its own inside the dialog's loop, so it has to be closed
    // first or run_modal could not return.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget)) box->done(0);
    }
    host.post(dialog, [&dialog] { dialog.end_dialog(-1); });
  });
  watchdog.start(5000);
  return host.run_modal(dialog);
}

// Calls check on the first message box shown from now on, then closes it
// with its OK button.
void on_next_box(std::function<void(QMessageBox&)> check) {
  // Call this before the input that opens the box: that input blocks in the box's own loop, and
  // the timer fires there. It looks once only, so a box that opens later counts as missing.
  // Whatever check captures by reference must live until then.
  QTimer::singleShot(0, &app(), [check = std::move(check)] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (box == nullptr || !box->isVisible()) continue;
      // The check runs while the box is still open. The click on OK then ends the box's loop and
      // lets the blocked caller go on.
      check(*box);
      box->button(QMessageBox::Ok)->click();
      return;
    }
    ADD_FAILURE() << "no message box is shown";
  });
}

template <class W>
W* widget_of(QtHost& host, const Dialog& dialog, int id) {
  // A missing id and a widget of another class both give null and a recorded failure. ASSERT_NE is
  // no option here, because it needs a function that returns void.
  auto* widget = qobject_cast<W*>(host.widget(dialog, id));
  EXPECT_NE(widget, nullptr) << "control " << id;
  return widget;
}

TEST(QtDialogUnits, EachEdgeIsRoundedOnItsOwnSoNeighboursMeet) {
  // With these units x is multiplied by 7/4 and y by 15/8. In the third case the left edge 3.5
  // becomes 4 and the right edge is 7, so two units are 3 pixels wide here but 4 in the case
  // before.
  const DialogBaseUnits units{.avg_char_width_px = 7, .char_height_px = 15};
  const struct {
    RectDlu rect;
    QRect px;
  } cases[] = {
      // 7 * 7 / 4 = 12.25 and 57 * 7 / 4 = 99.75: the width is 88, not the
      // 87.5 of the width alone; 14 * 15 / 8 = 26.25, 28 * 15 / 8 = 52.5.
      {{7, 14, 50, 14}, QRect(12, 26, 88, 27)},
      {{0, 0, 2, 4}, QRect(0, 0, 4, 8)},  // 3.5 and 7.5 round up
      {{2, 4, 2, 4}, QRect(4, 8, 3, 7)},  // the neighbour begins where it ends
      {{0, 0, 0, 0}, QRect(0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dlu_to_px(c.rect, units), c.px) << c.rect.x << "," << c.rect.y;
  }
  // 427 * 7 / 4 = 747.25 gives 747, and 242 * 15 / 8 = 453.75 gives 454.
  EXPECT_EQ(dlu_to_px(427, 242, units), QSize(747, 454));
}

TEST(QtHostLayout, EveryControlSitsAtItsTemplatePlaceInsideTheDialog) {
  app();
  QtHost host;
  Sample dialog(host);
  run(host, dialog, [&] {
    QWidget* window = host.window(dialog);
    // A failed ASSERT leaves only this lambda, before the ending is posted, so the watchdog then
    // ends the run.
    ASSERT_NE(window, nullptr);
    // Taking the units from the window's own font keeps the expected pixels right whatever font
    // the machine provides.
    const DialogBaseUnits units = dialog_base_units(window->font());
    const QSize size = dlu_to_px(220, 150, units);
    EXPECT_EQ(window->size(), size);
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), size);
    EXPECT_EQ(window->maximumSize(), size);
    EXPECT_EQ(window->windowTitle(), "SAMPLE");
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    const std::vector<PlacedControl> placed = host.placed_controls(dialog);
    const DialogTemplate sample = sample_template();
    ASSERT_EQ(placed.size(), sample.controls.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      const ControlTemplate& tmpl = sample.controls[i];
      const QRect expected = dlu_to_px(tmpl.rect, units);
      const QRect& got = placed[i].geometry;
      SCOPED_TRACE(tmpl.caption + " #" + std::to_string(i));
      EXPECT_EQ(placed[i].tmpl.rect, tmpl.rect);
      // Controls inside the frame are children of the window too, not of the group box, so all
      // geometries share the client area's coordinates.
      EXPECT_EQ(placed[i].widget->parentWidget(), window);
      EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(got));
      EXPECT_EQ(got.topLeft(), expected.topLeft());
      EXPECT_EQ(got.width(), expected.width());
      if (tmpl.kind == ControlKind::kDropDownList) {
        EXPECT_LE(got.height(), expected.height());  // the rest is the open list's room
        EXPECT_GT(got.height(), 0);
      } else {
        EXPECT_EQ(got.height(), expected.height());
      }
    }
    EXPECT_TRUE(qobject_cast<QLabel*>(placed[0].widget)->alignment() & Qt::AlignRight);
    EXPECT_EQ(qobject_cast<QLabel*>(placed[1].widget)->text(), "none");
    EXPECT_NE(qobject_cast<QLineEdit*>(placed[2].widget), nullptr);
    EXPECT_EQ(qobject_cast<QLineEdit*>(placed[3].widget)->text(), "7");
    EXPECT_EQ(qobject_cast<QGroupBox*>(placed[4].widget)->title(), "Setting");
    EXPECT_NE(qobject_cast<QComboBox*>(placed[5].widget), nullptr);
    EXPECT_EQ(qobject_cast<QPlainTextEdit*>(placed[6].widget)->toPlainText(), "one\ntwo");
    EXPECT_NE(qobject_cast<QTreeWidget*>(placed[7].widget), nullptr);
    EXPECT_TRUE(qobject_cast<QPushButton*>(placed[12].widget)->isDefault());
    // The frame lies under the controls it holds, so they get the clicks.
    EXPECT_EQ(window->childAt(dlu_to_px(RectDlu{12, 32, 1, 1}, units).topLeft()), placed[2].widget);
    host.post(dialog, [&] { dialog.end_dialog(IDOK); });
  });
}

TEST(QtHostInput, ClicksTypingAndChoicesReachTheLogicAndItsChangesShow) {
  app();
  QtHost host;
  Sample dialog(host);
  run(host, dialog, [&] {
    // click() runs the handler and the redraw before it returns, so the results can be checked at
    // once.
    widget_of<QPushButton>(host, dialog, kGreet)->click();
    EXPECT_EQ(dialog.greets, 1);
    EXPECT_EQ(widget_of<QLabel>(host, dialog, kName)->text(), "Hello");

    QLineEdit* field = widget_of<QLineEdit>(host, dialog, kField);
    EXPECT_EQ(field->maxLength(), 5);
    QTest::keyClicks(field, "abc");
    field->setCursorPosition(1);
    QTest::keyClicks(field, "X");  // the caret stays where the user put it
    EXPECT_EQ(dialog.window_text(kField), "aXbc");
    // The caret stands after the X. Only the "1" fits within the limit of five, and the other
    // digits are refused.
    QTest::keyClicks(field, "12345");
    EXPECT_EQ(dialog.window_text(kField), "aX1bc");
    EXPECT_EQ(field->text(), "aX1bc");

    QComboBox* combo = widget_of<QComboBox>(host, dialog, kCount);
    EXPECT_EQ(combo->currentIndex(), -1);
    // Prefix "3" matches "32" at index 2, so the Down key below moves to index 3, "64".
    widget_of<QPushButton>(host, dialog, kPrefix)->click();
    EXPECT_EQ(combo->currentText(), "32");
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(dialog.selected_item(kCount), 3);
    EXPECT_EQ(dialog.window_text(kCount), "64");

    QTreeWidget* list = widget_of<QTreeWidget>(host, dialog, kServers);
    ASSERT_EQ(list->topLevelItemCount(), 3);
    EXPECT_EQ(list->headerItem()->text(1), "Name");
    EXPECT_EQ(list->columnWidth(0), 90);
    EXPECT_EQ(list->columnWidth(1), 100);
    EXPECT_EQ(list->topLevelItem(2)->text(0), "192.0.2.3");
    // visualItemRect gives viewport coordinates, so the mouse events go to the viewport and not to
    // the tree widget.
    const QPoint second = list->visualItemRect(list->topLevelItem(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second);
    EXPECT_TRUE(dialog.row_is_selected(kServers, 1));
    const QPoint third = list->visualItemRect(list->topLevelItem(2)).center();
    // A double click is a press and release, then a second press that the
    // platform reports as the double click.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, third);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, third);
    EXPECT_EQ(dialog.double_clicked_row, 2);
    // Selecting the third row must have cleared the second, as the list holds a single selection.
    EXPECT_FALSE(dialog.row_is_selected(kServers, 1));
    host.post(dialog, [&] { dialog.end_dialog(IDOK); });
  });
}

TEST(QtHostInput, MessageBoxShowsCaptionTextAndIconOverTheDialog) {
  app();
  // The handler passes no caption, so the box takes the program name as its title.
  set_program_name("qt_host_test");
  QtHost host;
  Sample dialog(host);
  run(host, dialog, [&] {
    bool seen = false;
    on_next_box([&](QMessageBox& box) {
      seen = true;
      EXPECT_EQ(box.windowTitle(), "qt_host_test");
      EXPECT_EQ(box.text(), "Careful");
      EXPECT_EQ(box.icon(), QMessageBox::Warning);
      EXPECT_EQ(box.parentWidget(), host.window(dialog));
      EXPECT_TRUE(box.isModal());
    });
    // This returns only once the box is closed. The flag seen proves that the checks above really
    // ran.
    widget_of<QPushButton>(host, dialog, kWarn)->click();
    EXPECT_TRUE(seen);
    EXPECT_EQ(dialog.box_result, IDOK);
    host.post(dialog, [&] { dialog.end_dialog(IDOK); });
  });
}

TEST(QtHostInput, SystemMenuItemsAreOfferedOnTheDialogsBackground) {
  app();
  QtHost host;
  Sample dialog(host);
  run(host, dialog, [&] {
    QWidget* window = host.window(dialog);
    // Set up before the event is sent, because sendEvent does not return while the menu is open.
    QTimer::singleShot(0, &app(), [] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      ASSERT_EQ(menu->actions().size(), 2);
      EXPECT_TRUE(menu->actions()[0]->isSeparator());
      EXPECT_EQ(menu->actions()[1]->text(), "&About...");
      // Down passes over the separator and highlights About, and Return triggers it.
      QTest::keyClick(menu, Qt::Key_Down);
      QTest::keyClick(menu, Qt::Key_Return);
    });
    // Two pixels in from the bottom right corner no control of the template reaches, so the point
    // is bare background.
    const QPoint background(window->width() - 2, window->height() - 2);
    QContextMenuEvent right_click(QContextMenuEvent::Mouse, background,
                                  window->mapToGlobal(background));
    QApplication::sendEvent(window, &right_click);
    EXPECT_EQ(dialog.about, 1);
    host.post(dialog, [&] { dialog.end_dialog(IDOK); });
  });
}

TEST(QtHostInput, FailedCheckShowsItsMessageThenFocusesAndSelectsTheField) {
  app();
  QtHost host;
  Sample dialog(host);
  run(host, dialog, [&] {
    QWidget* window = host.window(dialog);
    QLineEdit* number = widget_of<QLineEdit>(host, dialog, kNumberField);
    QLineEdit* field = widget_of<QLineEdit>(host, dialog, kField);
    number->setFocus();
    QTest::keyClicks(number, "x");  // "7x"
    // Moving the focus away first makes the later check meaningful: only the failed exchange can
    // bring it back to number.
    field->setFocus();
    bool seen = false;
    on_next_box([&](QMessageBox& box) {
      seen = true;
      EXPECT_EQ(box.text(), "Please enter an integer.");
      EXPECT_EQ(box.icon(), QMessageBox::Warning);
    });
    // Return in a field clicks the default OK button, which reads the fields. "7x" is no integer,
    // so the box opens and the dialog stays.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(dialog.ended());
    EXPECT_EQ(window->focusWidget(), number);
    EXPECT_EQ(number->selectedText(), "7x");
    host.post(dialog, [&] { dialog.end_dialog(IDOK); });
  });
}

// The ways a user ends a dialog, each reaching the logic, which alone closes
// the window; destroy runs once whichever way it ended.
TEST(QtHostEnding, KeysAndTheCloseBoxGoThroughTheLogic) {
  // Each input gets both the window and a field, since keys go to the focused field while closing
  // acts on the window.
  const struct {
    const char* name;
    std::function<void(QWidget& window, QLineEdit& field)> input;
    int result;
  } cases[] = {
      {"Escape", [](QWidget&, QLineEdit& field) { QTest::keyClick(&field, Qt::Key_Escape); },
       IDCANCEL},
      {"close box", [](QWidget& window, QLineEdit&) { window.close(); }, IDCANCEL},
      {"Enter clicks the default button",
       [](QWidget&, QLineEdit& field) { QTest::keyClick(&field, Qt::Key_Return); }, IDOK},
  };
  app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QtHost host;
    Sample dialog(host);
    dialog.refuse_cancel = true;
    const int result = run(host, dialog, [&] {
      QWidget* window = host.window(dialog);
      QLineEdit* field = widget_of<QLineEdit>(host, dialog, kField);
      field->setFocus();
      // First the logic refuses to cancel: the window stays.
      c.input(*window, *field);
      // The refusal affects cancelling only, so Enter has already ended the dialog here. The other
      // cases repeat their input once the logic agrees.
      if (c.result == IDCANCEL) {
        EXPECT_TRUE(window->isVisible());
        EXPECT_FALSE(dialog.ended());
        dialog.refuse_cancel = false;
        c.input(*window, *field);
      }
    });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(dialog.destroyed, 1);
    // Once run_modal has returned, the host no longer knows a window for the dialog.
    EXPECT_EQ(host.window(dialog), nullptr);
  }
}

TEST(QtHostEnding, NestedDialogOpensOverItsOwnerAndReturnsToIt) {
  app();
  QtHost host;
  Sample dialog(host);
  run(host, dialog, [&] {
    QWidget* outer = host.window(dialog);
    // The click below blocks until the inner dialog ends, so this fires inside the inner loop,
    // where the active modal widget is INNER.
    QTimer::singleShot(0, &app(), [&] {
      QWidget* inner = QApplication::activeModalWidget();
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->windowTitle(), "INNER");
      EXPECT_EQ(inner->parentWidget(), outer);
      QTest::keyClick(inner, Qt::Key_Escape);
    });
    widget_of<QPushButton>(host, dialog, kNested)->click();
    EXPECT_EQ(dialog.nested_result, IDCANCEL);
    EXPECT_EQ(dialog.inner_destroyed, 1);
    EXPECT_TRUE(outer->isVisible());
    EXPECT_FALSE(dialog.ended());
    host.post(dialog, [&] { dialog.end_dialog(IDOK); });
  });
}

TEST(QtHostPost, TaskFromAnotherThreadRunsOnTheGuiThreadAndShows) {
  app();
  QtHost host;
  Sample dialog(host);
  std::thread::id ran_on;
  QString shown;
  run(host, dialog, [&] {
    std::thread poster([&] {
      host.post(dialog, [&] {
        ran_on = std::this_thread::get_id();
        dialog.set_window_text(kName, "posted");
      });
    });
    // Joining before the next post fixes the order of the two tasks. Without it the label could be
    // read before it is changed.
    poster.join();
    // Queued after the other thread's task, so it runs after it.
    host.post(dialog, [&] {
      shown = widget_of<QLabel>(host, dialog, kName)->text();
      dialog.end_dialog(IDOK);
    });
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(shown, "posted");
}

TEST(QtHostPost, TaskForADialogThatIsGoneIsDropped) {
  app();
  QtHost host;
  // Held by pointer so that the dialog can be destroyed while the host and the queued task still
  // exist.
  auto dialog = std::make_unique<Sample>(host);
  bool ran = false;
  host.post(*dialog, [&] { ran = true; });
  dialog.reset();
  // Gives the queued task its chance to run; without this the check below would pass whatever the
  // host did.
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

TEST(QtHostScreenshot, GrabsTheNamedNestedDialogThenEndsEveryDialog) {
  app();
  const QTemporaryDir dir;
  const std::string path = QDir(dir.path()).filePath("inner.png").toStdString();
  QtHost host({.screenshot_path = path, .screenshot_caption = "INNER"});
  Sample dialog(host);
  dialog.inner_box_at_init = true;  // a box must not wait for a user here
  // Posted before the dialog opens, so it runs once the loop starts. The click opens INNER, the
  // caption the host waits for, while SAMPLE itself is passed over.
  host.post(dialog, [&] { dialog.click(kNested); });
  // The empty drive ends nothing, so IDCANCEL can come only from the host after its screenshot.
  EXPECT_EQ(run(host, dialog, [] {}), IDCANCEL);
  EXPECT_TRUE(host.screenshot_written());
  EXPECT_EQ(dialog.nested_result, IDCANCEL);
  EXPECT_EQ(dialog.inner_destroyed, 1);
  EXPECT_EQ(dialog.destroyed, 1);
  const QImage shot(QString::fromStdString(path));
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), dlu_to_px(100, 40, dialog_base_units()));
}

TEST(QtHostScreenshot, GivesUpWhenTheDialogNeverOpens) {
  app();
  const QTemporaryDir dir;
  const std::string path = QDir(dir.path()).filePath("none.png").toStdString();
  QtHost host(
      {.screenshot_path = path, .screenshot_caption = "ABSENT", .screenshot_timeout_ms = 50});
  // No dialog is called ABSENT, so the host's own limit of 50 ms ends the run, long before the
  // watchdog's five seconds.
  Sample dialog(host);
  EXPECT_EQ(run(host, dialog, [] {}), IDCANCEL);
  EXPECT_FALSE(host.screenshot_written());
  EXPECT_FALSE(QFile::exists(QString::fromStdString(path)));
  EXPECT_EQ(dialog.destroyed, 1);
}

}  // namespace
}  // namespace velto::ui::qt
