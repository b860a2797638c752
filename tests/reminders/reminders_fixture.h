#pragma once
// What the reminder tests share: records that carry a to-do, and the reminder service of a test
// that drives the local API.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "reminders/reminder_service.h"
#include "storage/item.h"
#include "util/instant.h"

namespace engram::testing {

// A record titled after its id whose text and to-do are todo.
inline Item TodoItem(const std::string& id, const std::string& todo, std::vector<std::string> tags,
                     Instant created) {
  Item item;
  item.Id = id;
  item.Title = "Title " + id;
  item.Content = todo;
  item.Todo = todo;
  item.Tags = std::move(tags);
  item.CreatedAt = item.UpdatedAt = created;
  return item;
}

// An API fixture (with memory_, api_ and a manual clock_) whose API has a reminder service,
// started at SetUp with reminders off and disposed of at TearDown.
template <typename ApiFixture>
class WithReminders : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ReminderService::Options o;
    o.clock = this->clock_;
    reminders_ = std::make_shared<ReminderService>(this->memory_, o);
    reminders_->Configure(false, 30);
    this->api_->SetReminders(reminders_);
  }
  void TearDown() override {
    reminders_->Dispose();
    this->api_->SetReminders(nullptr);
    reminders_.reset();
    ApiFixture::TearDown();
  }

  std::shared_ptr<ReminderService> reminders_;
};

}  // namespace engram::testing
