#pragma once
// The open to-dos that the reminder lists leave out while they are snoozed. A to-do is open
// while its record carries a to-do text (the records' to-do filter and the settings' count read
// it so); the reminder service lists only the ones it may remind of now, so the page names the
// snoozed ones beside them and every view counts the same open to-dos.

#include <vector>

#include "storage/item.h"

namespace engram {

class ItemRepository;
class ReminderPort;

// The signed-in user's records with an open to-do that the reminder service holds back now and
// has not closed, newest first.
std::vector<Item> SnoozedTodos(ReminderPort& reminders, const ItemRepository& repo);

}  // namespace engram
