// The port range tool's dialog headless against a real in-memory store:
// start-up with its two missing-key failures, the fields it shows, and the
// store step on every way of closing, with the limit start port + number of
// ports < 256. What the tool wrote is read back from the store itself, and
// "nothing written" is a comparison of the whole store before and after.
#include "rangetool/range_dialog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/common/store_baseline.h"
#include "platform/store/store.h"

namespace velto::rangetool {
namespace {

using platform::user::Registry;

// The store is addressed by full paths, while start_up() hands the registry the bare layout
// constants; the "HKLM\\" prefix makes both name the same key.
const std::string kParameters = "HKLM\\" + std::string(layout::kIopParametersKey);
const std::string kPortService = "HKLM\\" + std::string(layout::kPortServiceKey);

// Every key and value of the store, for comparisons before and after.
std::vector<std::string> snapshot(const store::Store& store, const std::string& key = "HKLM") {
  // The key gets a row of its own, so that creating or deleting a key without values also changes
  // the snapshot.
  std::vector<std::string> rows{key};
  for (const store::Value& v : store.list_values(key)) {
    std::string row = key + " " + v.name + " " + std::to_string(static_cast<int>(v.type));
    for (uint8_t b : v.data) row += " " + std::to_string(b);
    rows.push_back(row);
  }
  for (const std::string& sub : store.list_subkeys(key)) {
    // Recurses depth first with the full path as the new key, so each row names its place and
    // equal value names under different keys stay apart.
    for (std::string& row : snapshot(store, key + "\\" + sub)) rows.push_back(std::move(row));
  }
  return rows;
}

// An absent value gives nullopt, which lets a test tell "never written" from a stored 0.
std::optional<uint32_t> stored_start_num(const store::Store& store) {
  const std::optional<store::Value> v = store.get_value(kParameters, layout::kStartNum);
  if (!v) return std::nullopt;
  return store::Store::as_dword(*v);
}

// Carries the dialog's caption and the icon besides the text, because the tests compare whole
// records with those the host collected.
ui::MessageBoxRecord box(std::string_view text) {
  return {std::string(text), std::string(kMessageCaption), ui::Icon::kNone};
}

// Member order matters: the registry refers to the store and the dialog to the registry and host,
// so the dialog must be built last and destroyed first. The constructor body creates the keys
// after the dialog exists, which works because the dialog opens them in start_up() and not when
// constructed.
struct Fixture {
  explicit Fixture(std::optional<uint32_t> max_port = 8,
                   std::optional<uint32_t> start_num = std::nullopt) {
    store.create_key(kParameters);
    store.create_key(kPortService);
    // With nullopt the key exists without its value; start-up then succeeds and the dialog keeps
    // the default it was constructed with.
    if (max_port)
      store.set_value(kPortService, layout::kMaxPort, layout::ValueType::REG_DWORD,
                      store::Store::dword_data(*max_port));
    if (start_num)
      store.set_value(kParameters, layout::kStartNum, layout::ValueType::REG_DWORD,
                      store::Store::dword_data(*start_num));
  }
  // Start-up and open, as the program does.
  void open() {
    // A failure returns from here before the dialog opens, since on_init_dialog() asserts that
    // start-up has succeeded.
    ASSERT_EQ(dialog.start_up(), 0);
    dialog.open();
  }
  store::Store store = store::Store::open(":memory:");
  Registry registry{store};
  ui::HeadlessHost host;
  RangeDialog dialog{registry, host};
};

TEST(RangeDialog, StoresTheStartPortOnlyWhileTheRangeStaysBelow256) {
  struct Case {
    uint32_t max_port;
    const char* typed;
    std::optional<uint32_t> stored;  // nullopt: refused, nothing written
  };
  // The limit is exclusive: 8 + 247 = 255 is stored, 8 + 248 = 256 is refused. There is no lower
  // bound: -5 + 8 = 3 passes, and -5 is stored as the unsigned 4294967291. The last row needs the
  // 64-bit sum, 2147483655, which does not fit in an int32_t.
  const Case cases[] = {
      {8, "247", 247},
      {8, "248", std::nullopt},
      {64, "191", 191},
      {64, "192", std::nullopt},
      {8, "0", 0},
      {8, "-5", static_cast<uint32_t>(-5)},
      {8, "2147483647", std::nullopt},  // the sum must not wrap round
  };
  for (const Case& c : cases) {
    for (bool enter : {true, false}) {
      // The store begins with 3, which no row expects as its result, so a value left untouched
      // cannot pass for a stored one.
      Fixture f(c.max_port, 3);
      f.open();
      f.dialog.type_text(RangeDialog::kStartPortId, c.typed);
      const std::vector<std::string> before = snapshot(f.store);
      if (enter) f.dialog.press_enter();
      if (!enter) f.dialog.press_escape();
      ASSERT_TRUE(f.dialog.ended()) << c.typed;
      // Ending the dialog writes nothing; destroying it runs on_destroy(), which does the range
      // check and the write.
      f.dialog.destroy();
      if (c.stored) {
        EXPECT_EQ(stored_start_num(f.store), c.stored) << c.max_port << " + " << c.typed;
        EXPECT_TRUE(f.host.boxes().empty()) << c.typed;
        continue;
      }
      EXPECT_EQ(snapshot(f.store), before) << c.max_port << " + " << c.typed;
      // Exactly one box on both paths: Enter's own check covers just the integer format, and the
      // range is tested once, in the store step.
      EXPECT_EQ(f.host.boxes(), std::vector{box(kRangeTooLargeMessage)}) << c.typed;
    }
  }
}

// 100 and 64 differ from the defaults 3 and 8 and from each other, so swapped fields or values
// that were never read would show.
TEST(RangeDialog, ShowsBothValuesWithTheNumberOfPortsDisabled) {
  Fixture f(64, 100);
  f.open();
  EXPECT_EQ(f.dialog.window_text(RangeDialog::kStartPortId), "100");
  EXPECT_EQ(f.dialog.window_text(RangeDialog::kMaxPortId), "64");
  EXPECT_TRUE(f.dialog.control(RangeDialog::kStartPortId).enabled);
  EXPECT_FALSE(f.dialog.control(RangeDialog::kMaxPortId).enabled);
  EXPECT_EQ(f.dialog.dialog_template().caption, "ZANIV SETUP");
  EXPECT_EQ(f.dialog.dialog_template().width_dlu, 190);
  EXPECT_EQ(f.dialog.dialog_template().height_dlu, 131);
  f.dialog.press_escape();
  f.dialog.destroy();
}

// Closing writes the start port even when nobody typed: the default 3 passes the check (3 + 8 =
// 11) and StartNum comes into being.
TEST(RangeDialog, WithoutValuesTheDefaultsShowAndEscapeStoresThree) {
  Fixture f(std::nullopt, std::nullopt);
  f.open();
  EXPECT_EQ(f.dialog.window_text(RangeDialog::kStartPortId), "3");
  EXPECT_EQ(f.dialog.window_text(RangeDialog::kMaxPortId), "8");
  f.dialog.press_escape();
  f.dialog.destroy();
  EXPECT_EQ(stored_start_num(f.store), 3u);
}

TEST(RangeDialog, EveryWayOfClosingStoresWhatWasTyped) {
  for (int way = 0; way < 3; ++way) {
    Fixture f(8, 3);
    f.open();
    // The blanks around the number are accepted, and the value stored is plain 42.
    f.dialog.type_text(RangeDialog::kStartPortId, "  42 ");
    if (way == 0) f.dialog.press_escape();
    if (way == 1) f.dialog.close_box();
    if (way == 2) f.dialog.press_enter();
    EXPECT_TRUE(f.dialog.ended()) << "way " << way;
    EXPECT_EQ(stored_start_num(f.store), 3u) << "nothing is written before the dialog goes";
    f.dialog.destroy();
    EXPECT_EQ(stored_start_num(f.store), 42u) << "way " << way;
  }
}

// The failed check leaves the dialog usable: after the correction the second Enter ends it, and 12
// + 8 = 20 is within the range.
TEST(RangeDialog, EnterWithANonIntegerKeepsTheDialogOpen) {
  Fixture f(8, 10);
  f.open();
  f.dialog.type_text(RangeDialog::kStartPortId, "12a");
  f.dialog.press_enter();
  EXPECT_FALSE(f.dialog.ended());
  const std::vector<ui::MessageBoxRecord> boxes = f.host.take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Please enter an integer.");
  f.dialog.type_text(RangeDialog::kStartPortId, "12");
  f.dialog.press_enter();
  EXPECT_TRUE(f.dialog.ended());
  f.dialog.destroy();
  EXPECT_EQ(stored_start_num(f.store), 12u);
}

// Escape skips the field check, so the single message comes from the store step. The failed field
// leaves start_port_ at 10, and the step goes on to write that value back.
TEST(RangeDialog, EscapeWithANonIntegerStoresTheValueReadBefore) {
  Fixture f(8, 10);
  f.open();
  f.dialog.type_text(RangeDialog::kStartPortId, "");
  f.dialog.press_escape();
  f.dialog.destroy();
  const std::vector<ui::MessageBoxRecord> boxes = f.host.take_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Please enter an integer.");
  EXPECT_EQ(stored_start_num(f.store), 10u);
}

TEST(RangeDialog, MissingKeyEndsStartUpWithItsMessageAndWritesNothing) {
  struct Case {
    const char* name;
    bool parameters_key;
    bool port_key;
    std::string_view message;
  };
  // Start-up opens the parameters key first, so with both keys missing its message is the one
  // shown, and the port key is not tried.
  const Case cases[] = {
      {"no keys", false, false, kNoParametersKeyMessage},
      {"no parameters key", false, true, kNoParametersKeyMessage},
      {"no port key", true, false, kNoPortKeyMessage},
  };
  for (const Case& c : cases) {
    store::Store store = store::Store::open(":memory:");
    if (c.parameters_key) store.create_key(kParameters);
    if (c.port_key) {
      store.set_value(kPortService, layout::kMaxPort, layout::ValueType::REG_DWORD,
                      store::Store::dword_data(8));
    }
    const std::vector<std::string> before = snapshot(store);
    Registry registry(store);
    ui::HeadlessHost host;
    {
      // The inner block destroys the dialog before the checks below, so a box or write during its
      // destruction would be caught too. In the last case the parameters key did open, yet
      // keys_open_ stays false, and that flag is what on_destroy() requires before storing.
      RangeDialog dialog(registry, host);
      EXPECT_EQ(dialog.start_up(), kExitMissingKey) << c.name;
    }
    EXPECT_EQ(host.boxes(), std::vector{box(c.message)}) << c.name;
    EXPECT_EQ(snapshot(store), before) << c.name;
  }
}

// The stores a new user meets: a fresh package's (the baseline alone) and
// the demo's (four ports mapped, then the baseline): the tool starts on both
// and shows the start port 3.
TEST(RangeDialog, StartsOnAFreshPackagesStoreAndOnTheDemos) {
  for (const bool demo : {false, true}) {
    store::Store store = store::Store::open(":memory:");
    // The mapped count goes in before the baseline, and the 4 expected below shows that the
    // baseline leaves an existing MaxPort alone.
    if (demo) {
      store.set_value(kPortService, layout::kMaxPort, layout::ValueType::REG_DWORD,
                      store::Store::dword_data(4));
    }
    (void)velto::host::WriteStoreBaseline(store);
    Registry registry(store);
    ui::HeadlessHost host;
    RangeDialog dialog(registry, host);
    ASSERT_EQ(dialog.start_up(), 0) << (demo ? "demo" : "fresh");
    dialog.open();
    EXPECT_TRUE(host.boxes().empty()) << (demo ? "demo" : "fresh");
    EXPECT_EQ(dialog.window_text(RangeDialog::kStartPortId), "3");
    EXPECT_EQ(dialog.window_text(RangeDialog::kMaxPortId), demo ? "4" : "8");
    dialog.press_escape();
    dialog.destroy();
  }
}

TEST(RangeDialog, AStoreThatRefusesTheStartPortSaysSo) {
  Fixture f;
  // The hook refuses writes made through the registry; the fixture filled the store directly, and
  // start-up just reads, so the first write it meets is the one on closing. 10 + 8 = 18 passes the
  // range check, which leaves the refusal as the sole cause of the box.
  f.registry.set_write_hook([](const platform::user::RegKey&, std::string_view) { return false; });
  f.open();
  f.dialog.type_text(RangeDialog::kStartPortId, "10");
  f.dialog.press_escape();
  f.dialog.destroy();
  EXPECT_EQ(f.host.boxes(), std::vector<ui::MessageBoxRecord>{box(kStoreFailedMessage)});
  EXPECT_EQ(stored_start_num(f.store), std::nullopt);
}

}  // namespace
}  // namespace velto::rangetool
