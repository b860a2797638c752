#pragma once
// A record's row of the records table: its columns, and reading a row into an Item. Shared by
// the repository's writes (item_repository.cc), its queries (item_queries.cc) and the row
// mapping (item_rows.cc); nothing else needs it.

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/item.h"
#include "storage/sqlite.h"

namespace engram::item_rows {

inline constexpr const char* kColumns =
    "id, title, content, summary, tags, people, event_date, todo, file_name, stored_name, "
    "mime_type, "
    "status, content_type, source_type, index_status, indexed_at, index_error, created_at, "
    "updated_at, "
    "origin, source_id, user_id, edited_fields, edited_at";

// "SELECT <every column> FROM items " + tail.
std::string Select(const std::string& tail);

// A row whose stored times cannot be read: older files may hold such rows.
class UnreadableRow : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Column positions of one statement's result, found by name once.
class RowMap {
 public:
  explicit RowMap(const Statement& st);
  int operator[](std::size_t field) const { return index_[field]; }

 private:
  std::array<int, 24> index_{};
};

// The record of the current row; throws UnreadableRow when its times cannot be read.
Item ReadMapped(const Statement& st, const RowMap& m);
// Reads every row; a row whose times cannot be read is skipped with one warning.
std::vector<Item> ReadAll(Statement& st);
// The first column of every row.
std::vector<std::string> ReadIds(Statement& st);

}  // namespace engram::item_rows
