// The configuration tool's window, headless over an in-memory store: what a
// fresh store shows, paging with its wrap-around, the row checks by the
// count's groups, Save's values, layouts and order, the change messages, and
// the address text rules.
#include "configtool/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/store_layout.h"
#include "configtool/tool_testing.h"

namespace velto::configtool {
namespace {

using layout::per_port_value_name;
using store::Store;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ui::MessageBoxRecord;

// The fixture reaches the store directly, so the path needs its root in front; the tool's own
// calls through Registry pass layout::kPortServiceKey without it.
const std::string kPortKey = "HKLM\\" + std::string(layout::kPortServiceKey);

// One store serves a whole test, while each open() builds a fresh window over it. A test therefore
// puts its values into the store before open(), and a second open() shows what an earlier window
// saved.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() { ui::set_program_name("velto-ap"); }

  void store_dword(std::string_view name, uint32_t value) {
    services_.store().set_value(kPortKey, name, layout::ValueType::REG_DWORD,
                                Store::dword_data(value));
  }
  // An absent value gives nullopt, which lets a test tell a port that was never written from one
  // that was written as 0.
  std::optional<uint32_t> stored_dword(std::string_view name) {
    auto v = services_.store().get_value(kPortKey, name);
    return v ? Store::as_dword(*v) : std::nullopt;
  }
  // The new window replaces the previous one, so a reference returned by an earlier open() dangles
  // after this call.
  MainWindow& open() {
    window_ = std::make_unique<MainWindow>(services_, host_);
    window_->open();
    return *window_;
  }
  // The first row's label, which names the page.
  std::string first_label() { return window_->window_text(kRowLabelIds[0]); }
  // Rows count from 1 within the page on screen, so row and port number agree only on the first
  // page. Nothing reaches the port table until an action such as Save or a page turn reads the
  // fields.
  void type_row(int row_1based, std::string_view port, std::string_view ip) {
    window_->type_text(kRowPortIds[static_cast<size_t>(row_1based - 1)], port);
    window_->type_text(kRowIpIds[static_cast<size_t>(row_1based - 1)], ip);
  }
  // Taking the boxes also empties the host's record, so each call returns just the messages since
  // the last one. A test that expects a message after every click depends on this.
  std::vector<std::string> box_texts() {
    std::vector<std::string> texts;
    for (const MessageBoxRecord& box : host_.take_boxes()) texts.push_back(box.text);
    return texts;
  }

  // The window holds references to the services and the host. It is declared after both so that it
  // is destroyed before them.
  FakeServices services_;
  ui::HeadlessHost host_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowTest, AFreshStoreShowsEightEmptyPortsOnTheFirstPage) {
  MainWindow& w = open();
  EXPECT_EQ(w.window_text(kPortCount), "8");
  EXPECT_EQ(w.count(), 8);
  for (size_t r = 0; r < kPortsPerPage; ++r) {
    EXPECT_EQ(w.window_text(kRowLabelIds[r]), "SERIAL" + std::to_string(r + 1));
    EXPECT_EQ(w.window_text(kRowPortIds[r]), "0");
    EXPECT_EQ(w.window_text(kRowIpIds[r]), "");
    // Fifteen characters hold the longest dotted address: four fields of three digits and three
    // dots.
    EXPECT_EQ(w.control(kRowIpIds[r]).text_limit, 15u);
  }
  EXPECT_THAT(w.control(kServerList).columns,
              ElementsAre(::testing::Field(&ui::ListColumn::title, "IP"),
                          ::testing::Field(&ui::ListColumn::title, "Name")));
  EXPECT_THAT(w.system_menu(),
              ElementsAre(::testing::Field(&ui::Dialog::MenuItem::text, ""),
                          ::testing::Field(&ui::Dialog::MenuItem::command, kAboutCommand)));
}

TEST_F(MainWindowTest, PagesWalkForwardAndBackWithWrapAround) {
  struct Case {
    uint32_t count;
    std::vector<std::string> forward;  // first labels after each ">>"
    std::string back_from_first_page;  // after one "<<" on page 0
  };
  // A page holds 16 ports, so 64 gives four pages and 24 gives two, the second half used. With 8
  // or 16 there is a single page, and both buttons wrap onto it.
  const Case cases[] = {
      {64, {"SERIAL17", "SERIAL33", "SERIAL49", "SERIAL1"}, "SERIAL49"},
      {8, {"SERIAL1", "SERIAL1"}, "SERIAL1"},
      {24, {"SERIAL17", "SERIAL1"}, "SERIAL17"},
      {16, {"SERIAL1"}, "SERIAL1"},
  };
  for (const Case& c : cases) {
    store_dword(layout::kMaxPort, c.count);
    MainWindow& w = open();
    for (const std::string& label : c.forward) {
      w.click(kNextPage);
      EXPECT_EQ(first_label(), label) << "count " << c.count;
    }
    // A new window starts on page 0 again, wherever the forward walk ended, so one step back must
    // land on the last page.
    MainWindow& again = open();
    again.click(kPrevPage);
    EXPECT_EQ(first_label(), c.back_from_first_page) << "count " << c.count;
    EXPECT_THAT(box_texts(), IsEmpty());
  }
}

TEST_F(MainWindowTest, SaveWritesEveryPortInItsLayoutAndTheCountLast) {
  MainWindow& w = open();
  type_row(1, "1", "192.0.2.1");
  type_row(3, "16", "198.51.100.7");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("You should install Velto Driver after exit!!!"));

  const Store& store = services_.store();
  auto address = store.get_value(kPortKey, "dAddress1");
  ASSERT_TRUE(address);
  EXPECT_EQ(address->type, layout::ValueType::REG_DWORD);
  // The number 0xC0000201 is stored with its low byte first, so the address reads backwards in the
  // data.
  EXPECT_THAT(address->data, ElementsAre(0x01, 0x02, 0x00, 0xC0));
  auto text = store.get_value(kPortKey, "PortIp1");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, layout::ValueType::REG_SZ);
  // The text value has a fixed size of 64 bytes: the nine characters of the address, then zeros. A
  // port without an address gets 64 zeros rather than no value, as the check of port 2 shows.
  std::vector<uint8_t> expected(64, 0);
  std::copy_n("192.0.2.1", 9, expected.begin());
  EXPECT_EQ(text->data, expected);
  EXPECT_EQ(store.get_value(kPortKey, "PortIp2")->data, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(stored_dword("StartNum3"), 16u);
  EXPECT_EQ(stored_dword("dAddress3"), 0xC6336407u);
  EXPECT_EQ(stored_dword("MaxPort"), 8u);
  EXPECT_FALSE(stored_dword("StartNum9"));

  // Per port StartNum, dAddress, PortIp; MaxPort after all of them.
  const auto& writes = services_.writes();
  // Eight ports with three values each, and the count, make 25 writes. Port i starts at index (i -
  // 1) * 3, so port 8 takes 21 to 23 and MaxPort comes at 24.
  ASSERT_EQ(writes.size(), 8u * 3 + 1);
  for (uint32_t i = 1; i <= 8; ++i) {
    const size_t at = (i - 1) * 3;
    EXPECT_EQ(writes[at], per_port_value_name(layout::kStartNum, i));
    EXPECT_EQ(writes[at + 1], per_port_value_name(layout::kDAddress, i));
    EXPECT_EQ(writes[at + 2], per_port_value_name(layout::kPortIp, i));
  }
  EXPECT_EQ(writes.back(), "MaxPort");
}

TEST_F(MainWindowTest, SaveTellsOfAChangeAgainstWhatTheToolStartedWith) {
  // With this flag in the store the change message asks for a restart as well; without it, as in
  // the other tests, it asks only for the driver installation.
  store_dword(layout::kChkFlag, layout::kChkFlagAdapterActive);
  MainWindow& w = open();
  w.click(kSave);
  EXPECT_THAT(box_texts(), IsEmpty());  // nothing changed
  type_row(2, "2", "192.0.2.9");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("You should restart windows and install Velto Driver!!!"));
  // Save compares with the table loaded at the start, not with the last save, so a second click
  // with no further edit gives the message again. Going back to the loaded values silences it.
  w.click(kSave);  // still changed against the start
  EXPECT_THAT(box_texts(), ElementsAre("You should restart windows and install Velto Driver!!!"));
  // The address text alone is not compared: the same number is no change.
  type_row(2, "0", "");
  w.click(kSave);
  EXPECT_THAT(box_texts(), IsEmpty());
}

TEST_F(MainWindowTest, AStoreThatRefusesTheWritesIsReportedNotShownAsSaved) {
  MainWindow& w = open();
  type_row(1, "1", "192.0.2.1");
  services_.refuse_writes = true;
  w.click(kSave);
  EXPECT_THAT(host_.take_boxes(),
              ElementsAre(MessageBoxRecord{std::string(kSaveFailedMessage), "velto-ap",
                                           ui::Icon::kError}));
  // MaxPort is the last write, so its absence shows that the failed save stopped before publishing
  // a count.
  EXPECT_FALSE(stored_dword("MaxPort"));
  services_.refuse_writes = false;
  w.click(kSave);  // the entries stayed on screen
  EXPECT_THAT(box_texts(), ElementsAre("You should install Velto Driver after exit!!!"));
  EXPECT_EQ(stored_dword("StartNum1"), 1u);
}

TEST_F(MainWindowTest, TwoSavesWithAnEditBetweenLandInThePortsTheLabelsName) {
  MainWindow& w = open();
  type_row(4, "4", "192.0.2.4");
  w.click(kSave);
  type_row(7, "7", "192.0.2.7");
  w.click(kSave);
  // Port 4 was not touched between the saves, so the second one must read it back from the screen
  // and write it again unchanged.
  EXPECT_EQ(stored_dword("StartNum4"), 4u);
  EXPECT_EQ(stored_dword("StartNum7"), 7u);
  EXPECT_EQ(stored_dword("dAddress7"), 0xC0000207u);
  EXPECT_EQ(w.window_text(kRowPortIds[6]), "7");  // the user's entries stay on screen
}

TEST_F(MainWindowTest, RowsAreCheckedByTheCountsGroupsOnly) {
  struct Case {
    uint32_t count;
    int row;  // 1-based row given a bad address
    bool refused;
  };
  // The count decides which rows are checked, not what the page shows. With 24 the first page is
  // full, yet a bad address in row 9 or 16 is saved; with 16 the same row 16 is refused. The small
  // counts test the border: with 2, row 2 is refused and row 3 is not.
  const Case cases[] = {
      {8, 1, true},   {8, 8, true},  {8, 9, false},  {24, 9, false}, {24, 16, false},
      {16, 16, true}, {1, 1, true},  {1, 2, false},  {2, 2, true},   {2, 3, false},
      {4, 4, true},   {4, 5, false}, {64, 12, true},
  };
  for (const Case& c : cases) {
    store_dword(layout::kMaxPort, c.count);
    // The services outlive each case, so writes recorded by an accepted case would otherwise make
    // the next refused one fail.
    services_.clear_writes();
    MainWindow& w = open();
    // 255 is one above the largest field value the row check allows, while the text is still short
    // enough for the field.
    type_row(c.row, "1", "255.1.1.1");
    w.click(kSave);
    if (c.refused) {
      EXPECT_THAT(box_texts(), ElementsAre("Error Input Value !!!"))
          << "count " << c.count << " row " << c.row;
      EXPECT_THAT(services_.writes(), IsEmpty());
      EXPECT_EQ(w.window_text(kRowIpIds[static_cast<size_t>(c.row - 1)]), "255.1.1.1");
    } else {
      EXPECT_THAT(services_.writes(), ::testing::Not(IsEmpty()))
          << "count " << c.count << " row " << c.row;
      (void)box_texts();
    }
  }
}

TEST_F(MainWindowTest, AnAddressWithoutAServerPortIsRefusedAndAPortWithoutAddressIsUnused) {
  MainWindow& w = open();
  type_row(1, "0", "192.0.2.1");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("Error Input Value !!!"));
  // A refused Save still updates the table in memory. The half-filled row becomes an empty setting
  // there, although nothing of it goes to the store.
  EXPECT_EQ(w.port_table()[1], PortSetting{});  // stored as not in use all the same
  // Server ports end at 64, so 65 is the first number refused for being too large.
  type_row(1, "65", "192.0.2.1");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("Error Input Value !!!"));
  // A port number without an address is no error: the row counts as unused and its number is
  // dropped. The result equals the loaded table, so no change message appears, but the zeros are
  // still written.
  type_row(1, "5", "");
  w.click(kSave);
  EXPECT_THAT(box_texts(), IsEmpty());
  EXPECT_EQ(stored_dword("StartNum1"), 0u);
  EXPECT_EQ(stored_dword("dAddress1"), 0u);
}

TEST_F(MainWindowTest, CountOneWritesOnlyPortOneButKeepsTheOtherRowsInTheTable) {
  store_dword(layout::kMaxPort, 1);
  MainWindow& w = open();
  type_row(2, "2", "999.1.1.1");  // not checked under count 1
  type_row(1, "1", "192.0.2.1");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("You should install Velto Driver after exit!!!"));
  // The table takes every row of the page, while the store gets just the ports up to the count.
  // Row 2 is therefore in memory with its number and missing from the store.
  EXPECT_EQ(w.port_table()[2].server_port, 2);
  EXPECT_EQ(stored_dword("StartNum1"), 1u);
  EXPECT_FALSE(stored_dword("StartNum2"));
}

TEST_F(MainWindowTest, LoweringTheCountClearsThePortsAboveIt) {
  store_dword(layout::kMaxPort, 16);
  for (uint32_t i = 1; i <= 16; ++i) {
    store_dword(per_port_value_name(layout::kStartNum, i), i);
    // Adding i to 0xC0000200 gives 192.0.2.i, so port 16 gets 0xC0000210 and number and text agree
    // for every port.
    store_dword(per_port_value_name(layout::kDAddress, i), 0xC0000200 + i);
    services_.store().set_value(kPortKey, per_port_value_name(layout::kPortIp, i),
                                layout::ValueType::REG_SZ,
                                Store::sz_data("192.0.2." + std::to_string(i)));
  }
  MainWindow& w = open();
  EXPECT_EQ(w.window_text(kRowIpIds[15]), "192.0.2.16");
  EXPECT_TRUE(w.choose_item(kPortCount, "8"));
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("You should install Velto Driver after exit!!!"));
  EXPECT_EQ(stored_dword("MaxPort"), 8u);
  EXPECT_EQ(stored_dword("StartNum8"), 8u);
  EXPECT_EQ(stored_dword("StartNum9"), 9u);  // left in the key; nothing reads it
  // The ports above the new count are emptied in memory only. Their old values stay in the key,
  // and a later load skips them because it stops at MaxPort.
  for (size_t i = 9; i <= 64; ++i) EXPECT_EQ(w.port_table()[i], PortSetting{}) << i;
}

TEST_F(MainWindowTest, AStoredCountTheSelectorLacksSavesAsZero) {
  store_dword(layout::kMaxPort, 7);
  MainWindow& w = open();
  // The selector has no entry for 7, so nothing is selected, and Save takes that as a count of 0:
  // no port values are written, just MaxPort.
  EXPECT_EQ(w.selected_item(kPortCount), -1);
  w.click(kSave);
  EXPECT_EQ(stored_dword("MaxPort"), 0u);
  EXPECT_FALSE(stored_dword("StartNum1"));
}

TEST_F(MainWindowTest, AStoredCountAbove64ShowsAs64) {
  store_dword(layout::kMaxPort, 100);
  MainWindow& w = open();
  EXPECT_EQ(w.window_text(kPortCount), "64");
  EXPECT_EQ(w.count(), 64);
  // Pages count from 0, so 64 ports at 16 a page end on page 3.
  EXPECT_EQ(w.last_page(), 3);
}

TEST_F(MainWindowTest, ANonIntegerPortIsReportedAndTheActionGoesOnWithTheEarlierValue) {
  MainWindow& w = open();
  type_row(1, "1", "192.0.2.1");
  w.type_text(kRowPortIds[1], "x");
  w.click(kNextPage);  // count 8: stays on page 0
  // Read on the page turn, and again when the page is shown in keep mode.
  EXPECT_THAT(box_texts(), ElementsAre("Please enter an integer."));
  EXPECT_EQ(w.focus(), kRowPortIds[1]);
  // The bad number in row 2 does not hold back row 1, whose entry has reached the table by the
  // time the page turn is over.
  EXPECT_EQ(w.port_table()[1].server_port, 1);
}

// A store written by other tools (the demo's, a store imported with
// velto-reg) holds dAddress without PortIp: the rows show the address, and a
// Save without edits leaves every mapping as it was.
TEST_F(MainWindowTest, AddressesWithoutTheirTextShowDottedAndASaveWithoutEditsKeepsThem) {
  for (uint32_t i = 1; i <= 4; ++i) {
    store_dword(per_port_value_name(layout::kStartNum, i), i);
    store_dword(per_port_value_name(layout::kDAddress, i), 0x7F000002);
  }
  // Port 2 has an empty text and the other three have none at all, so both ways of lacking the
  // text are covered.
  services_.store().set_value(kPortKey, per_port_value_name(layout::kPortIp, 2),
                              layout::ValueType::REG_SZ, Store::sz_data(""));
  MainWindow& w = open();
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(w.window_text(kRowIpIds[r]), "127.0.0.2") << "row " << r + 1;
    EXPECT_EQ(w.window_text(kRowPortIds[r]), std::to_string(r + 1));
  }
  EXPECT_EQ(w.window_text(kRowIpIds[4]), "");
  w.click(kSave);
  // The dotted text shown for 0x7F000002 converts back to the same number, so Save finds no
  // difference from the loaded table.
  EXPECT_THAT(box_texts(), IsEmpty());  // nothing changed
  for (uint32_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(stored_dword(per_port_value_name(layout::kStartNum, i)), i);
    EXPECT_EQ(stored_dword(per_port_value_name(layout::kDAddress, i)), 0x7F000002u);
  }
}

// A port number that fails its check stops Save at that field: its message
// shows once, the field has the focus and keeps what was typed, and nothing
// is written (before, the earlier value was saved, which the screen no
// longer showed).
TEST_F(MainWindowTest, ASaveAfterAFailedPortNumberWritesNothing) {
  MainWindow& w = open();
  type_row(1, "1", "192.0.2.1");
  // A plain leading-digits reading would take "2x" as 2. The number field accepts only a whole
  // integer, so this is the entry that tells the two apart.
  type_row(2, "2x", "192.0.2.2");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("Please enter an integer."));
  EXPECT_EQ(w.focus(), kRowPortIds[1]);
  EXPECT_EQ(w.window_text(kRowPortIds[1]), "2x");
  EXPECT_THAT(services_.writes(), IsEmpty());
  w.type_text(kRowPortIds[1], "2");
  w.click(kSave);
  EXPECT_THAT(box_texts(), ElementsAre("You should install Velto Driver after exit!!!"));
  EXPECT_EQ(stored_dword("StartNum2"), 2u);
}

// Text that passes the row's field rule but no address conversion would be
// stored as 255.255.255.255, the broadcast address: refused like any other
// bad input.
TEST_F(MainWindowTest, AnAddressTheConversionRejectsIsRefused) {
  // The row check reads each field up to its first non-digit and skips leading blanks, so all
  // three pass it. The conversion stops at a fifth part, at a leading blank and at the "x", and
  // returns 0xFFFFFFFF.
  for (const char* text : {"1.2.3.4.5", " 9.8.7.6", "1.2.3.4x5"}) {
    services_.clear_writes();
    MainWindow& w = open();
    type_row(1, "1", text);
    w.click(kSave);
    EXPECT_THAT(box_texts(), ElementsAre("Error Input Value !!!")) << text;
    EXPECT_THAT(services_.writes(), IsEmpty()) << text;
  }
}

TEST(AddressText, CheckAddressTextReadsFourFieldsAsTheRowCheckDoes) {
  // "5" has no dot, so its first field counts as 0 and fails. The eleven-digit field saturates at
  // the largest 32-bit integer, which is still above 254, instead of wrapping to a value that
  // might pass.
  const std::pair<const char*, bool> cases[] = {
      {"192.0.2.1", true}, {"1.2.3", true},      {"1.2.3.4.5", true},  {"254.254.254.254", true},
      {"0.1.2.3", false},  {"1.2.3.255", false}, {"255.1.1.1", false}, {"", false},
      {"5", false},        {" 9.8.7.6", true},   {"1.-1.2.3", false},  {"1.2.3.99999999999", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(CheckAddressText(text), valid) << text;
}

TEST(AddressText, NumbersFollowTheStandardConversionWithItsShorthands) {
  // The last part fills all remaining bytes: "1.2.65535" fits its two, and 70000 does not. A
  // leading 0 means octal, so "010" is 8 and "08" stops at its second digit. A blank after the
  // address ends it without an error.
  const std::pair<const char*, uint32_t> cases[] = {
      {"192.0.2.1", 0xC0000201}, {"1.2.3", 0x01020003},     {"1.2", 0x01000002},
      {"16909060", 0x01020304},  {"0x7f.1", 0x7F000001},    {"010.0.0.1", 0x08000001},
      {"1.2.3.4.5", 0xFFFFFFFF}, {"256.1.1.1", 0xFFFFFFFF}, {"1.2.3.256", 0xFFFFFFFF},
      {"", 0xFFFFFFFF},          {"a.b.c.d", 0xFFFFFFFF},   {"08.1.1.1", 0xFFFFFFFF},
      {"1.2.3.4 ", 0x01020304},  {"1.2.65535", 0x0102FFFF}, {"1.2.70000", 0xFFFFFFFF},
      {"1..2", 0xFFFFFFFF},
  };
  for (const auto& [text, number] : cases) EXPECT_EQ(address_number(text), number) << text;
}

TEST_F(MainWindowTest, TheSystemMenuOpensTheAboutBox) {
  MainWindow& w = open();
  w.system_command(kAboutCommand);
  EXPECT_THAT(host_.modal_captions(), ElementsAre("About velto_ap"));
}

}  // namespace
}  // namespace velto::configtool
