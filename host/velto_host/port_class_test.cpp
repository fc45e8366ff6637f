// The port-class installation: which consecutive COM names the child port
// devices get, from where they start, what other serial ports keep from
// them, and that a failure writes nothing.
#include "host/velto_host/port_class.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "common/store_layout.h"

namespace velto::host {
namespace {

using store::Store;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Runs InstallPortClass against an in-memory store and checks both the result it returns and what
// it left in the store. For each row of kCases the test first writes the start number and the
// SERIALCOMM entries, then installs and compares with the first number the row expects. An
// expected 0 selects the failure branch, in which no child key may exist. Two separate tests pin
// the first child's key and the wording of the problem.
const std::string kIopParameters = "HKLM\\" + std::string(layout::kIopParametersKey);
const std::string kSerialComm = "HKLM\\" + std::string(layout::kSerialCommKey);

// Ids are eight upper-case hex digits counted from zero, so index 10 becomes 0000000A.
std::vector<std::string> instances(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(fmt::format("{:08X}", i));
  return ids;
}

std::vector<std::string> names(uint32_t first, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("COM{}", first + i));
  return out;
}

struct Case {
  // Becomes the suffix of the test's name, so it has to be unique among the rows and free of
  // spaces and punctuation.
  const char* name;
  size_t children;
  std::optional<uint32_t> start_num;  // VELTOIOP's "StartNum"; nullopt: no value
  // SERIALCOMM entries: value name and COM name.
  std::vector<std::pair<std::string, std::string>> serial_comm;
  uint32_t first;  // 0: no names, a problem instead
};

// With COM8 held, four names from 7 cannot be 7 to 10 or 8 to 11, so the run starts at 9. Eight
// names from 248 end exactly at 255, while from 249 they would need 256. Two names from 253 with
// COM254 held fail because 253 and 254 both need it and 255 has no successor.
const Case kCases[] = {
    {"FromThreeWithoutAStartPort", 8, std::nullopt, {}, 3},
    {"FromTheStartPort", 4, 7, {}, 7},
    {"PastANameAnotherPortHolds", 4, 7, {{"\\Device\\Serial0", "COM8"}}, 9},
    {"OurOwnEntriesFromTheLastRunAreTakenAgain", 8, std::nullopt,
     {{"\\Device\\vcserial0", "COM3"}, {"\\Device\\vcserial1", "COM4"}}, 3},
    {"EntriesThatAreNoComNameHoldNothing", 2, 5, {{"\\Device\\Serial0", "LPT5"}}, 5},
    {"SixtyFourChildren", 64, std::nullopt, {}, 3},
    {"UpToCom255", 8, 248, {}, 248},
    {"NotPastCom255", 8, 249, {}, 0},
    {"AStartPortOfZeroIsNoComNumber", 2, 0, {}, 0},
    {"NoRoomLeftByOtherPorts", 2, 253, {{"\\Device\\Serial0", "COM254"}}, 0},
};

class PortClass : public ::testing::TestWithParam<Case> {};

TEST_P(PortClass, GivesTheLowestFreeConsecutiveNamesFromTheStartPort) {
  const Case& c = GetParam();
  Store store = Store::open(":memory:");
  // Without a start number the value stays absent, which is a different case from a stored 0: the
  // first gives COM3, the second a problem.
  if (c.start_num) {
    store.set_value(kIopParameters, layout::kStartNum, layout::ValueType::REG_DWORD,
                    Store::dword_data(*c.start_num));
  }
  for (const auto& [value, com] : c.serial_comm) {
    store.set_value(kSerialComm, value, layout::ValueType::REG_SZ, Store::sz_data(com));
  }
  const std::vector<std::string> ids = instances(c.children);
  const PortClassInstallation installed = InstallPortClass(store, ids);
  EXPECT_EQ(installed.first, c.first);
  if (c.first == 0) {
    ASSERT_TRUE(installed.problem);
    EXPECT_TRUE(installed.names.empty());
    for (const std::string& id : ids) {
      EXPECT_FALSE(store.key_exists(ChildParametersKey(id))) << "a failed installation wrote";
    }
    return;
  }
  // The streamed text is evaluated only when the expectation fails, so the optional is
  // dereferenced just when it holds a problem.
  EXPECT_FALSE(installed.problem) << *installed.problem;
  EXPECT_THAT(installed.names, ElementsAreArray(names(c.first, c.children)));
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto value = store.get_value(ChildParametersKey(ids[i]), layout::kPortName);
    // Ends the test at the first child without a name, since the lines below dereference the
    // value.
    ASSERT_TRUE(value) << ids[i];
    EXPECT_EQ(value->type, layout::ValueType::REG_SZ);
    EXPECT_EQ(Store::as_text(*value), fmt::format("COM{}", c.first + i));
  }
}

INSTANTIATE_TEST_SUITE_P(PortClass, PortClass, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first child's key is where the port driver looks for its first name.
TEST(PortClassKeys, TheFirstChildsKeyIsThePortDriversKey) {
  EXPECT_EQ(ChildParametersKey("00000000"),
            "HKLM\\" + std::string(layout::kFirstChildParametersKey));
}

TEST(PortClassProblems, SayWhatIsWrong) {
  Store store = Store::open(":memory:");
  // Eight names from 250 would end at 257, past the last number allowed.
  store.set_value(kIopParameters, layout::kStartNum, layout::ValueType::REG_DWORD,
                  Store::dword_data(250));
  const PortClassInstallation installed = InstallPortClass(store, instances(8));
  ASSERT_TRUE(installed.problem);
  EXPECT_THAT(*installed.problem, HasSubstr("no 8 free consecutive COM names from COM250 up to "
                                            "COM255"));
}

}  // namespace
}  // namespace velto::host
