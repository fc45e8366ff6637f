// The dialog layer the desktop tools are written on: a dialog is a template
// (controls with ID, kind, caption and place in dialog units), a command table
// (control ID to handler) and an exchange routine between its controls and its
// fields, with the integer check and the length limit. The dialog's controls
// live here as plain state, which is the truth: tests drive every control by
// ID and read every message box headless, and the Qt view (platform/ui/qt)
// only draws that state and turns the user's clicks and keys into the same
// calls a test makes.
//
// Threading: a dialog and its controls belong to the thread that runs it (the
// window's thread). Another thread reaches it only through DialogHost::post.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::ui {

// Command and result codes with their usual values.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
// The ID of controls that no code reaches (plain labels and frames).
inline constexpr int kStaticId = -1;

enum class ControlKind : uint8_t {
  kGroup,         // a frame with a caption around other controls
  kLabel,         // static text
  kButton,        // push button; its click is the command with its ID
  kEdit,          // text field, single line unless kMultiline
  kDropDownList,  // combo box whose text cannot be typed, only chosen
  kReportList,    // list in report view: columns, rows of cells, a selection
};

// Style bits of a control.
enum ControlStyle : uint32_t {
  kDefaultButton = 1u << 0,    // Enter in the dialog clicks it
  kDisabled = 1u << 1,         // greyed, takes no input
  kMultiline = 1u << 2,        // edit: several lines
  kRightAlign = 1u << 3,       // label: text to the right edge
  kReadOnly = 1u << 4,         // edit: shows text, cannot be edited
  kSingleSelection = 1u << 5,  // report list: at most one row selected
  kNumber = 1u << 6,           // edit: an integer field (a hint for the view)
};

// A place in dialog units: horizontal units are a quarter of the dialog
// font's average character width, vertical ones an eighth of its height.
struct RectDlu {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const RectDlu&) const = default;
};

struct ControlTemplate {
  int id = kStaticId;
  ControlKind kind = ControlKind::kLabel;
  std::string caption;  // a button's or label's text, an edit's first text
  RectDlu rect;
  uint32_t style = 0;
};

struct DialogTemplate {
  std::string caption;
  int width_dlu = 0;
  int height_dlu = 0;
  bool minimize_box = false;
  std::vector<ControlTemplate> controls;
};

enum class Icon : uint8_t { kNone, kWarning, kInformation, kError };

// One message box as the user saw it. Every box of the tools is an OK box.
struct MessageBoxRecord {
  std::string text;
  std::string caption;
  Icon icon = Icon::kNone;
  bool operator==(const MessageBoxRecord&) const = default;
};

struct ListColumn {
  std::string title;
  int width_px = 0;
};

// The state of one control: what the view draws and what tests read.
struct ControlState {
  ControlTemplate tmpl;
  std::string text;  // edit, label, button, group; a drop-down's shown text
  bool enabled = true;
  size_t text_limit = 0;  // edit: most characters the user can type; 0 none
  // Text selection of an edit, as [begin, end) in characters.
  size_t selection_begin = 0;
  size_t selection_end = 0;
  // Drop-down list: its entries and the chosen one (-1: none).
  std::vector<std::string> items;
  int selected_item = -1;
  // Report list: columns, rows of cells (cell 0 is the item text), and the
  // rows in the selected state.
  std::vector<ListColumn> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<bool> row_selected;
};

class Dialog;

// How a dialog reaches its user: message boxes, nested modal dialogs, and
// work posted from other threads. HeadlessHost (tests) records and drives;
// the Qt host draws.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Shows a modal OK box over owner; returns IDOK.
  virtual int message_box(Dialog& owner, const MessageBoxRecord& box) = 0;
  // Runs dialog modally until it ends (open, user input, destroy) and
  // returns its result.
  virtual int run_modal(Dialog& dialog) = 0;
  // Runs task on dialog's thread soon. Callable from any thread; a task
  // posted to a dialog that is gone by then is dropped.
  virtual void post(Dialog& dialog, std::function<void()> task) = 0;
  // Told after the dialog's logic changed control id (kStaticId: several or
  // the whole dialog), so a view can redraw it.
  virtual void control_changed(Dialog& /*dialog*/, int /*id*/) {}
};

class DataExchange;

// The base of every dialog class: the controls' state, the command table,
// data exchange, and the user's input as calls.
class Dialog {
 public:
  Dialog(DialogTemplate tmpl, DialogHost& host);
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  const DialogTemplate& dialog_template() const { return template_; }
  DialogHost& host() { return host_; }
  // The caption of message boxes: by default the dialog's program name.
  virtual std::string message_caption() const;

  // --- life (the host calls these; run_modal does all of them) -----------
  // Makes the controls from the template and runs on_init_dialog.
  void open();
  bool is_open() const { return open_; }
  // Runs on_destroy once, whichever way the dialog ended.
  void destroy();
  bool ended() const { return result_.has_value(); }
  std::optional<int> result() const { return result_; }

  // --- the user's input (the view and tests) -----------------------------
  // Typing into an edit: replaces its text, cut to its text limit.
  void type_text(int id, std::string_view text);
  // Choosing a drop-down entry by its text (exact); false when none is.
  bool choose_item(int id, std::string_view text);
  // Selecting one row of a report list (-1: none).
  void select_row(int id, int row);
  void click(int id);                // a button
  void press_enter();                // the default button, else IDOK
  void press_escape();               // IDCANCEL
  void close_box();                  // the window's close box: IDCANCEL
  void system_command(int command);  // a system-menu item
  void double_click(int id);         // a report list, on its selection

  // --- controls, by ID (the logic and tests) -----------------------------
  const ControlState& control(int id) const;  // aborts for an unknown ID
  bool has_control(int id) const;
  std::string window_text(int id) const;
  void set_window_text(int id, std::string_view text);
  void limit_text(int id, size_t chars);  // EM_LIMITTEXT
  void enable(int id, bool enabled);
  int focus() const { return focus_id_; }
  void set_focus(int id);
  void select_all_text(int id);
  // Drop-down list.
  void add_item(int id, std::string_view text);
  // Selects the first entry whose text begins with prefix (case-insensitive)
  // and returns its index; with none, leaves the selection and returns -1.
  int select_item_by_prefix(int id, std::string_view prefix);
  int selected_item(int id) const;
  // Report list.
  void insert_column(int id, int index, std::string_view title, int width_px);
  void delete_all_rows(int id);
  int insert_row(int id, int index, std::string_view text);  // returns its index
  void set_cell(int id, int row, int column, std::string_view text);
  int row_count(int id) const;
  bool row_is_selected(int id, int row) const;
  // The system menu: appends a separator (text empty) or an item.
  void append_system_menu(int command, std::string_view text);
  struct MenuItem {
    int command = 0;
    std::string text;  // empty: a separator
  };
  const std::vector<MenuItem>& system_menu() const { return system_menu_; }

  // --- for the dialog classes ---------------------------------------------
  // Ends the modal run with result (EndDialog).
  void end_dialog(int result);
  // Exchanges every field: from the fields into the controls (save false) or
  // back with the checks (save true); false when a check failed.
  bool update_data(bool save);
  int message_box(std::string_view text, Icon icon = Icon::kNone);

 protected:
  using Handler = std::function<void()>;
  // The command table.
  void on_command(int id, Handler handler);
  void on_double_click(int id, Handler handler);
  void on_system_command(int command, Handler handler);

  virtual void on_init_dialog() {}
  virtual void exchange(DataExchange& /*dx*/) {}
  // Default OK: update_data(true), and end with IDOK when it passed.
  virtual void on_ok();
  // Default cancel: end with IDCANCEL.
  virtual void on_cancel();
  virtual void on_destroy() {}

 private:
  ControlState& mutable_control(int id);
  void changed(int id);
  void dispatch(int command);

  DialogTemplate template_;
  DialogHost& host_;
  std::map<int, ControlState> controls_;  // by ID; static controls are not reachable
  std::vector<ControlState> static_controls_;
  std::map<int, Handler> commands_;
  std::map<int, Handler> double_clicks_;
  std::map<int, Handler> system_commands_;
  std::vector<MenuItem> system_menu_;
  int focus_id_ = kStaticId;
  bool open_ = false;
  bool destroyed_ = false;
  std::optional<int> result_;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);

 public:
  // Expires when the dialog is destroyed (destroy(), or its end): hosts
  // drop posted tasks of a dialog that is gone.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }
  // Every control in template order, static ones included, for the view.
  std::vector<const ControlState*> all_controls() const;
};

// Dialog data exchange: one routine, two directions. Saving stops at the
// first field that fails its check: that field gets the focus with its text
// selected, the message is shown, and the fields after it in the routine
// keep their values.
class DataExchange {
 public:
  DataExchange(Dialog& dialog, bool save) : dialog_(dialog), save_(save) {}
  bool saving() const { return save_; }
  bool failed() const { return failed_; }

  // An integer field. Saving accepts optional blanks or tabs, an optional
  // sign, decimal digits and optional blanks or tabs; a value of 0 must be
  // spelled beginning with the digit 0; the value must fit in 32 bits.
  // Otherwise: "Please enter an integer." with a warning icon.
  void integer(int id, int32_t& value);
  // A text field. max_chars (0: none) also limits typing; saving a longer
  // text fails with "Please enter no more than %1 characters." (%1 the
  // limit) with a warning icon.
  void text(int id, std::string& value, size_t max_chars = 0);
  // A drop-down list's shown text (saving only reads it).
  void drop_down_text(int id, std::string& value);

 private:
  void fail(int id, std::string_view message);
  Dialog& dialog_;
  const bool save_;
  bool failed_ = false;
};

// The program's name, without folder or extension: the caption of the tools'
// message boxes. Set once at start.
void set_program_name(std::string_view name);
const std::string& program_name();

// Integer text as the integer check reads it; nullopt when it is not one.
std::optional<int32_t> parse_dialog_integer(std::string_view text);

// The host of tests: records every message box, runs nested modal dialogs
// through a driver the test gives (by default it presses Escape), and runs
// posted tasks when the test pumps.
class HeadlessHost final : public DialogHost {
 public:
  HeadlessHost();
  ~HeadlessHost() override;
  using ModalDriver = std::function<void(Dialog&)>;
  int message_box(Dialog& owner, const MessageBoxRecord& box) override;
  int run_modal(Dialog& dialog) override;
  void post(Dialog& dialog, std::function<void()> task) override;

  // Drives the next nested modal dialogs, in order; after they are used up,
  // each is closed with Escape.
  void drive_modal(ModalDriver driver);
  // Runs the tasks posted so far; returns how many ran.
  int pump();
  const std::vector<MessageBoxRecord>& boxes() const { return boxes_; }
  // The boxes shown since the last call, then forgets them.
  std::vector<MessageBoxRecord> take_boxes();
  // Dialogs run modally, by caption, in order.
  const std::vector<std::string>& modal_captions() const { return modal_captions_; }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // the posted tasks, shared with other threads
  std::vector<MessageBoxRecord> boxes_;
  std::vector<ModalDriver> drivers_;
  std::vector<std::string> modal_captions_;
};

}  // namespace velto::ui
