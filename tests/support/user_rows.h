#pragma once
// How many rows one user has in every table of the database that has a user column, found in
// the schema as it is now: a table added later is counted as well. Header only: for the test
// binaries that link the record store.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/db.h"

namespace engram::testing {

inline std::map<std::string, std::int64_t> RowsInUserTables(const std::string& uid) {
  auto c = Db::Open();
  std::vector<std::string> tables;
  {
    auto st = c.Prepare(
        "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' "
        "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) p WHERE p.name = 'user_id')");
    while (st.Step()) tables.push_back(st.Text(0));
  }
  std::map<std::string, std::int64_t> rows;
  for (const auto& table : tables) {
    auto st = c.Prepare("SELECT COUNT(*) FROM \"" + table + "\" WHERE user_id = :uid");
    st.Bind(":uid", uid);
    rows[table] = st.Step() ? st.Int64(0) : 0;
  }
  return rows;
}

}  // namespace engram::testing
