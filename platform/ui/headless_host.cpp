// The dialog host of tests: message boxes are recorded and answered OK at
// once, nested modal dialogs run through the test's drivers, and work posted
// from other threads waits until the test pumps it.
#include <mutex>
#include <utility>

#include "platform/ui/dialog.h"

namespace velto::ui {

struct HeadlessHost::Shared {
  std::mutex mutex;
  // Posted tasks with the lifetime of their dialog. Guarded by mutex.
  std::vector<std::pair<std::weak_ptr<const void>, std::function<void()>>> tasks;
};

HeadlessHost::HeadlessHost() : shared_(std::make_shared<Shared>()) {}
HeadlessHost::~HeadlessHost() = default;

int HeadlessHost::message_box(Dialog& /*owner*/, const MessageBoxRecord& box) {
  boxes_.push_back(box);
  return IDOK;
}

int HeadlessHost::run_modal(Dialog& dialog) {
  modal_captions_.push_back(dialog.dialog_template().caption);
  dialog.open();
  if (!dialog.ended()) {
    if (drivers_.empty()) {
      dialog.press_escape();
    } else {
      ModalDriver driver = std::move(drivers_.front());
      drivers_.erase(drivers_.begin());
      driver(dialog);
    }
  }
  // A driver that left the dialog open stands for a user who closed it.
  if (!dialog.ended()) dialog.close_box();
  dialog.destroy();
  return dialog.result().value_or(IDCANCEL);
}

void HeadlessHost::post(Dialog& dialog, std::function<void()> task) {
  std::lock_guard lock(shared_->mutex);
  shared_->tasks.emplace_back(dialog.lifetime(), std::move(task));
}

void HeadlessHost::drive_modal(ModalDriver driver) {
  drivers_.push_back(std::move(driver));
}

int HeadlessHost::pump() {
  decltype(Shared::tasks) tasks;
  {
    std::lock_guard lock(shared_->mutex);
    tasks.swap(shared_->tasks);
  }
  int ran = 0;
  for (auto& [lifetime, task] : tasks) {
    if (lifetime.expired()) continue;
    task();
    ++ran;
  }
  return ran;
}

std::vector<MessageBoxRecord> HeadlessHost::take_boxes() {
  return std::exchange(boxes_, {});
}

}  // namespace velto::ui
