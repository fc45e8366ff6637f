// The info dialog headless, and the browser it starts: the three texts a
// server record gives, "&Setting" starting the browser with the address as
// its only argument while the dialog stays open, the fallback to the
// desktop's opener, and the message when nothing can be started. The store is
// a real in-memory one; the services record the processes they are asked to
// start.
#include "configtool/info_dialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "configtool/browser.h"
#include "configtool/tool_testing.h"
#include "platform/store/store.h"

namespace velto::configtool {
namespace {

using Argv = std::vector<std::string>;

// The store's calls in these tests take the key with its root in front, which kBrowserAppPathKey
// does not carry.
const std::string kAppPathKey = "HKLM\\" + std::string(kBrowserAppPathKey);

// Builds a record as discovery would leave it, with no port flags set by this helper. The name is
// copied without its NUL and without a length check, so it must fit the name field: a longer one
// would run on into the port flags. The address must be shorter than its field, since strncpy adds
// no NUL when the text fills it.
ServerRecord make_record(const char* address, const char* name) {
  ServerRecord record;
  std::strncpy(record.address, address, sizeof record.address);
  record.answer[0] = 2;
  std::memcpy(record.answer + kServerNameOffset, name, std::strlen(name));
  return record;
}

// The store is a reference into the services, so the services must be declared before it: members
// are initialised in the order of declaration. Each test, or each pass of a loop, makes its own
// fixture and so starts with empty records of processes and message boxes.
struct Fixture {
  FakeServices services;
  store::Store& store = services.store();
  ui::HeadlessHost host;
};

// Checks the text builder alone, without opening a dialog.
TEST(InfoDialog, ComListNamesOnlyPortsWhoseByteIsOne) {
  struct Case {
    // Offsets count from the start of the answer, not from the first flag: 25 is COM1 and 40 is
    // COM16, so offset n means port n - 24.
    std::vector<std::pair<size_t, uint8_t>> bytes;  // answer offset, value
    const char* expected;
  };
  // The rows cover no port at all, a 2 between two ones that must be skipped, the last flag, and
  // the values 255 and 0, which must not count either.
  const Case cases[] = {
      {{}, ""},
      {{{25, 1}, {26, 2}, {27, 1}}, " COM1 COM3"},
      {{{25, 1}, {26, 1}, {40, 1}}, " COM1 COM2 COM16"},
      {{{40, 1}, {30, 255}, {31, 0}}, " COM16"},
  };
  for (const Case& c : cases) {
    ServerRecord record = make_record("192.0.2.10", "DS");
    for (auto [offset, value] : c.bytes) record.answer[offset] = value;
    EXPECT_EQ(com_list(record), c.expected) << "expected " << c.expected;
  }
}

// Guards the border between the name and the port flags, which lie next to each other in the
// answer with no terminator required between them.
TEST(InfoDialog, FillsItsFieldsFromTheRecordWhenItOpens) {
  Fixture f;
  ServerRecord record = make_record("198.51.100.200", "");
  // A 20-character name without a NUL, followed by the port bytes.
  std::memcpy(record.answer + kServerNameOffset, "ABCDEFGHIJKLMNOPQRST", kServerNameBytes);
  // This is the byte right after the twentieth character. Reading the name as a NUL-terminated
  // string would pull it in, and the name check below would fail.
  record.answer[25] = 1;
  InfoDialog dialog(record, f.services, f.host);
  // Opening runs on_init_dialog, which fills the controls; the checks read the controls and not
  // the dialog's members.
  dialog.open();
  EXPECT_EQ(dialog.window_text(InfoDialog::kServerNameId), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(dialog.window_text(InfoDialog::kAddressId), "198.51.100.200");
  EXPECT_EQ(dialog.window_text(InfoDialog::kComListId), " COM1");
  dialog.destroy();
}

// The template is static data, so this needs neither a host nor a record.
TEST(InfoDialog, TemplateHoldsEveryControlWithItsCaption) {
  const ui::DialogTemplate t = InfoDialog::make_template();
  EXPECT_EQ(t.caption, "VELTO-INFO");
  EXPECT_EQ(t.width_dlu, 187);
  EXPECT_EQ(t.height_dlu, 120);
  // Gives the first control with the caption, or null. The group frame and the value fields all
  // have empty captions, so only labels and buttons can be told apart this way.
  auto find = [&](std::string_view caption) -> const ui::ControlTemplate* {
    for (const ui::ControlTemplate& c : t.controls) {
      if (c.caption == caption) return &c;
    }
    return nullptr;
  };
  for (const char* label : {"Server Name  :", "IP    Address  :", "RTTY  [COM]  :"}) {
    const ui::ControlTemplate* c = find(label);
    // Has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(c, nullptr) << label;
    EXPECT_TRUE(c->style & ui::kRightAlign) << label;
  }
  const ui::ControlTemplate* setting = find("&Setting");
  ASSERT_NE(setting, nullptr);
  // With IDOK the button reaches on_ok, and the default style checked next goes with Enter doing
  // the same.
  EXPECT_EQ(setting->id, ui::IDOK);
  EXPECT_TRUE(setting->style & ui::kDefaultButton);
  ASSERT_NE(find("&Close"), nullptr);
  EXPECT_EQ(find("&Close")->id, ui::IDCANCEL);
  // Every control lies inside the dialog.
  for (const ui::ControlTemplate& c : t.controls) {
    // The right and bottom edges are compared with the dialog's size; the buttons, for example,
    // end at 102 + 14 = 116 of 120. The ID in the message identifies controls whose caption is
    // empty.
    EXPECT_LE(c.rect.x + c.rect.width, t.width_dlu) << c.caption << " " << c.id;
    EXPECT_LE(c.rect.y + c.rect.height, t.height_dlu) << c.caption << " " << c.id;
  }
}

TEST(InfoDialog, SettingStartsTheBrowserAndStaysOpenCloseEndsIt) {
  // Enter and the "&Setting" button are the same command; Escape, "&Close"
  // and the close box all end the dialog.
  for (int way = 0; way < 3; ++way) {
    // A new fixture for each way of closing, so that the count of started processes begins at
    // zero.
    Fixture f;
    f.store.set_value(kAppPathKey, "", layout::ValueType::REG_SZ,
                      store::Store::sz_data("/opt/web browser/bin/browse"));
    // The record is a temporary that is gone after this statement; the dialog works on from its
    // own copies of the texts.
    InfoDialog dialog(make_record("192.0.2.10", "DS-1"), f.services, f.host);
    dialog.open();
    dialog.press_enter();
    dialog.click(InfoDialog::kSettingId);
    EXPECT_FALSE(dialog.ended());
    // The blank in the path must not split it: program and address stay two separate arguments.
    const Argv expected{"/opt/web browser/bin/browse", "192.0.2.10"};
    // One start comes from Enter and one from the click, and the two must be identical.
    EXPECT_EQ(f.services.started, (std::vector<Argv>{expected, expected}));
    EXPECT_TRUE(f.host.boxes().empty());
    if (way == 0) dialog.click(InfoDialog::kCloseId);
    if (way == 1) dialog.press_escape();
    if (way == 2) dialog.close_box();
    EXPECT_TRUE(dialog.ended()) << "way " << way;
    // All three ways give the same result, so a caller cannot tell them apart.
    EXPECT_EQ(dialog.result(), ui::IDCANCEL);
    dialog.destroy();
    EXPECT_EQ(f.services.started.size(), 2u) << "closing starts nothing";
  }
}

// The store has no browser entry and the opener is marked as missing, so both choices fail and
// on_ok has to show its warning.
TEST(InfoDialog, NothingStartedShowsTheMessageAndStaysOpen) {
  Fixture f;
  f.services.missing = {"xdg-open"};
  // The message box takes its title from the program name, which is why the expected record below
  // holds this text.
  ui::set_program_name("Velto_ap");
  InfoDialog dialog(make_record("192.0.2.10", "DS-1"), f.services, f.host);
  dialog.open();
  dialog.press_enter();
  EXPECT_FALSE(dialog.ended());
  EXPECT_EQ(f.host.take_boxes(), (std::vector<ui::MessageBoxRecord>{
                                     {"IE Path is not found!!", "Velto_ap", ui::Icon::kWarning}}));
  dialog.destroy();
}

// Which program opens the page, by what the store holds.
TEST(DeviceWebPage, BrowserByTheAppPathsEntryElseTheDesktopOpener) {
  // Tells apart a store without the key, a key that exists but holds no value, and a key with a
  // path; the first two must both lead to the opener.
  enum class Entry { kNoKey, kNoValue, kPath };
  struct Case {
    const char* name;
    Entry entry;
    std::string path;               // stored with its NUL
    std::set<std::string> missing;  // programs that will not start
    const char* address;
    WebPageLaunch launch;
    // Lists the attempts in order, including those that failed: a named browser that will not
    // start is followed by the opener.
    std::vector<Argv> started;
  };
  const std::string path63(63, 'b');  // with its NUL, exactly 64 bytes
  const std::string path64(64, 'b');
  // "xdg-open", a blank, the address and a NUL: one byte over 256.
  const std::string long_address(256 - 8 - 1 - 1 + 1, '1');
  // The limits are tested from both sides. A path of 63 characters plus NUL is used, while one of
  // 64 plus NUL is passed over for the opener. The long address has 247 characters, so the command
  // line needs 8 + 1 + 247 + 1 = 257 bytes and nothing is even tried. The table keeps only a
  // pointer to that address, so the string must outlive it.
  const Case cases[] = {
      {"no key",
       Entry::kNoKey,
       "",
       {},
       "192.0.2.7",
       WebPageLaunch::kOpenerStarted,
       {{"xdg-open", "192.0.2.7"}}},
      {"key without value",
       Entry::kNoValue,
       "",
       {},
       "192.0.2.7",
       WebPageLaunch::kOpenerStarted,
       {{"xdg-open", "192.0.2.7"}}},
      {"path with blanks",
       Entry::kPath,
       "C:\\Program Files\\Web\\web.exe",
       {},
       "192.0.2.7",
       WebPageLaunch::kBrowserStarted,
       {{"C:\\Program Files\\Web\\web.exe", "192.0.2.7"}}},
      {"path of 64 bytes",
       Entry::kPath,
       path63,
       {},
       "192.0.2.7",
       WebPageLaunch::kBrowserStarted,
       {{path63, "192.0.2.7"}}},
      {"path over 64 bytes",
       Entry::kPath,
       path64,
       {},
       "192.0.2.7",
       WebPageLaunch::kOpenerStarted,
       {{"xdg-open", "192.0.2.7"}}},
      {"named browser will not start",
       Entry::kPath,
       "/gone/browser",
       {"/gone/browser"},
       "192.0.2.7",
       WebPageLaunch::kOpenerStarted,
       {{"/gone/browser", "192.0.2.7"}, {"xdg-open", "192.0.2.7"}}},
      {"neither starts",
       Entry::kNoKey,
       "",
       {"xdg-open"},
       "192.0.2.7",
       WebPageLaunch::kNotStarted,
       {{"xdg-open", "192.0.2.7"}}},
      {"command line over 256 bytes",
       Entry::kNoKey,
       "",
       {},
       long_address.c_str(),
       WebPageLaunch::kNotStarted,
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The key is created for kNoValue too; only kPath goes on to store a value in it.
    if (c.entry != Entry::kNoKey) f.store.create_key(kAppPathKey);
    if (c.entry == Entry::kPath) {
      f.store.set_value(kAppPathKey, "", layout::ValueType::REG_SZ, store::Store::sz_data(c.path));
    }
    // Must be set before the launch, which is when the services decide whether a program starts.
    f.services.missing = c.missing;
    EXPECT_EQ(launch_device_web_page(f.services, c.address), c.launch) << c.name;
    EXPECT_EQ(f.services.started, c.started) << c.name;
  }
}

// Checks the exact edge: 127 + 1 + 127 + 1 = 256 bytes still gives a program and one argument, and
// one more character makes 257, for which the command comes back empty.
TEST(DeviceWebPage, CommandLineBoundCountsTheBlankAndTheNul) {
  EXPECT_EQ(web_page_command(std::string(127, 'p'), std::string(127, 'a')).size(), 2u);
  EXPECT_TRUE(web_page_command(std::string(127, 'p'), std::string(128, 'a')).empty());
}

}  // namespace
}  // namespace velto::configtool
