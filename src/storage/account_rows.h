#pragma once
// Every row the database holds for one account, for the erase that follows the account's
// deletion on the server.

#include <string>

namespace engram {

// Erases, in one write transaction (all or nothing), every row of the account: the rows of
// every table that has a user_id column (found in the schema, so a table added later goes
// with the rest), and before them the rows keyed otherwise: the reminder state and the
// sent-file marks of the account's records, the sync marks (keys that end in the account's
// id) and the account's row in the users table. The collector's rows of the account's files
// stay, owned by nobody and emptied, so that no other account collects those files. Returns
// the number of records erased.
// Throws std::invalid_argument for a blank id, SqliteError when the database fails.
int EraseAccountRows(const std::string& user_id);

}  // namespace engram
