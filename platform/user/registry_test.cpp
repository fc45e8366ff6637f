// The registry API over the store: which results open, create, query and set
// give for present, missing, short-buffered and damaged keys and values.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/user/registry.h"

namespace velto::platform::user {
namespace {

using layout::ValueType;
using ::testing::ElementsAre;

// The path carries no root because Registry puts "HKLM\" in front of it on each call. Code that
// asks the store directly has to add that prefix itself.
constexpr std::string_view kKey = "SYSTEM\\CurrentControlSet\\Services\\VELTOPORT";

TEST(UserRegistry, OpenNeedsTheKeyAndCreateMakesItWithItsParents) {
  auto store = store::Store::open(":memory:");
  Registry registry(store);
  RegKey key;
  // A missing key returns before open_key assigns key.path, so key stays empty until create_key
  // fills it.
  EXPECT_EQ(registry.open_key(kKey, key), RegResult::kNotFound);
  EXPECT_EQ(registry.create_key(kKey, key), RegResult::kSuccess);
  EXPECT_EQ(key.path, kKey);
  RegKey again;
  // The lookup ignores case, but a successful open stores the caller's spelling in again.path, not
  // the one the key was created with.
  EXPECT_EQ(registry.open_key("system\\currentcontrolset\\services\\veltoport", again),
            RegResult::kSuccess);
  // Only the full path was created, so this open succeeds only if create_key also made the
  // parents.
  EXPECT_EQ(registry.open_key("SYSTEM\\CurrentControlSet", again), RegResult::kSuccess);
  EXPECT_EQ(registry.create_key(kKey, again), RegResult::kSuccess);  // exists: opened
}

TEST(UserRegistry, QueryGivesTypeAndSizeAndRefusesABufferTooSmall) {
  auto store = store::Store::open(":memory:");
  Registry registry(store);
  RegKey key;
  ASSERT_EQ(registry.create_key(kKey, key), RegResult::kSuccess);
  ASSERT_EQ(
      registry.set_value(key, "PortIp1", ValueType::REG_SZ, std::vector<uint8_t>{'1', '.', '2', 0}),
      RegResult::kSuccess);
  ASSERT_EQ(registry.set_dword(key, "MaxPort", 16), RegResult::kSuccess);
  // set_value does not check the size against the type, which lets a two-byte REG_DWORD in for the
  // query_dword check below.
  ASSERT_EQ(registry.set_value(key, "Odd", ValueType::REG_DWORD, std::vector<uint8_t>{1, 2}),
            RegResult::kSuccess);
  struct Case {
    const char* name;
    size_t buffer_bytes;
    RegResult result;
    size_t length;
    ValueType type;
  };
  // In the StartNum1 row, 99 and REG_NONE are the loop's own starting values: query_value returns
  // kNotFound before it writes either output. With kMoreData both are already written, so the
  // three-byte row still expects length 4.
  const Case cases[] = {
      {"PortIp1", 64, RegResult::kSuccess, 4, ValueType::REG_SZ},
      {"PortIp1", 4, RegResult::kSuccess, 4, ValueType::REG_SZ},   // exactly fits
      {"PortIp1", 3, RegResult::kMoreData, 4, ValueType::REG_SZ},  // one byte short
      {"portip1", 64, RegResult::kSuccess, 4, ValueType::REG_SZ},  // names ignore case
      {"MaxPort", 4, RegResult::kSuccess, 4, ValueType::REG_DWORD},
      {"StartNum1", 4, RegResult::kNotFound, 99, ValueType::REG_NONE},
  };
  for (const Case& c : cases) {
    // No byte of the stored values is 0xEE, so even a partial copy into a short buffer would show.
    std::vector<uint8_t> buffer(c.buffer_bytes, 0xEE);
    ValueType type = ValueType::REG_NONE;
    size_t length = 99;
    EXPECT_EQ(registry.query_value(key, c.name, buffer, &type, &length), c.result) << c.name;
    EXPECT_EQ(length, c.length) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    if (c.result == RegResult::kMoreData) {
      EXPECT_EQ(buffer, std::vector<uint8_t>(c.buffer_bytes, 0xEE)) << "left as it was";
    }
  }
  EXPECT_EQ(registry.query_dword(key, "MaxPort"), 16u);
  EXPECT_EQ(registry.query_dword(key, "Odd"), std::nullopt);      // a DWORD of 2 bytes
  EXPECT_EQ(registry.query_dword(key, "PortIp1"), std::nullopt);  // 4 bytes, but text
  EXPECT_EQ(registry.query_dword(key, "Absent"), std::nullopt);
  // The data lands little-endian, as the drivers read it.
  ASSERT_EQ(registry.set_dword(key, "dAddress1", 0xC0000201), RegResult::kSuccess);
  // Reading the raw bytes from the store fixes the byte order itself; query_dword would hide a
  // swap made alike in writing and reading. 0xC0000201 is stored lowest byte first: 01, 02, 00,
  // C0.
  EXPECT_THAT(store.get_value("HKLM\\" + std::string(kKey), "dAddress1")->data,
              ElementsAre(0x01, 0x02, 0x00, 0xC0));
}

TEST(UserRegistry, AStoreErrorIsAFailedCallNotAnException) {
  auto store = store::Store::open(":memory:");
  Registry registry(store);
  RegKey key;
  ASSERT_EQ(registry.create_key(kKey, key), RegResult::kSuccess);
  const std::string too_long(store::kMaxKeyNameBytes + 1, 'k');
  RegKey bad;
  EXPECT_EQ(registry.create_key(too_long, bad), RegResult::kFailed);
  // The key and the four-byte data are valid here, so only the name, one byte over its limit, can
  // cause the failure.
  EXPECT_EQ(registry.set_value(key, std::string(store::kMaxValueNameBytes + 1, 'v'),
                               ValueType::REG_DWORD, store::Store::dword_data(1)),
            RegResult::kFailed);
  EXPECT_EQ(registry.set_value(key, "Big", ValueType::REG_BINARY,
                               std::vector<uint8_t>(store::kMaxValueDataBytes + 1)),
            RegResult::kFailed);
}

}  // namespace
}  // namespace velto::platform::user
