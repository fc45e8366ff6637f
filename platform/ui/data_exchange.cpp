// Dialog data exchange: fields to controls and back, with the integer check
// and the length limit. A failed check shows its message, puts the focus on
// the field with its text selected, and stops the rest of the exchange.
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/ui/dialog.h"

namespace velto::ui {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::optional<int32_t> parse_dialog_integer(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  const size_t number_begin = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits_begin = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits_begin) return std::nullopt;
  const size_t number_end = i;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i != text.size()) return std::nullopt;
  const std::string number(text.substr(number_begin, number_end - number_begin));
  errno = 0;
  const long long value = std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  // A zero must be spelled from its first character on: " 0" and "-0" are
  // refused as the integer check has always refused them.
  if (value == 0 && text.front() != '0') return std::nullopt;
  return static_cast<int32_t>(value);
}

void DataExchange::fail(int id, std::string_view message) {
  failed_ = true;
  dialog_.set_focus(id);
  dialog_.select_all_text(id);
  dialog_.message_box(message, Icon::kWarning);
}

void DataExchange::integer(int id, int32_t& value) {
  if (failed_) return;
  if (!save_) {
    dialog_.set_window_text(id, std::to_string(value));
    return;
  }
  const std::optional<int32_t> read = parse_dialog_integer(dialog_.window_text(id));
  if (!read) return fail(id, "Please enter an integer.");
  value = *read;
}

void DataExchange::text(int id, std::string& value, size_t max_chars) {
  if (failed_) return;
  if (!save_) {
    if (max_chars) dialog_.limit_text(id, max_chars);
    dialog_.set_window_text(id, value);
    return;
  }
  std::string read = dialog_.window_text(id);
  if (max_chars && read.size() > max_chars) {
    return fail(id, "Please enter no more than " + std::to_string(max_chars) + " characters.");
  }
  value = std::move(read);
}

void DataExchange::drop_down_text(int id, std::string& value) {
  if (failed_) return;
  if (!save_) {
    dialog_.select_item_by_prefix(id, value);
    return;
  }
  value = dialog_.window_text(id);
}

bool Dialog::update_data(bool save) {
  DataExchange dx(*this, save);
  exchange(dx);
  return !dx.failed();
}

}  // namespace velto::ui
