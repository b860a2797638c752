/*
 * Turns result rows of the items table into Item values and binds an Item to a statement's named
 * parameters. Reading goes through a RowMap, which finds column positions by name, and ReadMapped,
 * which decodes lists and times. ReadAll shares one map across a whole result and skips rows with
 * unreadable times, while Read builds a map per call and lets the exception through.
 */
#include "storage/item_rows.h"

#include "storage/db.h"
#include "storage/item_repository.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace item_rows {
namespace {

// The order is a contract with ReadMapped, which addresses fields by position here: m[17] is
// created_at because that name stands at index 17. Moving a name means renumbering there. The
// order of columns in the SELECT is free.
constexpr std::array<const char*, 24> kFieldColumns = {
    "id",           "title",       "content",      "summary",     "tags",          "people",
    "event_date",   "todo",        "file_name",    "stored_name", "mime_type",     "status",
    "content_type", "source_type", "index_status", "indexed_at",  "index_error",   "created_at",
    "updated_at",   "origin",      "source_id",    "user_id",     "edited_fields", "edited_at"};

// Both NULL and unparsable text become UnreadableRow, the one exception type ReadAll skips a row
// for.
Instant ReadTime(const Statement& st, int col, const char* name) {
  if (st.IsNull(col)) throw UnreadableRow(std::string("item ") + name + " is NULL");
  std::string text = st.Text(col);
  auto t = ParseIsoToUtc(text);
  if (!t) throw UnreadableRow(std::string("item ") + name + " is not a time: " + text);
  return *t;
}

}  // namespace

std::string Select(const std::string& tail) {
  return std::string("SELECT ") + kColumns + " FROM items " + tail;
}

RowMap::RowMap(const Statement& st) {
  for (std::size_t i = 0; i < kFieldColumns.size(); ++i) {
    index_[i] = st.ColumnIndex(kFieldColumns[i]);
    // A plain runtime_error, not UnreadableRow: a missing column concerns the whole statement, so
    // ReadAll passes it on instead of skipping every row.
    if (index_[i] < 0)
      throw std::runtime_error(std::string("item column missing: ") + kFieldColumns[i]);
  }
}

Item ReadMapped(const Statement& st, const RowMap& m) {
  Item item;
  item.Id = st.Text(m[0]);
  item.Title = st.Text(m[1]);
  item.Content = st.Text(m[2]);
  item.Summary = st.Text(m[3]);
  item.Tags = Item::ParseJsonList(st.OptText(m[4]));
  item.People = Item::ParseJsonList(st.OptText(m[5]));
  item.EventDate = st.OptText(m[6]);
  item.Todo = st.OptText(m[7]);
  item.FileName = st.OptText(m[8]);
  item.StoredName = st.OptText(m[9]);
  item.MimeType = st.OptText(m[10]);
  item.Status = st.Text(m[11]);
  item.ContentType = st.OptText(m[12]);
  item.SourceType = st.OptText(m[13]);
  // Only NULL becomes pending here; a blank stored status is read as it stands, though Bind never
  // writes one.
  item.IndexStatus = st.IsNull(m[14]) ? std::string(kIndexPending) : st.Text(m[14]);
  item.IndexedAt = Db::ParseUtc(st.OptText(m[15]));
  item.IndexError = st.OptText(m[16]);
  item.CreatedAt = ReadTime(st, m[17], "created_at");
  item.UpdatedAt = ReadTime(st, m[18], "updated_at");
  item.Origin = st.OptText(m[19]);
  item.SourceId = st.OptText(m[20]);
  item.UserId = st.OptText(m[21]);
  item.EditedFields = Item::NormalizeEditedFields(Item::ParseJsonList(st.OptText(m[22])));
  item.EditedAt = Item::ParseJsonTimes(st.OptText(m[23]));
  return item;
}

std::vector<Item> ReadAll(Statement& st) {
  std::vector<Item> out;
  std::optional<RowMap> map;
  while (st.Step()) {
    // Built at the first row, so an empty result never looks up its columns.
    if (!map) map.emplace(st);
    try {
      out.push_back(ReadMapped(st, *map));
    } catch (const UnreadableRow& e) {
      // The id is read straight from the row, since ReadMapped threw before returning an Item.
      LogWarning(std::string("skipping unreadable record ") + st.Text((*map)[0]) + ": " + e.what());
    }
  }
  return out;
}

std::vector<std::string> ReadIds(Statement& st) {
  std::vector<std::string> out;
  while (st.Step()) out.push_back(st.Text(0));
  return out;
}

}  // namespace item_rows

using item_rows::ReadMapped;
using item_rows::RowMap;

Item ItemRepository::Read(const Statement& row) { return ReadMapped(row, RowMap(row)); }

void ItemRepository::Bind(Statement& st, const Item& item) {
  st.Bind(":id", item.Id);
  st.Bind(":title", item.Title);
  st.Bind(":content", item.Content);
  st.Bind(":summary", item.Summary);
  st.Bind(":tags", Item::ToJsonList(item.Tags));
  st.Bind(":people", Item::ToJsonList(item.People));
  st.Bind(":event_date", item.EventDate);
  st.Bind(":todo", item.Todo);
  st.Bind(":file_name", item.FileName);
  st.Bind(":stored_name", item.StoredName);
  st.Bind(":mime_type", item.MimeType);
  st.Bind(":status", item.Status);
  st.Bind(":created_at", Db::Iso(item.CreatedAt));
  st.Bind(":updated_at", Db::Iso(item.UpdatedAt));
  st.Bind(":origin", item.Origin);
  st.Bind(":source_id", item.SourceId);
  st.Bind(":user_id", item.UserId);
  // The resolved types are stored, not the raw fields, and the item itself stays unchanged, so a
  // later read may give values that the bound item did not hold.
  st.Bind(":content_type", item.ResolveContentType());
  st.Bind(":source_type", item.ResolveSourceType());
  st.Bind(":index_status",
          IsBlank(item.IndexStatus) ? std::string(kIndexPending) : item.IndexStatus);
  st.Bind(":indexed_at",
          item.IndexedAt ? std::optional<std::string>(Db::Iso(*item.IndexedAt)) : std::nullopt);
  st.Bind(":index_error", item.IndexError);
  // Normalized on writing as on reading, so both directions apply the same form.
  st.Bind(":edited_fields", Item::ToJsonList(Item::NormalizeEditedFields(item.EditedFields)));
  st.Bind(":edited_at", Item::ToJsonTimes(item.EditedAt));
}

}  // namespace engram
