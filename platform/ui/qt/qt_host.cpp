// QtHost: the dialog layer drawn with Qt 6 Widgets. A Dialog's state is the
// truth; each open dialog gets a fixed-size QDialog with one widget per
// control, every user input becomes the Dialog call a test would make, and
// after each such call the widgets are redrawn from the state. Widget signals
// that programmatic changes raise are ignored while the view redraws.
#include "platform/ui/qt/qt_host.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

#include "common/assert.h"

namespace velto::ui::qt {
namespace {

// Decodes UTF-8 by explicit length, since a string_view need not end in a null character.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Rounds a * b / c to the nearest integer, halves away from zero.
int mul_div(int a, int b, int c) {
  // The product is taken in 64 bits so that it cannot overflow an int. Division truncates toward
  // zero, so half the divisor is added on the side of the sign: 10 * 7 / 4 gives (70 + 2) / 4 =
  // 18, and -10 gives -18. This relies on a positive c, and the callers pass 4 or 8.
  const long long product = static_cast<long long>(a) * b;
  const long long half = c / 2;
  return static_cast<int>((product >= 0 ? product + half : product - half) / c);
}

QMessageBox::Icon qt_icon(Icon icon) {
  switch (icon) {
    case Icon::kWarning:
      return QMessageBox::Warning;
    case Icon::kInformation:
      return QMessageBox::Information;
    case Icon::kError:
      return QMessageBox::Critical;
    case Icon::kNone:
      break;
  }
  return QMessageBox::NoIcon;
}

// The form of std::equal with both ends also compares the lengths, so an added or removed column
// counts as a change.
bool same_columns(const std::vector<ListColumn>& a, const std::vector<ListColumn>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const ListColumn& x, const ListColumn& y) {
                      return x.title == y.title && x.width_px == y.width_px;
                    });
}

}  // namespace

DialogBaseUnits dialog_base_units(const QFont& font) {
  const QFontMetrics metrics(font);
  const int letters_px = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The average of 52 letters, rounded: (width / 26 + 1) / 2.
  return {.avg_char_width_px = (letters_px / 26 + 1) / 2, .char_height_px = metrics.height()};
}

DialogBaseUnits dialog_base_units() {
  return dialog_base_units(QApplication::font());
}

// Converts the edges and takes the size from their difference, so that controls which touch in
// dialog units also touch in pixels. With 7 px characters, x 10 and width 5 give edges 18 and 26,
// hence 8 px, where converting the width alone would give 9.
QRect dlu_to_px(const RectDlu& rect, DialogBaseUnits units) {
  const int left = mul_div(rect.x, units.avg_char_width_px, 4);
  const int top = mul_div(rect.y, units.char_height_px, 8);
  const int right = mul_div(rect.x + rect.width, units.avg_char_width_px, 4);
  const int bottom = mul_div(rect.y + rect.height, units.char_height_px, 8);
  return {left, top, right - left, bottom - top};
}

QSize dlu_to_px(int width_dlu, int height_dlu, DialogBaseUnits units) {
  return dlu_to_px(RectDlu{.width = width_dlu, .height = height_dlu}, units).size();
}

QRect control_rect_px(const ControlTemplate& control, DialogBaseUnits units,
                      int closed_box_height_px) {
  QRect rect = dlu_to_px(control.rect, units);
  if (control.kind == ControlKind::kDropDownList) {
    // A drop-down's template height covers its opened list too, while the widget needs just the
    // closed box. The minimum keeps a template height that is smaller still.
    rect.setHeight(std::min(rect.height(), closed_box_height_px));
  }
  return rect;
}

// ---------------------------------------------------------------------------
// One open dialog: its QDialog, its widgets by ID, and what the view last
// took from the state, so that a redraw changes only what the logic changed
// (a redraw must not move the caret of a field the user is typing in).
class DialogWindow;

// Lives on the stack of run_modal for as long as the dialog's event loop runs, and the widgets'
// signal handlers hold references to it. The qdialog owns the widgets through Qt's parent links,
// so by_id and placed hold plain pointers that are valid only while qdialog exists.
struct QtHost::Window {
  struct Seen {
    size_t selection_begin = 0;
    size_t selection_end = 0;
    std::vector<ListColumn> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<bool> row_selected;
    // Forces the first drawing: an empty list would otherwise equal the empty Seen and its header
    // would never be set up.
    bool list_drawn = false;
  };

  QtHost& host;
  Dialog& dialog;
  std::unique_ptr<DialogWindow> qdialog;
  std::map<int, QWidget*> by_id;
  std::vector<PlacedControl> placed;  // template order
  std::map<int, Seen> seen;
  int focus_seen = kStaticId;
  bool syncing = false;  // programmatic widget changes raise no input
  bool closing = false;  // the logic ended: Qt may close the window

  // Runs one user input on the dialog, then lets the host redraw or close.
  template <class Input>
  void dispatch(Input&& input) {
    // Drops signals raised by a redraw and input that arrives after the logic ended the dialog, so
    // a handler never runs on a finished one.
    if (syncing || closing || dialog.ended()) return;
    input();
    // Runs after the input even when it changed nothing, because this is also where a dialog that
    // has just ended gets its window closed.
    host.after_input(*this);
  }
  int id_of(const QWidget* widget) const;
  void show_system_menu(QPoint global_pos);
};

// The QDialog of one Dialog: the close box, Escape and Enter go to the logic,
// which alone decides when the window closes.
class DialogWindow final : public QDialog {
 public:
  DialogWindow(QtHost::Window& window, QWidget* parent) : QDialog(parent), window_(window) {}

  // QDialog calls this for Escape. The base version is left out on purpose, since it would close
  // the window at once; here the logic may refuse, and after_input closes the window when it does
  // not.
  void reject() override {
    window_.dispatch([this] { window_.dialog.press_escape(); });
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // after_input sets closing before it calls done(), so a close that follows from the logic's
    // own decision goes through, while one from the user is ignored here and passed on as input.
    if (window_.closing) {
      event->accept();
      return;
    }
    event->ignore();
    window_.dispatch([this] { window_.dialog.close_box(); });
  }

  void keyPressEvent(QKeyEvent* event) override {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, which is masked out so that it counts as
    // a plain Enter. Enter with Ctrl, Shift or Alt goes to QDialog like the other keys.
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (!enter || modifiers != Qt::NoModifier) {
      QDialog::keyPressEvent(event);
      return;
    }
    // The base handler is not called, as it would click Qt's own default button; the logic decides
    // what Enter means.
    event->accept();
    window_.dispatch([this] { window_.dialog.press_enter(); });
  }

  void contextMenuEvent(QContextMenuEvent* event) override {
    window_.show_system_menu(event->globalPos());
  }

 private:
  QtHost::Window& window_;
};

int QtHost::Window::id_of(const QWidget* widget) const {
  // Climbs through the parents because the focus can sit on a widget inside a control. The climb
  // stops at the dialog, so a widget of a nested dialog, whose window is a child of this one,
  // gives kStaticId.
  for (; widget != nullptr && widget != qdialog.get(); widget = widget->parentWidget()) {
    for (const auto& [id, control] : by_id) {
      if (control == widget) return id;
    }
  }
  return kStaticId;
}

// The window manager's own window menu cannot be extended from Qt, so the
// items the logic appends to the system menu are offered here: on a right
// click on the dialog's background and on Alt+Space.
void QtHost::Window::show_system_menu(QPoint global_pos) {
  if (dialog.system_menu().empty() || closing) return;
  QMenu menu(qdialog.get());
  for (const Dialog::MenuItem& item : dialog.system_menu()) {
    if (item.text.empty()) {
      menu.addSeparator();
      continue;
    }
    menu.addAction(q(item.text))->setData(item.command);
  }
  // exec runs its own event loop, in which posted tasks can still end the dialog. The command is
  // therefore sent through dispatch, which checks the state again.
  QAction* chosen = menu.exec(global_pos);
  if (chosen == nullptr) return;
  const int command = chosen->data().toInt();
  dispatch([this, command] { dialog.system_command(command); });
}

// ---------------------------------------------------------------------------
// Making the widgets.

namespace {

// Returns one of two widget classes for the same control kind; sync_widget tells them apart by a
// cast, so a third class here needs a branch there.
QWidget* make_edit(QtHost::Window& w, const ControlState& control, QWidget* parent) {
  const int id = control.tmpl.id;
  if ((control.tmpl.style & kMultiline) != 0) {
    // A multi-line field shows text the logic composed; nothing types there.
    // It wraps at blanks, so a list of words never needs a sideways scroll.
    auto* edit = new QPlainTextEdit(parent);
    edit->setReadOnly(true);
    edit->setWordWrapMode(QTextOption::WordWrap);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return edit;
  }
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly((control.tmpl.style & kReadOnly) != 0);
  if (id == kStaticId) return edit;
  // textEdited reports the user's edits and not setText, so a redraw does not come back as typing.
  // With the edit as context object, the connection ends with the widget.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [&w, id](const QString& text) {
    w.dispatch([&w, id, &text] {
      w.dialog.type_text(id, text.toStdString());
      // The caret of the field being typed in belongs to the user: the
      // redraw must not move it to where the state puts it.
      const ControlState& state = w.dialog.control(id);
      // Recording the selection as already seen makes the sync_line_edit that follows return
      // before it touches the cursor. Without this, typing in the middle of a text could throw the
      // caret to another place.
      w.seen[id].selection_begin = state.selection_begin;
      w.seen[id].selection_end = state.selection_end;
    });
  });
  return edit;
}

QWidget* make_report_list(QtHost::Window& w, int id, QWidget* parent) {
  auto* list = new QTreeWidget(parent);
  list->setRootIsDecorated(false);
  list->setItemsExpandable(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Keeps the last column at its width_px instead of letting it fill the rest of the list.
  list->header()->setStretchLastSection(false);
  list->header()->setSectionsMovable(false);
  if (id == kStaticId) return list;
  QObject::connect(list, &QTreeWidget::itemSelectionChanged, list, [&w, id, list] {
    const QList<QTreeWidgetItem*> selected = list->selectedItems();
    // An empty selection becomes -1, the value select_row takes for none.
    const int row = selected.isEmpty() ? -1 : list->indexOfTopLevelItem(selected.front());
    w.dispatch([&w, id, row] { w.dialog.select_row(id, row); });
  });
  QObject::connect(list, &QTreeWidget::itemDoubleClicked, list,
                   [&w, id, list](QTreeWidgetItem* item, int) {
                     // The row is worked out before the dispatch because a redraw may rebuild the
                     // list and delete the item.
                     const int row = list->indexOfTopLevelItem(item);
                     w.dispatch([&w, id, row] {
                       // The selection must be set first, since double_click works on the selected
                       // row and is given no row of its own.
                       w.dialog.select_row(id, row);
                       w.dialog.double_click(id);
                     });
                   });
  return list;
}

QWidget* make_widget(QtHost::Window& w, const ControlState& control, QWidget* parent) {
  const int id = control.tmpl.id;
  switch (control.tmpl.kind) {
    case ControlKind::kGroup:
      return new QGroupBox(parent);
    case ControlKind::kLabel: {
      auto* label = new QLabel(parent);
      // Keeps QLabel from guessing the format, which would turn text that looks like markup into
      // rich text.
      label->setTextFormat(Qt::PlainText);
      const bool right = (control.tmpl.style & kRightAlign) != 0;
      label->setAlignment(Qt::AlignTop | (right ? Qt::AlignRight : Qt::AlignLeft));
      label->setWordWrap(!right);
      return label;
    }
    case ControlKind::kButton: {
      auto* button = new QPushButton(parent);
      button->setDefault((control.tmpl.style & kDefaultButton) != 0);
      if (id != kStaticId) {
        QObject::connect(button, &QPushButton::clicked, button,
                         [&w, id] { w.dispatch([&w, id] { w.dialog.click(id); }); });
      }
      return button;
    }
    case ControlKind::kEdit:
      return make_edit(w, control, parent);
    case ControlKind::kDropDownList: {
      auto* combo = new QComboBox(parent);
      combo->setEditable(false);
      if (id != kStaticId) {
        // activated comes from the user's choice, not from setCurrentIndex. The text is copied
        // before the dispatch, as a redraw may refill the box.
        QObject::connect(combo, &QComboBox::activated, combo, [&w, id, combo](int index) {
          const std::string text = combo->itemText(index).toStdString();
          w.dispatch([&w, id, &text] { w.dialog.choose_item(id, text); });
        });
      }
      return combo;
    }
    case ControlKind::kReportList:
      return make_report_list(w, id, parent);
  }
  // The switch has no default, so a new ControlKind needs its own case; without one it ends here.
  VELTO_ASSERT(false, "a control kind without a widget");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Redrawing a widget from its control's state.

void sync_line_edit(QtHost::Window& w, QLineEdit* edit, const ControlState& state) {
  // A limit of 0 means none in the state but would let no character in for QLineEdit, so it
  // becomes 32767, the widget's usual maximum. The limit is set before the text, or a text allowed
  // by a raised limit would be cut to the old one.
  const int limit = state.text_limit == 0 ? 32767 : static_cast<int>(state.text_limit);
  if (edit->maxLength() != limit) edit->setMaxLength(limit);
  const QString text = q(state.text);
  if (edit->text() != text) edit->setText(text);
  QtHost::Window::Seen& seen = w.seen[state.tmpl.id];
  if (seen.selection_begin == state.selection_begin && seen.selection_end == state.selection_end) {
    return;
  }
  seen.selection_begin = state.selection_begin;
  seen.selection_end = state.selection_end;
  // The state's positions are clamped to the length of the shown text. setSelection takes a start
  // and a length, so a selection of [0, 2) becomes (0, 2) and an empty one just places the cursor.
  const int begin = static_cast<int>(std::min<size_t>(state.selection_begin, text.size()));
  const int end = static_cast<int>(std::min<size_t>(state.selection_end, text.size()));
  if (begin == end) {
    edit->setCursorPosition(begin);
  } else {
    edit->setSelection(begin, end - begin);
  }
}

void sync_combo(QComboBox* combo, const ControlState& state) {
  QStringList items;
  for (const std::string& item : state.items) items.append(q(item));
  QStringList shown;
  for (int i = 0; i < combo->count(); ++i) shown.append(combo->itemText(i));
  // Refilling only on a difference avoids resetting the box on every redraw.
  if (shown != items) {
    combo->clear();
    combo->addItems(items);
  }
  // Must follow the refill, because Qt selects the first entry by itself when an empty box is
  // filled. An index of -1 shows no choice.
  if (combo->currentIndex() != state.selected_item) combo->setCurrentIndex(state.selected_item);
}

// Works in three stages, columns, rows and selection, and a change in one forces those after it:
// new columns rebuild the rows, and rebuilt rows lose their selection, which is then set again. An
// unchanged list is left alone and so keeps its scroll position.
void sync_report_list(QtHost::Window::Seen& seen, QTreeWidget* list, const ControlState& state) {
  bool redraw_rows = !seen.list_drawn;
  if (!seen.list_drawn || !same_columns(seen.columns, state.columns)) {
    // At least one column is kept, so that rows have a place for cell 0 before the logic inserts
    // any column.
    list->setColumnCount(std::max<int>(1, static_cast<int>(state.columns.size())));
    QStringList titles;
    for (const ListColumn& column : state.columns) titles.append(q(column.title));
    list->setHeaderLabels(titles);
    list->setHeaderHidden(state.columns.empty());
    for (size_t i = 0; i < state.columns.size(); ++i) {
      list->setColumnWidth(static_cast<int>(i), state.columns[i].width_px);
    }
    seen.columns = state.columns;
    redraw_rows = true;
  }
  if (redraw_rows || seen.rows != state.rows) {
    list->clear();
    for (const std::vector<std::string>& row : state.rows) {
      QStringList cells;
      for (const std::string& cell : row) cells.append(q(cell));
      list->addTopLevelItem(new QTreeWidgetItem(cells));
    }
    seen.rows = state.rows;
    // Clearing the list dropped the selection with the items. With seen emptied, a state of
    // {false, true} differs again and the selected row is restored below.
    seen.row_selected.clear();
  }
  seen.list_drawn = true;
  if (seen.row_selected == state.row_selected && !redraw_rows) return;
  seen.row_selected = state.row_selected;
  for (int row = 0; row < list->topLevelItemCount(); ++row) {
    const bool selected = static_cast<size_t>(row) < state.row_selected.size() &&
                          state.row_selected[static_cast<size_t>(row)];
    list->topLevelItem(row)->setSelected(selected);
  }
}

void sync_widget(QtHost::Window& w, QWidget* widget, const ControlState& state) {
  // Needed besides the syncing flag, since build_window calls this function directly while syncing
  // is still false.
  const QSignalBlocker blocker(widget);
  widget->setEnabled(state.enabled);
  const QString text = q(state.text);
  switch (state.tmpl.kind) {
    case ControlKind::kGroup:
      static_cast<QGroupBox*>(widget)->setTitle(text);
      return;
    case ControlKind::kLabel:
      static_cast<QLabel*>(widget)->setText(text);
      return;
    case ControlKind::kButton:
      static_cast<QPushButton*>(widget)->setText(text);
      return;
    case ControlKind::kEdit:
      if (auto* area = qobject_cast<QPlainTextEdit*>(widget)) {
        // Setting the same text again would send the caret and the scroll position back to the
        // start.
        if (area->toPlainText() != text) area->setPlainText(text);
        return;
      }
      sync_line_edit(w, static_cast<QLineEdit*>(widget), state);
      return;
    case ControlKind::kDropDownList:
      sync_combo(static_cast<QComboBox*>(widget), state);
      return;
    case ControlKind::kReportList:
      sync_report_list(w.seen[state.tmpl.id], static_cast<QTreeWidget*>(widget), state);
      return;
  }
}

void sync_all(QtHost::Window& w) {
  // Covers the whole pass, including setFocus, whose focusChanged signal comes from the
  // application and is not stopped by the blocker on a widget.
  w.syncing = true;
  for (const auto& [id, widget] : w.by_id) sync_widget(w, widget, w.dialog.control(id));
  const int focus = w.dialog.focus();
  // The focus moves only when the logic's focus differs from the last one seen; the user's own
  // moves are recorded by the focusChanged handler, so they are not undone here.
  if (focus != w.focus_seen) {
    w.focus_seen = focus;
    const auto it = w.by_id.find(focus);
    if (it != w.by_id.end()) it->second->setFocus(Qt::OtherFocusReason);
  }
  w.syncing = false;
}

// Builds the QDialog and its widgets from the open dialog's controls.
void build_window(QtHost::Window& w, QWidget* parent) {
  // The dialog must be open by now, because open() makes the controls that all_controls() returns.
  const DialogTemplate& tmpl = w.dialog.dialog_template();
  w.qdialog = std::make_unique<DialogWindow>(w, parent);
  DialogWindow& window = *w.qdialog;
  // CustomizeWindowHint turns off the default window decorations, so the buttons in the title bar
  // are those named here.
  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (tmpl.minimize_box) flags |= Qt::WindowMinimizeButtonHint;
  window.setWindowFlags(flags);
  window.setWindowTitle(q(tmpl.caption));
  window.setSizeGripEnabled(false);
  const DialogBaseUnits units = dialog_base_units(window.font());
  window.setFixedSize(dlu_to_px(tmpl.width_dlu, tmpl.height_dlu, units));
  // A temporary box is measured for the height that control_rect_px uses to cap the drop-downs. It
  // is gone at the end of the statement.
  const int closed_box_px = QComboBox(&window).sizeHint().height();
  std::vector<QWidget*> groups;
  // Template order becomes the order of creation, which Qt uses for tabbing between the widgets.
  for (const ControlState* control : w.dialog.all_controls()) {
    QWidget* widget = make_widget(w, *control, &window);
    widget->setGeometry(control_rect_px(control->tmpl, units, closed_box_px));
    if (control->tmpl.kind == ControlKind::kGroup) groups.push_back(widget);
    if (control->tmpl.id != kStaticId) w.by_id[control->tmpl.id] = widget;
    // This is the one drawing a static control gets: it is not in by_id, so sync_all passes it by.
    sync_widget(w, widget, *control);
    w.placed.push_back({.tmpl = control->tmpl, .geometry = widget->geometry(), .widget = widget});
  }
  // A frame must not take the clicks meant for the controls inside it.
  for (QWidget* group : groups) group->lower();
  auto* menu_key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), &window);
  QObject::connect(menu_key, &QShortcut::activated, &window,
                   [&w] { w.show_system_menu(w.qdialog->mapToGlobal(QPoint(0, 0))); });
  // The signal reports focus changes of the whole application, hence the lookup by id_of. With the
  // window as context, the connection ends before w does.
  QObject::connect(qApp, &QApplication::focusChanged, &window, [&w](QWidget*, QWidget* now) {
    if (w.syncing || w.closing || now == nullptr) return;
    const int id = w.id_of(now);
    if (id == kStaticId) return;
    // Recorded before the logic is told, so the next redraw sees no difference and leaves the
    // focus where the user put it.
    w.focus_seen = id;
    if (w.dialog.focus() == id) return;
    w.syncing = true;  // the logic learns where the focus is; nothing to redraw
    w.dialog.set_focus(id);
    w.syncing = false;
  });
}

}  // namespace

// ---------------------------------------------------------------------------

QtHost::QtHost(QtHostOptions options)
    : options_(std::move(options)), gui_(std::make_unique<QObject>()) {
  VELTO_ASSERT(QCoreApplication::instance() != nullptr, "QtHost needs the QApplication first");
}

QtHost::~QtHost() {
  VELTO_ASSERT(open_.empty(), "a dialog still runs on this host");
}

// Finds a dialog by its address among the running ones. A dialog that is still inside open() is
// not there yet, so callers must cope with null.
QtHost::Window* QtHost::find(const Dialog& dialog) const {
  for (Window* window : open_) {
    if (&window->dialog == &dialog) return window;
  }
  return nullptr;
}

// Every input, posted task and screenshot ends here, and this is the one place that closes a
// window for its dialog. Once the screenshot is done or timed out, it also cancels the dialog, so
// nested dialogs unwind from the innermost outward as each run_modal returns into the input that
// opened it.
void QtHost::after_input(Window& window) {
  if (screenshot_done_ && !window.dialog.ended()) window.dialog.end_dialog(IDCANCEL);
  if (window.dialog.ended()) {
    // Must be set before done(), or closeEvent would refuse a close and treat it as the user's.
    window.closing = true;
    window.qdialog->done(*window.dialog.result());
    return;
  }
  sync_all(window);
}

// Opens the logic first, shows a window only if it did not end during open(), and blocks in exec
// until after_input calls done(). Whichever way it goes, the dialog has a result when it is
// destroyed, so reading the result at the end is valid.
int QtHost::run_modal(Dialog& dialog) {
  const bool screenshots = !options_.screenshot_path.empty();
  // Started once per host, with the first dialog, so the timeout spans the whole run and not a
  // single dialog.
  if (screenshots && !screenshot_timer_started_) {
    screenshot_timer_started_ = true;
    QTimer::singleShot(options_.screenshot_timeout_ms, gui_.get(),
                       [this] { screenshot_timed_out(); });
  }
  dialog.open();
  if (screenshot_done_ && !dialog.ended()) dialog.end_dialog(IDCANCEL);
  if (!dialog.ended()) {
    Window window{.host = *this, .dialog = dialog};
    // The innermost running dialog becomes the parent, which keeps the new window above it.
    build_window(window, open_.empty() ? nullptr : open_.back()->qdialog.get());
    sync_all(window);
    open_.push_back(&window);
    const std::string& wanted = options_.screenshot_caption;
    if (screenshots && !screenshot_done_ &&
        (wanted.empty() || wanted == dialog.dialog_template().caption)) {
      // A timer of zero fires once the event loop of exec runs, when the window has been shown and
      // laid out. It is tied to the window and lapses with it.
      QTimer::singleShot(0, window.qdialog.get(), [this, &window] { take_screenshot(window); });
    }
    window.qdialog->exec();
    // Only the logic ends a dialog; a loop that stopped for another reason
    // (the application quit) counts as a cancel.
    if (!dialog.ended()) dialog.end_dialog(IDCANCEL);
    VELTO_ASSERT(open_.back() == &window, "nested dialogs end innermost first");
    open_.pop_back();
    // Destroys the widgets while the rest of Window is alive. Left to the destructor, by_id and
    // seen would go first, as members are destroyed in reverse order, while signal handlers still
    // refer to them.
    window.qdialog.reset();
  }
  dialog.destroy();
  return *dialog.result();
}

int QtHost::message_box(Dialog& owner, const MessageBoxRecord& box) {
  // A screenshot run has nobody to press OK, so the box goes to stderr and counts as answered.
  if (!options_.screenshot_path.empty()) {
    std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
    return IDOK;
  }
  // The owner has no window while its open() runs, so a box shown from on_init_dialog is placed
  // over the innermost dialog already running.
  QWidget* parent = window(owner);
  if (parent == nullptr || !parent->isVisible())
    parent = open_.empty() ? nullptr : open_.back()->qdialog.get();
  QMessageBox message(qt_icon(box.icon), q(box.caption), q(box.text), QMessageBox::Ok, parent);
  message.setTextFormat(Qt::PlainText);
  message.exec();
  return IDOK;
}

void QtHost::post(Dialog& dialog, std::function<void()> task) {
  // The lifetime is taken now, on the posting thread, while the dialog still exists; the task is
  // checked against it later.
  std::weak_ptr<const void> lifetime = dialog.lifetime();
  Dialog* target = &dialog;
  // The queued call runs on the thread gui_ belongs to, and not inside post() even when that is
  // the calling thread.
  QMetaObject::invokeMethod(
      gui_.get(),
      [this, lifetime, target, task = std::move(task)] {
        if (lifetime.expired()) return;
        task();
        // A task may change controls or end the dialog just as input does, so it gets the same
        // redraw or close. A dialog without a window needs neither.
        if (Window* window = find(*target)) after_input(*window);
      },
      Qt::QueuedConnection);
}

void QtHost::control_changed(Dialog& dialog, int /*id*/) {
  Window* window = find(dialog);
  // Calls made while a redraw or a focus report is under way are ignored, which stops a redraw
  // from starting another. Changes made during open() find no window and appear with the first
  // sync_all.
  if (window == nullptr || window->syncing || window->closing) return;
  sync_all(*window);
}

QWidget* QtHost::window(const Dialog& dialog) const {
  Window* window = find(dialog);
  return window == nullptr ? nullptr : window->qdialog.get();
}

QWidget* QtHost::widget(const Dialog& dialog, int id) const {
  Window* window = find(dialog);
  if (window == nullptr) return nullptr;
  const auto it = window->by_id.find(id);
  return it == window->by_id.end() ? nullptr : it->second;
}

std::vector<PlacedControl> QtHost::placed_controls(const Dialog& dialog) const {
  Window* window = find(dialog);
  if (window == nullptr) return {};
  std::vector<PlacedControl> placed = window->placed;
  // The copy gets the present geometry of the widgets, not the one stored when the window was
  // built.
  for (PlacedControl& control : placed) control.geometry = control.widget->geometry();
  return placed;
}

QImage QtHost::grab(const Dialog& dialog) const {
  Window* window = find(dialog);
  return window == nullptr ? QImage() : window->qdialog->grab().toImage();
}

void QtHost::take_screenshot(Window& window) {
  if (screenshot_done_ || window.closing) return;
  // Set before after_input, which reads it and cancels the dialog. A failed write ends the run in
  // the same way, and screenshot_written_ keeps the difference.
  screenshot_done_ = true;
  screenshot_written_ = window.qdialog->grab().toImage().save(q(options_.screenshot_path), "PNG");
  if (!screenshot_written_) {
    std::fprintf(stderr, "cannot write the screenshot %s\n", options_.screenshot_path.c_str());
  }
  after_input(window);
}

void QtHost::screenshot_timed_out() {
  if (screenshot_done_) return;
  std::fprintf(stderr, "no dialog \"%s\" opened for the screenshot within %d ms\n",
               options_.screenshot_caption.c_str(), options_.screenshot_timeout_ms);
  // Shares the flag with a finished screenshot, so dialogs opened later are cancelled right after
  // open(). If one is running now, the innermost is ended here and the outer ones follow as their
  // inputs return.
  screenshot_done_ = true;
  if (!open_.empty()) after_input(*open_.back());
}

}  // namespace velto::ui::qt
