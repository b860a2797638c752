#include "storage/account_rows.h"

#include <stdexcept>
#include <vector>

#include "storage/db.h"
#include "storage/sqlite.h"
#include "storage/sync_store.h"
#include "util/text.h"

namespace engram {
namespace {

constexpr const char* kUserColumn = "user_id";

// Tables are named by the schema of our own file; quoted all the same.
std::string QuotedName(const std::string& name) {
  return "\"" + ReplaceAll(name, "\"", "\"\"") + "\"";
}

std::vector<std::string> TablesWithUserColumn(Connection& c) {
  std::vector<std::string> tables;
  auto st = c.Prepare(
      "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' "
      "ESCAPE '\\' "
      "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = :column) ORDER BY "
      "m.name");
  st.Bind(":column", kUserColumn);
  while (st.Step()) tables.push_back(st.Text(0));
  return tables;
}

bool TableExists(Connection& c, const char* name) {
  auto st = c.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name");
  st.Bind(":name", name);
  return st.Step();
}

}  // namespace

int EraseAccountRows(const std::string& user_id) {
  if (IsBlank(user_id)) throw std::invalid_argument("no account to erase");
  Db::RecordWrite counted;
  auto c = Db::Open();
  Transaction tx(c);
  auto run = [&](const std::string& sql) {
    auto st = c.Prepare(sql);
    st.Bind(":uid", user_id);
    st.Run();
    return c.Changes();
  };
  // Keyed by the account's records, so they go before the records.
  run("DELETE FROM reminder_state WHERE item_id IN (SELECT id FROM items WHERE user_id = :uid)");
  run("DELETE FROM sync_files WHERE name IN "
      "(SELECT stored_name FROM items WHERE user_id = :uid AND stored_name IS NOT NULL)");
  {
    const std::string suffix = std::string(1, SyncStore::kKeySeparator) + user_id;
    auto st = c.Prepare("DELETE FROM sync_meta WHERE substr(key, -length(:suffix)) = :suffix");
    st.Bind(":suffix", suffix);
    st.Run();
  }
  // The collector's files of the account stay claimed, by nobody: a deleted account's meeting
  // notes never become another account's records. What it knew of them goes.
  {
    auto st = c.Prepare(
        "UPDATE collected_files SET user_id = '', modified = 0, size = 0, fingerprint = '' WHERE "
        "user_id = :uid");
    st.Bind(":uid", user_id);
    st.Run();
  }
  // The accounts' own table, when the accounts part of the app has made it.
  if (TableExists(c, "users")) run("DELETE FROM users WHERE id = :uid");
  const int records = run("DELETE FROM items WHERE user_id = :uid");
  for (const auto& table : TablesWithUserColumn(c)) {
    if (table != "items")
      run("DELETE FROM " + QuotedName(table) + " WHERE " + kUserColumn + " = :uid");
  }
  tx.Commit();
  return records;
}

}  // namespace engram
