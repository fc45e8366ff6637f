// The dialog's controls as plain state, the command table, and the user's
// input as calls. Every change the logic makes is told to the host, so that a
// view can redraw; the user's own typing is not echoed back.
#include "platform/ui/dialog.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace velto::ui {
namespace {

// The name is made on first use, so it can be read even while other files' static objects are
// still being set up. It stays "velto" until set_program_name replaces it.
std::string& program_name_storage() {
  static std::string name = "velto";
  return name;
}

// An unknown ID is a mistake in the program, so it ends the process. As this never returns, the
// lookups can use their iterator right after the check.
[[noreturn]] void unknown_control(int id) {
  std::fprintf(stderr, "dialog: no control with ID %d\n", id);
  std::abort();
}

// The casts matter: std::tolower is undefined for negative values, which a plain char above 0x7f
// can have. An empty prefix matches any text.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

void set_program_name(std::string_view name) {
  program_name_storage() = std::string(name);
}
const std::string& program_name() {
  return program_name_storage();
}

Dialog::Dialog(DialogTemplate tmpl, DialogHost& host) : template_(std::move(tmpl)), host_(host) {}

Dialog::~Dialog() = default;

std::string Dialog::message_caption() const {
  return program_name();
}

// --- life ---------------------------------------------------------------------

void Dialog::open() {
  // Only the first call builds the controls; a later one would throw away what the user has
  // entered.
  if (open_) return;
  controls_.clear();
  static_controls_.clear();
  for (const ControlTemplate& t : template_.controls) {
    ControlState state;
    state.tmpl = t;
    state.text = t.caption;
    state.enabled = (t.style & kDisabled) == 0;
    // Several controls may share kStaticId, so it cannot serve as a map key. They go into a list
    // in template order, which all_controls() relies on.
    if (t.id == kStaticId) {
      static_controls_.push_back(std::move(state));
      continue;
    }
    // A repeated ID would make lookups and commands ambiguous, so it stops the program.
    if (!controls_.emplace(t.id, std::move(state)).second) {
      std::fprintf(stderr, "dialog \"%s\": control ID %d twice\n", template_.caption.c_str(), t.id);
      std::abort();
    }
  }
  // Set before on_init_dialog(), so that an open() called from there returns at once. The controls
  // must already exist by then, because the hook may fill them.
  open_ = true;
  on_init_dialog();
  changed(kStaticId);
}

void Dialog::destroy() {
  if (destroyed_ || !open_) return;
  // Set before the hook runs, so a destroy() called from on_destroy() does not run it again.
  destroyed_ = true;
  on_destroy();
  lifetime_.reset();  // work posted to the dialog from now on is dropped
}

void Dialog::end_dialog(int result) {
  // The first result stands: after IDOK, a later IDCANCEL is ignored. This only records the
  // result.
  if (!result_) result_ = result;
}

// The map does not keep the template's order, so the template is walked again and the next unused
// static is taken for each kStaticId entry. The pointers lead into the dialog's own state and must
// not outlive it.
std::vector<const ControlState*> Dialog::all_controls() const {
  std::vector<const ControlState*> all;
  size_t next_static = 0;
  for (const ControlTemplate& t : template_.controls) {
    if (t.id == kStaticId) {
      if (next_static < static_controls_.size()) all.push_back(&static_controls_[next_static++]);
      continue;
    }
    auto it = controls_.find(t.id);
    if (it != controls_.end()) all.push_back(&it->second);
  }
  return all;
}

// --- the user's input -------------------------------------------------------------

void Dialog::type_text(int id, std::string_view text) {
  ControlState& c = mutable_control(id);
  if (!c.enabled || (c.tmpl.style & kReadOnly)) return;
  // Typing replaces the whole text. A limit of 0 means none; with a limit of 5, "1234567" becomes
  // "12345".
  c.text = std::string(c.text_limit ? text.substr(0, c.text_limit) : text);
  c.selection_begin = c.selection_end = c.text.size();
}

bool Dialog::choose_item(int id, std::string_view text) {
  ControlState& c = mutable_control(id);
  // The match is exact, including case, unlike select_item_by_prefix().
  auto it = std::find(c.items.begin(), c.items.end(), text);
  if (it == c.items.end() || !c.enabled) return false;
  c.selected_item = static_cast<int>(it - c.items.begin());
  c.text = *it;
  return true;
}

void Dialog::select_row(int id, int row) {
  ControlState& c = mutable_control(id);
  const bool single = (c.tmpl.style & kSingleSelection) != 0;
  for (size_t i = 0; i < c.row_selected.size(); ++i) {
    // With single selection, the other rows are cleared. Otherwise the row is added: with row 0
    // selected, choosing row 1 leaves both selected.
    if (single || static_cast<int>(i) == row) c.row_selected[i] = static_cast<int>(i) == row;
  }
}

void Dialog::click(int id) {
  const ControlState& c = control(id);
  if (!c.enabled || c.tmpl.kind != ControlKind::kButton) return;
  dispatch(id);
}

void Dialog::press_enter() {
  for (const ControlTemplate& t : template_.controls) {
    // The first default button in template order decides. If it is disabled, Enter does nothing
    // and does not fall back to IDOK. Statics are skipped because click() could not look them up.
    if (t.kind == ControlKind::kButton && (t.style & kDefaultButton) && t.id != kStaticId) {
      click(t.id);
      return;
    }
  }
  dispatch(IDOK);
}

void Dialog::press_escape() {
  dispatch(IDCANCEL);
}

void Dialog::close_box() {
  dispatch(IDCANCEL);
}

void Dialog::system_command(int command) {
  auto it = system_commands_.find(command);
  if (it != system_commands_.end()) it->second();
}

void Dialog::double_click(int id) {
  auto it = double_clicks_.find(id);
  if (it != double_clicks_.end()) it->second();
}

// A command goes to its handler; OK and Cancel have their default handling
// when the table has none.
void Dialog::dispatch(int command) {
  // Once a result is set, further commands are dropped, so a second click on OK does not run its
  // handler again.
  if (ended()) return;
  auto it = commands_.find(command);
  if (it != commands_.end()) {
    // A handler replaces the default entirely. One registered for IDOK must call on_ok() or
    // end_dialog() itself if the dialog is to end.
    it->second();
    return;
  }
  if (command == IDOK) on_ok();
  if (command == IDCANCEL) on_cancel();
}

void Dialog::on_ok() {
  // A failed check leaves the result unset, so the dialog stays open for the user to correct the
  // field.
  if (update_data(true)) end_dialog(IDOK);
}

void Dialog::on_cancel() {
  end_dialog(IDCANCEL);
}

void Dialog::on_command(int id, Handler handler) {
  commands_[id] = std::move(handler);
}
void Dialog::on_double_click(int id, Handler handler) {
  double_clicks_[id] = std::move(handler);
}
void Dialog::on_system_command(int command, Handler handler) {
  system_commands_[command] = std::move(handler);
}

// --- controls ---------------------------------------------------------------------

const ControlState& Dialog::control(int id) const {
  // Statics are not in this map, so asking for kStaticId ends in unknown_control().
  auto it = controls_.find(id);
  if (it == controls_.end()) unknown_control(id);
  return it->second;
}

ControlState& Dialog::mutable_control(int id) {
  auto it = controls_.find(id);
  if (it == controls_.end()) unknown_control(id);
  return it->second;
}

bool Dialog::has_control(int id) const {
  return controls_.count(id) != 0;
}

void Dialog::changed(int id) {
  host_.control_changed(*this, id);
}

std::string Dialog::window_text(int id) const {
  return control(id).text;
}

void Dialog::set_window_text(int id, std::string_view text) {
  ControlState& c = mutable_control(id);
  // The text limit applies to typing only; text set by the program is stored whole.
  c.text = std::string(text);
  c.selection_begin = c.selection_end = 0;
  changed(id);
}

void Dialog::limit_text(int id, size_t chars) {
  mutable_control(id).text_limit = chars;
  changed(id);
}

void Dialog::enable(int id, bool enabled) {
  mutable_control(id).enabled = enabled;
  changed(id);
}

// The lookup is made only for its check, so that focus cannot go to an ID that does not exist.
void Dialog::set_focus(int id) {
  (void)control(id);
  focus_id_ = id;
  changed(id);
}

void Dialog::select_all_text(int id) {
  ControlState& c = mutable_control(id);
  c.selection_begin = 0;
  c.selection_end = c.text.size();
  changed(id);
}

void Dialog::add_item(int id, std::string_view text) {
  mutable_control(id).items.emplace_back(text);
  changed(id);
}

int Dialog::select_item_by_prefix(int id, std::string_view prefix) {
  ControlState& c = mutable_control(id);
  for (size_t i = 0; i < c.items.size(); ++i) {
    // The first match in list order wins: "COM1" picks "COM10" if that item comes earlier. With no
    // match, selection and text stay as they were and the result is -1.
    if (!starts_with_no_case(c.items[i], prefix)) continue;
    c.selected_item = static_cast<int>(i);
    c.text = c.items[i];
    changed(id);
    return c.selected_item;
  }
  return -1;
}

int Dialog::selected_item(int id) const {
  return control(id).selected_item;
}

void Dialog::insert_column(int id, int index, std::string_view title, int width_px) {
  ControlState& c = mutable_control(id);
  // The index is clamped: with two columns, -1 inserts at 0 and 9 appends at 2.
  const size_t at = std::min<size_t>(std::max(index, 0), c.columns.size());
  c.columns.insert(c.columns.begin() + static_cast<ptrdiff_t>(at), {std::string(title), width_px});
  changed(id);
}

void Dialog::delete_all_rows(int id) {
  ControlState& c = mutable_control(id);
  c.rows.clear();
  c.row_selected.clear();
  changed(id);
}

int Dialog::insert_row(int id, int index, std::string_view text) {
  ControlState& c = mutable_control(id);
  const size_t at = std::min<size_t>(std::max(index, 0), c.rows.size());
  c.rows.insert(c.rows.begin() + static_cast<ptrdiff_t>(at), {std::string(text)});
  // row_selected runs parallel to rows, so both must be changed at the same position. Otherwise
  // the selection would move to a different row.
  c.row_selected.insert(c.row_selected.begin() + static_cast<ptrdiff_t>(at), false);
  changed(id);
  return static_cast<int>(at);
}

void Dialog::set_cell(int id, int row, int column, std::string_view text) {
  ControlState& c = mutable_control(id);
  if (row < 0 || static_cast<size_t>(row) >= c.rows.size() || column < 0) return;
  auto& cells = c.rows[static_cast<size_t>(row)];
  // Rows grow on demand: setting column 3 in a row with one cell makes four cells, with 1 and 2
  // empty.
  if (cells.size() <= static_cast<size_t>(column)) cells.resize(static_cast<size_t>(column) + 1);
  cells[static_cast<size_t>(column)] = std::string(text);
  changed(id);
}

int Dialog::row_count(int id) const {
  return static_cast<int>(control(id).rows.size());
}

bool Dialog::row_is_selected(int id, int row) const {
  const ControlState& c = control(id);
  return row >= 0 && static_cast<size_t>(row) < c.row_selected.size() &&
         c.row_selected[static_cast<size_t>(row)];
}

void Dialog::append_system_menu(int command, std::string_view text) {
  system_menu_.push_back({command, std::string(text)});
  changed(kStaticId);
}

int Dialog::message_box(std::string_view text, Icon icon) {
  return host_.message_box(*this, {std::string(text), message_caption(), icon});
}

}  // namespace velto::ui
