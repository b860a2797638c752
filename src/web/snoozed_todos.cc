#include "web/snoozed_todos.h"

#include <string>
#include <unordered_set>

#include "storage/item_repository.h"
#include "util/instant.h"
#include "web/reminder_port.h"

namespace engram {

std::vector<Item> SnoozedTodos(ReminderPort& reminders, const ItemRepository& repo) {
  // The to-dos first: one written after this read is not taken for a snoozed one.
  std::vector<Item> open = repo.OpenTodos();
  std::unordered_set<std::string> held;
  for (const ReminderItem& r : reminders.Active(true)) held.insert(r.Item.Id);
  for (const auto& done : reminders.DoneSince(ZeroInstant())) held.insert(done.ItemId);
  std::vector<Item> out;
  for (Item& item : open)
    if (!held.count(item.Id)) out.push_back(std::move(item));
  return out;
}

}  // namespace engram
