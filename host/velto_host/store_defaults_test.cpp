// The store's values that the port driver replaces with its defaults, as
// velto-host names them at start.
#include "host/velto_host/store_defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/store_layout.h"

namespace velto::host {
namespace {

using store::Store;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fills an in-memory store under the port service's key and compares the lines StoreDefaultsInUse
// returns, text and order included. MaxPort's line comes first, then each port's address before
// its start number.
const std::string kKey = "HKLM\\" + std::string(layout::kPortServiceKey);

void dword(Store& store, const char* name, uint32_t value) {
  store.set_value(kKey, name, layout::ValueType::REG_DWORD, Store::dword_data(value));
}

TEST(StoreDefaults, NamesWhatIsMissingOrNotANumberAndWhatTheDriverUsesInstead) {
  Store store = Store::open(":memory:");
  dword(store, "MaxPort", 2);
  dword(store, "StartNum1", 1);
  dword(store, "dAddress1", 0x7F000002);
  EXPECT_THAT(StoreDefaultsInUse(store),
              ElementsAre("dAddress2 is missing: the default 0.0.0.3 is used",
                          "StartNum2 is missing: the default 3 is used"));
  // The text is longer than four bytes, so it is not read as a number and the default holds. The
  // two bytes 2 and 0 on the next line are read little-endian as 2.
  store.set_value(kKey, "dAddress2", layout::ValueType::REG_SZ, Store::sz_data("10.0.0.1"));
  store.set_value(kKey, "StartNum2", layout::ValueType::REG_BINARY, {2, 0});
  EXPECT_THAT(StoreDefaultsInUse(store),
              ElementsAre("dAddress2 is not a REG_DWORD: the default 0.0.0.3 is used",
                          "StartNum2 is not a REG_DWORD: its bytes are read as 2"));
  dword(store, "dAddress2", 0);
  dword(store, "StartNum2", 0);
  EXPECT_THAT(StoreDefaultsInUse(store), IsEmpty());  // 0: not in use, stated so
}

TEST(StoreDefaults, AStoreWithoutMaxPortHasEightPorts) {
  Store store = Store::open(":memory:");
  const std::vector<std::string> lines = StoreDefaultsInUse(store);
  // One line for MaxPort and two for each of the eight default ports, 17 in all.
  ASSERT_EQ(lines.size(), 1u + 8 * 2);
  EXPECT_EQ(lines.front(), "MaxPort is missing: the default 8 is used");
  EXPECT_EQ(lines.back(), "StartNum8 is missing: the default 3 is used");
}

}  // namespace
}  // namespace velto::host
