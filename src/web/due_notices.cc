/*
 * Keeps due reminders in one vector behind a mutex, in the order they were added: Add appends at
 * the back, For reads from the back and trimming cuts the front.
 */
#include "web/due_notices.h"

#include <algorithm>

namespace engram {

void DueNotices::Add(const std::vector<ReminderGroup>& groups, Instant at) {
  std::lock_guard lock(mutex_);
  for (const auto& group : groups) {
    for (const auto& r : group.Items) {
      if (r.Item.Id.empty() || !r.Item.UserId) continue;
      // Dropping the earlier notice first, then appending, moves a reminder that fires again to
      // the newest place.
      std::erase_if(notices_, [&](const Notice& n) {
        return n.Id == r.Item.Id && n.UserId == *r.Item.UserId;
      });
      notices_.push_back(Notice{*r.Item.UserId, r.Item.Id, r.Item.Title, r.Item.Todo,
                                r.Item.EventDate, r.RemindedCount + 1, at});
    }
  }
  // The cap counts the notices of all users together: at 203 the first 3 go, whoever they belong
  // to.
  if (notices_.size() > kMaxNotices)
    notices_.erase(notices_.begin(),
                   notices_.begin() + static_cast<std::ptrdiff_t>(notices_.size() - kMaxNotices));
}

void DueNotices::Remove(const std::string& user_id, const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::erase_if(notices_, [&](const Notice& n) {
    return n.UserId == user_id && std::find(ids.begin(), ids.end(), n.Id) != ids.end();
  });
}

std::vector<DueNotices::Notice> DueNotices::For(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Notice> out;
  for (auto it = notices_.rbegin(); it != notices_.rend(); ++it)
    if (it->UserId == user_id) out.push_back(*it);
  return out;
}

}  // namespace engram
