// The dialog layer headless: the integer check, the exchange that stops at the
// first failing field, the drop-down's prefix selection, the command table
// with the default button and the keys, and tasks posted from other threads.
#include "platform/ui/dialog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace velto::ui {
namespace {

using ::testing::ElementsAre;

// IDs start at 100, clear of IDOK (1) and IDCANCEL (2), because button IDs share one command space
// with those two codes.
enum : int { kFirst = 100, kSecond, kText, kCount, kGo, kList };

// The rows read ID, kind, caption, place and style, where a row without a style gets 0. The
// "Total" label carries kStaticId, so all_controls() lists it but no call by ID reaches it.
DialogTemplate sample_template() {
  return {"SAMPLE",
          200,
          100,
          false,
          {{kFirst, ControlKind::kEdit, "", {10, 10, 40, 12}, kNumber},
           {kSecond, ControlKind::kEdit, "", {10, 30, 40, 12}, kNumber},
           {kText, ControlKind::kEdit, "", {60, 10, 60, 12}},
           {kCount, ControlKind::kDropDownList, "", {60, 30, 40, 80}},
           {kStaticId, ControlKind::kLabel, "Total", {110, 30, 30, 10}},
           {kGo, ControlKind::kButton, "&Go", {10, 70, 40, 14}, kDefaultButton},
           {kList, ControlKind::kReportList, "", {110, 50, 80, 40}, kSingleSelection}}};
}

class Sample : public Dialog {
 public:
  explicit Sample(DialogHost& host) : Dialog(sample_template(), host) {
    // press_enter() and click(kGo) both end in this handler, so one counter shows both routes.
    on_command(kGo, [this] { ++go_clicks; });
  }
  int32_t first = 1;
  int32_t second = 2;
  std::string text = "abc";
  int go_clicks = 0;
  int destroyed = 0;

 protected:
  void on_init_dialog() override {
    // The order decides the prefix tests: "3" must pass over indices 0 to 5 and stop at "32"
    // (index 6), and "5" stops at "56" (index 9).
    for (const char* entry : {"1", "2", "4", "8", "16", "24", "32", "40", "48", "56", "64"})
      add_item(kCount, entry);
    // Without this first exchange the edits would keep the empty text of the template and kText
    // would have no limit.
    update_data(false);
  }
  void exchange(DataExchange& dx) override {
    // The order here, not the template's, decides what a failed save leaves behind: the text is
    // read before kSecond, so a text that is too long leaves second untouched, while first is
    // already stored.
    dx.integer(kFirst, first);
    dx.text(kText, text, 5);
    dx.integer(kSecond, second);
  }
  void on_destroy() override { ++destroyed; }
};

TEST(DialogInteger, AcceptsWhatTheIntegerCheckAcceptsAndNothingElse) {
  // Zero is the special case: " \t12 " passes with leading blanks, but " 0" and "-0" fail since a
  // zero must begin with the digit 0. The long numbers probe both ends of the 32-bit range and one
  // past the upper end.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"12", 12},
      {" \t12 ", 12},
      {"+7", 7},
      {"-7", -7},
      {"0", 0},
      {"00", 0},
      {"0 ", 0},
      {" 0", std::nullopt},
      {"-0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"-", std::nullopt},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_dialog_integer(text), expected) << text;
}

TEST(DialogExchange, FillsControlsThenReadsBackUntilTheFirstFailingField) {
  HeadlessHost host;
  // The caption of a message box comes from this process-wide name, so it must be set before the
  // failing save below.
  set_program_name("sampletool");
  Sample dialog(host);
  dialog.open();
  EXPECT_EQ(dialog.window_text(kFirst), "1");
  EXPECT_EQ(dialog.window_text(kText), "abc");
  EXPECT_EQ(dialog.control(kText).text_limit, 5u);

  // Two characters, which is why the selection after the failure ends at 2.
  dialog.type_text(kFirst, "x9");
  dialog.type_text(kText, "vwxyz-cut");  // the limit cuts typing
  dialog.type_text(kSecond, "44");
  EXPECT_EQ(dialog.window_text(kText), "vwxyz");
  EXPECT_FALSE(dialog.update_data(true));
  // take_boxes() also empties the record, so the check for no boxes at the end covers just the
  // second save.
  EXPECT_THAT(host.take_boxes(), ElementsAre(MessageBoxRecord{"Please enter an integer.",
                                                              "sampletool", Icon::kWarning}));
  EXPECT_EQ(dialog.focus(), kFirst);
  EXPECT_EQ(dialog.control(kFirst).selection_end, 2u);
  // Reading stopped at the first field: the later ones keep their values.
  EXPECT_EQ(dialog.first, 1);
  EXPECT_EQ(dialog.text, "abc");
  EXPECT_EQ(dialog.second, 2);

  dialog.type_text(kFirst, " 5 ");
  EXPECT_TRUE(dialog.update_data(true));
  EXPECT_EQ(dialog.first, 5);
  EXPECT_EQ(dialog.text, "vwxyz");
  EXPECT_EQ(dialog.second, 44);
  EXPECT_TRUE(host.boxes().empty());
}

TEST(DialogExchange, ATextOverTheLimitFailsWithTheLimitInTheMessage) {
  HeadlessHost host;
  Sample dialog(host);
  dialog.open();
  // The text has 16 characters against a limit of 5. type_text would cut it, so the length check
  // on saving could not be reached that way.
  dialog.set_window_text(kText, "longer than five");  // only the logic can put it there
  dialog.type_text(kSecond, "9");
  EXPECT_FALSE(dialog.update_data(true));
  ASSERT_EQ(host.boxes().size(), 1u);
  EXPECT_EQ(host.boxes()[0].text, "Please enter no more than 5 characters.");
  EXPECT_EQ(dialog.focus(), kText);
  // The edit shows 9, but kSecond comes after the failing text in exchange(), so the field keeps
  // its starting value.
  EXPECT_EQ(dialog.second, 2);
}

TEST(DialogDropDown, SelectsTheFirstEntryThatBeginsWithThePrefix) {
  HeadlessHost host;
  Sample dialog(host);
  dialog.open();
  const std::tuple<const char*, int, std::string> cases[] = {
      {"8", 3, "8"}, {"3", 6, "32"}, {"5", 9, "56"}, {"6", 10, "64"}, {"16", 4, "16"}};
  for (const auto& [prefix, index, text] : cases) {
    EXPECT_EQ(dialog.select_item_by_prefix(kCount, prefix), index) << prefix;
    EXPECT_EQ(dialog.window_text(kCount), text) << prefix;
  }
  // No entry begins with 7: the selection stays.
  EXPECT_EQ(dialog.select_item_by_prefix(kCount, "7"), -1);
  EXPECT_EQ(dialog.window_text(kCount), "16");
  EXPECT_TRUE(dialog.choose_item(kCount, "24"));
  // choose_item compares the whole text, unlike the prefix search, and a miss leaves "24" chosen.
  EXPECT_FALSE(dialog.choose_item(kCount, "25"));
  EXPECT_EQ(dialog.window_text(kCount), "24");
}

TEST(DialogCommands, EnterClicksTheDefaultButtonAndEscapeEndsOnce) {
  HeadlessHost host;
  Sample dialog(host);
  // Enter and the click give the two counted clicks. The close box after Escape arrives at a
  // dialog that has already ended and must neither change the result nor cause a second
  // on_destroy.
  host.drive_modal([](Dialog& d) {
    d.press_enter();
    d.click(kGo);
    EXPECT_FALSE(d.ended());
    d.press_escape();
    d.close_box();
  });
  EXPECT_EQ(host.run_modal(dialog), IDCANCEL);
  EXPECT_EQ(dialog.go_clicks, 2);
  EXPECT_EQ(dialog.destroyed, 1);
  // run_modal has already destroyed the dialog, so this repeated call must do nothing.
  dialog.destroy();
  EXPECT_EQ(dialog.destroyed, 1);
  EXPECT_THAT(host.modal_captions(), ElementsAre("SAMPLE"));
}

TEST(DialogReportList, RowsCellsAndSingleSelection) {
  HeadlessHost host;
  Sample dialog(host);
  dialog.open();
  dialog.insert_column(kList, 0, "IP", 90);
  dialog.insert_column(kList, 1, "Name", 100);
  EXPECT_EQ(dialog.insert_row(kList, 0, "192.0.2.10"), 0);
  // Index 5 in a list of one row is clamped to the end, and the returned index 1 is the one to use
  // for set_cell.
  EXPECT_EQ(dialog.insert_row(kList, 5, "192.0.2.11"), 1);  // past the end: appended
  dialog.set_cell(kList, 1, 1, "second");
  dialog.select_row(kList, 0);
  dialog.select_row(kList, 1);
  EXPECT_FALSE(dialog.row_is_selected(kList, 0));
  EXPECT_TRUE(dialog.row_is_selected(kList, 1));
  EXPECT_THAT(dialog.control(kList).rows[1], ElementsAre("192.0.2.11", "second"));
  dialog.delete_all_rows(kList);
  EXPECT_EQ(dialog.row_count(kList), 0);
}

TEST(DialogHeadlessHost, RunsPostedTasksOnPumpAndDropsThoseOfAGoneDialog) {
  HeadlessHost host;
  int ran = 0;
  {
    // Leaving this block expires the dialog's lifetime while its task is still queued. Adding 100
    // rather than 1 makes a wrongly run task show in the count.
    Sample gone(host);
    host.post(gone, [&] { ran += 100; });
  }
  Sample dialog(host);
  std::thread other([&] { host.post(dialog, [&] { ++ran; }); });
  // Joining first makes sure the task is queued before pump(), and ran stays 0 because posting
  // does not run anything.
  other.join();
  EXPECT_EQ(ran, 0);
  // Two tasks are waiting, but the dropped one is not counted.
  EXPECT_EQ(host.pump(), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(host.pump(), 0);
}

}  // namespace
}  // namespace velto::ui
