// The window's search in virtual time on the simulated network: the list
// shows the answers that came within the window's 3000 ms wait, in table
// order, and answers that come later are added when they come; a double
// click opens the info dialog of the server its row shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configtool/discovery_testing.h"
#include "configtool/info_dialog.h"
#include "configtool/main_window.h"
#include "deviceserver/sim_runner.h"
#include "platform/user/sim_services.h"

namespace velto::configtool {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kServerA = 0xC000020A;  // 192.0.2.10
constexpr uint32_t kServerB = 0xC000020B;  // 192.0.2.11
constexpr int64_t k100nsPerMs = 10'000;

class MainWindowSearch : public platform::sim::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ui::set_program_name("velto-ap");
    registry_ = std::make_unique<platform::user::Registry>(store());
    services_ = std::make_unique<platform::user::SimServices>(kernel(), *registry_,
                                                              kernel().network().host_ip());
    window_ = std::make_unique<MainWindow>(*services_, host_);
    window_->open();
  }
  void TearDown() override {
    window_.reset();  // stops a search that still runs
    services_.reset();
    SimTest::TearDown();
  }
  // "address name" of each row.
  std::vector<std::string> rows() const {
    std::vector<std::string> all;
    for (const auto& cells : window_->control(kServerList).rows)
      all.push_back(cells.at(0) + " " + (cells.size() > 1 ? cells[1] : "?"));
    return all;
  }
  int64_t now_ms() { return kernel().query_system_time() / k100nsPerMs; }
  void sleep_ms(int64_t ms) { (void)kernel().delay_execution_thread(platform::relative_ms(ms)); }

  std::unique_ptr<platform::user::Registry> registry_;
  std::unique_ptr<platform::user::SimServices> services_;
  ui::HeadlessHost host_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(MainWindowSearch, ListsWhatCameInTheWaitAndLaterAnswersWhenTheyCome) {
  deviceserver::SimRunner emulated(kernel(), {.ports = 3, .name = "exactly-twenty-chars"},
                                   kServerA);
  emulated.set_answers_discovery(true);
  ASSERT_EQ(emulated.start(), platform::STATUS_SUCCESS);
  ScriptedServer scripted(kernel(), kServerB);
  auto script = services_->start_thread("scripted server", [&] {
    ASSERT_TRUE(scripted.take_query());
    scripted.sleep_ms(2500);
    scripted.send(answer("in-time"));
    scripted.sleep_ms(1000);  // 3.5 s after the query: after the list was filled
    scripted.send(answer("late"));
  });

  const int64_t clicked = now_ms();
  window_->click(kSearch);
  EXPECT_EQ(now_ms() - clicked, 3000);  // the window's wait
  EXPECT_THAT(rows(), ElementsAre("192.0.2.10 exactly-twenty-chars", "192.0.2.11 in-time"));
  host_.pump();
  EXPECT_EQ(rows().size(), 2u);  // what was shown is not shown twice

  sleep_ms(1000);
  host_.pump();
  EXPECT_THAT(rows(), ElementsAre("192.0.2.10 exactly-twenty-chars", "192.0.2.11 in-time",
                                  "192.0.2.11 late"));
  script->join();

  // A double click opens the info dialog of the row's server.
  window_->double_click(kServerList);  // nothing selected: nothing opens
  EXPECT_THAT(host_.modal_captions(), IsEmpty());
  window_->select_row(kServerList, 0);
  std::string shown;
  host_.drive_modal([&](ui::Dialog& info) {
    shown = info.window_text(InfoDialog::kServerNameId) + " " +
            info.window_text(InfoDialog::kAddressId) + " [" +
            info.window_text(InfoDialog::kComListId) + "]";
    info.press_escape();
  });
  window_->double_click(kServerList);
  EXPECT_THAT(host_.modal_captions(), ElementsAre("VELTO-INFO"));
  EXPECT_EQ(shown, "exactly-twenty-chars 192.0.2.10 [ COM1 COM2 COM3]");
  emulated.stop();
}

TEST_F(MainWindowSearch, ANewSearchWithNoAnswerEmptiesTheList) {
  ScriptedServer scripted(kernel(), kServerB);
  auto script = services_->start_thread("scripted server", [&] {
    ASSERT_TRUE(scripted.take_query());
    scripted.send(answer("first"));
  });
  window_->click(kSearch);
  EXPECT_THAT(rows(), ElementsAre("192.0.2.11 first"));
  script->join();
  sleep_ms(3000);  // the first search's quiet time ends
  window_->click(kSearch);
  EXPECT_THAT(rows(), IsEmpty());
  sleep_ms(4000);
  host_.pump();
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_EQ(services_->exit_code(), std::nullopt);
}

}  // namespace
}  // namespace velto::configtool
