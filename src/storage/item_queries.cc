/*
 * Answers the read queries over the items table: lookups, pages, change lists, counts, and text or
 * filter searches. A query takes the user id from scope_, opens its own connection, prepares SQL
 * whose values travel as bound parameters, and turns the rows into items or ids, mostly through
 * the item_rows helpers. Filtered searches go through FilterClause, which adds SQL text and
 * parameters under matching tests. Full-text searches join items_fts to items by rowid and give an
 * empty list when that index is unavailable or the statement throws.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/item_rows.h"
#include "storage/sql_text.h"
#include "util/log.h"
#include "util/text.h"

namespace engram {
namespace {

using item_rows::kColumns;
using item_rows::ReadAll;
using item_rows::ReadIds;
using item_rows::ReadMapped;
using item_rows::RowMap;
using item_rows::Select;
using item_rows::UnreadableRow;

constexpr const char* kTodoCondition = "(todo IS NOT NULL AND trim(todo) <> '')";
// The tags are matched as text, never their stored JSON: a quote or bracket of the query
// matches only a tag that holds one.
constexpr const char* kTextCondition =
    "(title LIKE :pattern ESCAPE '\\' OR summary LIKE :pattern ESCAPE '\\' OR content LIKE "
    ":pattern ESCAPE '\\' "
    "OR tag_text(tags) LIKE :pattern ESCAPE '\\' OR todo LIKE :pattern ESCAPE '\\')";
// A whole tag, trimmed, ignoring case in every script (sql_functions.h).
constexpr const char* kTagCondition = "has_tag(tags, :tag)";
// The two conditions every structured selection starts with.
constexpr const char* kScopeCondition = "user_id = :uid";
constexpr const char* kLiveCondition = "id IS NOT NULL";

// Keeps v within lo..hi; with bounds 1 and 50, a v of 0 gives 1 and 80 gives 50. The lower bound
// matters for LIMIT, because SQLite reads a negative limit as no limit at all.
int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// Treats an absent value and a blank one alike, so a filter field holding only whitespace adds no
// condition and no parameter.
bool Blank(const std::optional<std::string>& s) { return !s || IsBlank(*s); }

}  // namespace

// The user id is part of the lookup, so a record of another user gives the same nullopt as an id
// that does not exist.
std::optional<Item> ItemRepository::Get(const std::string& id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE id = :id AND user_id = :uid LIMIT 1"));
  st.Bind(":id", id).Bind(":uid", uid);
  auto rows = ReadAll(st);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Finds the record by the id its source gave it. There is no ORDER BY, so the result is well
// defined only while a user has one row per source id, which the insert and sync paths check
// before they write.
std::optional<Item> ItemRepository::GetBySource(const std::string& source_id) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid AND source_id = :sid LIMIT 1"));
  st.Bind(":uid", uid).Bind(":sid", source_id);
  auto rows = ReadAll(st);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Returns the found records in whatever order SQLite yields them within a chunk, not in the order
// of ids. Ids that are unknown or belong to another user are simply absent, so a caller must match
// results by id and not by position.
std::vector<Item> ItemRepository::GetByIds(const std::vector<std::string>& ids) const {
  std::vector<std::string> unique;
  {
    std::unordered_set<std::string> seen;
    for (const auto& id : ids) {
      // insert reports true only for the first sighting, so a repeated id is queried once and its
      // record comes back once, even if the repeats would have fallen in different chunks.
      if (seen.insert(id).second) unique.push_back(id);
    }
  }
  // Without this an empty list would still open a connection, only to run no chunk.
  if (unique.empty()) return {};
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::vector<Item> out;
  // Bounded chunks keep every statement well below SQLite's parameter limit.
  constexpr std::size_t kChunk = 500;
  // 1,200 distinct ids run as three statements of 500, 500 and 200; end is capped at the list size
  // for the last one.
  for (std::size_t begin = 0; begin < unique.size(); begin += kChunk) {
    const std::size_t end = std::min(unique.size(), begin + kChunk);
    // The unary plus keeps the planner on the primary key instead of scanning every row of
    // the user through a user_id index.
    std::string sql = Select("WHERE +user_id = :uid AND id IN (");
    // Placeholder numbers restart in each chunk: the second begins at index 500, whose parameter
    // is again :id0. The binding loop below must use the same i - begin.
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) sql += ", ";
      sql += ":id" + std::to_string(i - begin);
    }
    sql += ")";
    auto st = c.Prepare(sql);
    st.Bind(":uid", uid);
    for (std::size_t i = begin; i < end; ++i)
      st.Bind((":id" + std::to_string(i - begin)).c_str(), unique[i]);
    auto rows = ReadAll(st);
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  return out;
}

// Builds one WHERE text and uses it for both the total and the page, so Total counts the matches
// before limit and offset cut the page out. An offset past the end gives no items but still the
// full total.
ItemPage ItemRepository::List(const std::string& query, const std::string& tag, int limit,
                              int offset) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::string where = std::string("WHERE ") + kScopeCondition;
  // Set only when the matching condition was added to the text, so these also tell the binder
  // which parameters the statement has.
  std::optional<std::string> pattern, tag_value;
  if (!IsBlank(query)) {
    where += std::string(" AND ") + kTextCondition;
    pattern = LikeContains(Trim(query));
  }
  // The tag argument has two reserved values: kTodoFilter selects records with a to-do instead of
  // a tag, and kAllFilter, like a blank tag, adds no condition. A real tag equal to either value
  // cannot be selected through this method.
  if (tag == kTodoFilter) {
    where += std::string(" AND ") + kTodoCondition;
  } else if (!IsBlank(tag) && tag != kAllFilter) {
    where += std::string(" AND ") + kTagCondition;
    tag_value = tag;
  }
  // Serves both statements below, because they share the WHERE text. The limit and offset stay
  // outside, since the count has no such parameters.
  auto bind = [&](Statement& st) {
    st.Bind(":uid", uid);
    if (pattern) st.Bind(":pattern", *pattern);
    if (tag_value) st.Bind(":tag", *tag_value);
  };
  ItemPage page;
  {
    auto st = c.Prepare("SELECT COUNT(*) FROM items " + where);
    bind(st);
    page.Total = st.Step() ? static_cast<int>(st.Int64(0)) : 0;
  }
  // The id breaks ties between equal created_at values. Without it, records of the same instant
  // could change places between two calls, and one could show on two pages or on none.
  auto st =
      c.Prepare(Select(where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset"));
  bind(st);
  // A limit of 0 or less still gives one record, and a negative offset starts at the first.
  st.Bind(":limit", Clamp(limit, 1, kMaxPage)).Bind(":offset", std::max(offset, 0));
  page.Items = ReadAll(st);
  return page;
}

// Compares origin exactly, so a row whose origin is NULL is not matched. The cap here is
// kMaxOriginList, separate from the page size used by List.
std::vector<Item> ItemRepository::ListByOrigin(const std::string& origin, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND origin = :origin ORDER BY created_at DESC LIMIT :limit"));
  st.Bind(":uid", uid).Bind(":origin", origin).Bind(":limit", Clamp(limit, 1, kMaxOriginList));
  return ReadAll(st);
}

namespace {
// Records at either end of a live relation of the user carrying the value in `column` (a
// fixed name from this file) whose other end exists: a deleted record's links select nothing.
std::string LinkedCondition(const char* column, const char* param) {
  // Selects one end of the relation when the other end is still a record of this user. For a
  // relation A to B, the first half yields A if B exists and the second yields B if A exists; with
  // B deleted, neither comes back. UNION drops ids that several relations yield.
  auto half = [&](const char* end, const char* other) {
    return std::string("SELECT r.") + end +
           " FROM relations r WHERE r.user_id = :uid AND r.deleted_at IS NULL AND r." + column +
           " = " + param + " AND EXISTS (SELECT 1 FROM items o WHERE o.id = r." + other +
           " AND o.user_id = :uid)";
  };
  return "id IN (" + half("from_record_id", "to_record_id") + " UNION " +
         half("to_record_id", "from_record_id") + ")";
}
}  // namespace

// The conditions of the set filters over the records table, joined with AND, and their
// parameters: From <= created_at < To, equal content and source type, a whole tag, a to-do,
// a live relation carrying the project or event id. The text is made of fixed pieces only.
class ItemRepository::FilterClause {
 public:
  explicit FilterClause(const SearchFilters& filters) : f_(filters) {
    if (f_.From) conditions_.push_back("created_at >= :from");
    if (f_.To) conditions_.push_back("created_at < :to");
    if (!Blank(f_.ContentType)) conditions_.push_back("content_type = :content_type");
    if (!Blank(f_.SourceType)) conditions_.push_back("source_type = :source_type");
    if (!Blank(f_.Tag)) conditions_.push_back(kTagCondition);
    if (f_.TodoOnly) conditions_.push_back(kTodoCondition);
    if (!Blank(f_.ProjectId)) conditions_.push_back(LinkedCondition("project_id", ":project"));
    if (!Blank(f_.EventId)) conditions_.push_back(LinkedCondition("event_id", ":event"));
  }
  bool Empty() const { return conditions_.empty(); }
  // Gives an empty string when no filter is set. A caller that puts AND in front must check Empty
  // first or know that a condition exists.
  std::string Sql() const { return Join(conditions_, " AND "); }
  // Binds the filters' parameters; the statement binds :uid itself.
  void Bind(Statement& st) const {
    // created_at is stored as text, so the bounds are bound in the text form of Db::Iso and
    // compared as strings; ISO times written in one format sort in time order.
    if (f_.From) st.Bind(":from", Db::Iso(*f_.From));
    if (f_.To) st.Bind(":to", Db::Iso(*f_.To));
    if (!Blank(f_.ContentType)) st.Bind(":content_type", *f_.ContentType);
    if (!Blank(f_.SourceType)) st.Bind(":source_type", *f_.SourceType);
    if (!Blank(f_.Tag)) st.Bind(":tag", *f_.Tag);
    if (!Blank(f_.ProjectId)) st.Bind(":project", *f_.ProjectId);
    if (!Blank(f_.EventId)) st.Bind(":event", *f_.EventId);
  }

 private:
  // A reference, not a copy: the filters must outlive this object, since Bind reads the values
  // after the constructor has built the text.
  const SearchFilters& f_;
  std::vector<std::string> conditions_;
};

// With both ids given, a record must satisfy both conditions, but each is its own subquery: one
// relation may carry the project and a different one the event.
ItemPage ItemRepository::ListByRelation(const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& event_id, int limit,
                                        int offset) const {
  // Without any id the WHERE text would match every record of the user, so a call with two blank
  // ids gives an empty page.
  if (Blank(project_id) && Blank(event_id)) return {};
  const std::string uid = scope_.Uid();
  std::vector<std::string> conditions = {kScopeCondition, kLiveCondition};
  if (!Blank(project_id)) conditions.push_back(LinkedCondition("project_id", ":project"));
  if (!Blank(event_id)) conditions.push_back(LinkedCondition("event_id", ":event"));
  const std::string where = "WHERE " + Join(conditions, " AND ");
  // One binding of :uid serves every place the name occurs, including the subqueries made by
  // LinkedCondition.
  auto bind = [&](Statement& st) {
    st.Bind(":uid", uid);
    if (!Blank(project_id)) st.Bind(":project", *project_id);
    if (!Blank(event_id)) st.Bind(":event", *event_id);
  };
  auto c = Db::Open();
  ItemPage page;
  {
    auto st =
        c.Prepare(Select(where + " ORDER BY created_at DESC, id DESC LIMIT :limit OFFSET :offset"));
    bind(st);
    st.Bind(":limit", Clamp(limit, 1, kMaxPage)).Bind(":offset", std::max(offset, 0));
    page.Items = ReadAll(st);
  }
  auto st = c.Prepare("SELECT COUNT(*) FROM items " + where);
  bind(st);
  page.Total = st.Step() && !st.IsNull(0) ? static_cast<int>(st.Int64(0)) : 0;
  return page;
}

// Both comparisons are strict, so a record created exactly at the given time appears in neither
// list. Both lists come back oldest first, which lets a caller put Before, the moment itself and
// After in a row.
ItemsAround ItemRepository::ListAround(Instant at, int before, int after) const {
  const std::string uid = scope_.Uid();
  const std::string at_text = Db::Iso(at);
  auto c = Db::Open();
  ItemsAround out;
  {
    // Descending order makes the limit keep the records nearest to the moment. With before = 2 and
    // records at 7, 8 and 9 o'clock around 10, the query gives 9, 8 and the reverse below turns
    // that into 8, 9.
    auto st = c.Prepare(
        Select("WHERE user_id = :uid AND created_at < :at ORDER BY created_at DESC LIMIT :n"));
    st.Bind(":uid", uid).Bind(":at", at_text).Bind(":n", Clamp(before, 0, kMaxAround));
    out.Before = ReadAll(st);
    std::reverse(out.Before.begin(), out.Before.end());
  }
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND created_at > :at ORDER BY created_at ASC LIMIT :n"));
  // The lower bound is 0 here, not 1 as for pages: a caller may ask for one side only, and LIMIT 0
  // returns no rows.
  st.Bind(":uid", uid).Bind(":at", at_text).Bind(":n", Clamp(after, 0, kMaxAround));
  out.After = ReadAll(st);
  return out;
}

// The limit reaches SQLite as given, without a clamp, so 0 returns nothing and a negative value
// returns every ready record.
std::vector<Item> ItemRepository::GetReady(int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND status = :ready ORDER BY created_at DESC LIMIT :n"));
  st.Bind(":uid", uid).Bind(":ready", kStatusReady).Bind(":n", limit);
  return ReadAll(st);
}

std::vector<Item> ItemRepository::GetPending() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st =
      c.Prepare(Select("WHERE user_id = :uid AND status = :pending ORDER BY created_at DESC"));
  st.Bind(":uid", uid).Bind(":pending", kStatusPending);
  return ReadAll(st);
}

// Reads two columns instead of whole items, which spares loading content when only the index state
// of each ready record is needed. The pairs hold the id first, then the status.
std::vector<std::pair<std::string, std::string>> ItemRepository::ReadyIndexStates() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT id, index_status FROM items WHERE user_id = :uid AND status = :ready "
      "ORDER BY created_at DESC");
  st.Bind(":uid", uid).Bind(":ready", kStatusReady);
  std::vector<std::pair<std::string, std::string>> out;
  while (st.Step()) out.emplace_back(st.Text(0), st.Text(1));
  return out;
}

namespace {
// The first ten characters of an ISO time are its year, month and day, so this drops the time of
// day.
std::string DateText(Instant t) { return Db::Iso(t).substr(0, 10); }
}  // namespace

// Starts at the beginning of the given day, whatever time date holds. The bound is the bare day
// text, and a stored time of that day is longer with the same prefix, so it compares as greater
// and is included.
std::vector<Item> ItemRepository::Since(Instant date, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND created_at >= :day ORDER BY created_at ASC LIMIT :n"));
  st.Bind(":uid", uid).Bind(":day", DateText(date)).Bind(":n", limit);
  return ReadAll(st);
}

// Both ends are inclusive, unlike the From and To filters of FilterClause, where the upper end is
// excluded.
std::vector<Item> ItemRepository::CreatedBetween(Instant from, Instant to,
                                                 const std::string& except_origin,
                                                 int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  // The NULL test is needed because NULL <> :origin is not true in SQL: without it, records that
  // have no origin would vanish along with those of the excluded one.
  auto st = c.Prepare(
      Select("WHERE user_id = :uid AND created_at >= :from AND created_at <= :to "
             "AND (origin IS NULL OR origin <> :origin) ORDER BY created_at ASC LIMIT :n"));
  st.Bind(":uid", uid)
      .Bind(":from", Db::Iso(from))
      .Bind(":to", Db::Iso(to))
      .Bind(":origin", except_origin);
  st.Bind(":n", limit);
  return ReadAll(st);
}

// Pages by time without splitting a group of equal times, so a caller can continue from the last
// time it received. The result may therefore be longer than limit. With limit 2 and rows a at t1,
// b and c at t2, the first query gives a and b and the second adds c.
std::vector<Item> ItemRepository::ListChangedSince(Instant since, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  std::vector<Item> rows;
  std::string last_time, last_id;
  int fetched = 0;
  {
    auto st = c.Prepare(Select(
        "WHERE user_id = :uid AND updated_at > :since ORDER BY updated_at ASC, id ASC LIMIT :n"));
    st.Bind(":uid", uid).Bind(":since", Db::Iso(since)).Bind(":n", limit);
    std::optional<RowMap> map;
    while (st.Step()) {
      // The column map is built from the statement at the first row and reused for the rest;
      // without rows it is never built.
      if (!map) map.emplace(st);
      ++fetched;
      // Taken before the row is parsed, so an unreadable row still counts toward the limit and
      // still moves the resume point. Slots 18 and 0 must stay updated_at and id, because the
      // second query compares them with those columns.
      last_time = st.Text((*map)[18]);
      last_id = st.Text((*map)[0]);
      try {
        rows.push_back(ReadMapped(st, *map));
      } catch (const UnreadableRow& e) {
        LogWarning("skipping unreadable record " + last_id + ": " + e.what());
      }
    }
  }
  // Fewer rows than the limit means the first query reached the end, so there is no group left to
  // complete.
  if (limit > 0 && fetched >= limit) {
    auto st = c.Prepare(
        Select("WHERE user_id = :uid AND updated_at = :last AND id > :id ORDER BY id ASC"));
    st.Bind(":uid", uid).Bind(":last", last_time).Bind(":id", last_id);
    auto more = ReadAll(st);
    std::move(more.begin(), more.end(), std::back_inserter(rows));
  }
  std::vector<Item> out;
  out.reserve(rows.size());
  for (auto& item : rows) {
    // SQL compared the stored text; this compares the parsed times. A row whose text sorts after
    // since but whose instant does not is dropped.
    if (item.UpdatedAt > since) out.push_back(std::move(item));
  }
  return out;
}

// Uses the change number as cursor instead of a time and returns it with each item, so the caller
// can pass the last one back in. Rows that UpsertSyncedMany stored with number 0 are not listed
// for a seq of 0 or more.
std::vector<Changed<Item>> ItemRepository::ListChangedAfter(std::int64_t seq, int limit) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT " + std::string(kColumns) +
                      ", change_seq FROM items WHERE user_id = :uid AND change_seq > :seq "
                      "ORDER BY change_seq ASC LIMIT :n");
  st.Bind(":uid", uid).Bind(":seq", seq).Bind(":n", limit);
  std::vector<Changed<Item>> out;
  std::optional<RowMap> map;
  int seq_column = -1;
  while (st.Step()) {
    // change_seq is not part of kColumns, so its position is looked up by name once, at the first
    // row.
    if (!map) {
      map.emplace(st);
      seq_column = st.ColumnIndex("change_seq");
    }
    try {
      out.push_back(Changed<Item>{ReadMapped(st, *map), st.Int64(seq_column)});
    } catch (const UnreadableRow& e) {
      // Only this row is skipped. Its number is not reported, but a later row carries a higher
      // one, so the caller can still move past it.
      LogWarning("skipping unreadable record " + st.Text((*map)[0]) + ": " + e.what());
    }
  }
  return out;
}

std::vector<Item> ItemRepository::All() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select("WHERE user_id = :uid ORDER BY created_at DESC"));
  st.Bind(":uid", uid);
  return ReadAll(st);
}

std::vector<std::string> ItemRepository::AllIds() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT id FROM items WHERE user_id = :uid");
  st.Bind(":uid", uid);
  std::vector<std::string> out;
  while (st.Step()) out.push_back(st.Text(0));
  return out;
}

std::vector<Item> ItemRepository::OpenTodos() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(Select(std::string("WHERE user_id = :uid AND ") + kTodoCondition +
                             " ORDER BY created_at DESC"));
  st.Bind(":uid", uid);
  return ReadAll(st);
}

// Returns each distinct tag once, the most used first. Tags are trimmed but keep their case, so
// two spellings that differ in case are two entries here.
std::vector<std::string> ItemRepository::AllTags() const {
  const std::string uid = scope_.Uid();
  std::vector<std::pair<std::string, int>> counts;
  // Maps a tag to its index in counts, so counts can keep the order of first appearance while each
  // lookup stays fast.
  std::unordered_map<std::string, std::size_t> slot;
  {
    auto c = Db::Open();
    auto st = c.Prepare("SELECT tags FROM items WHERE user_id = :uid ORDER BY created_at DESC");
    st.Bind(":uid", uid);
    while (st.Step()) {
      for (const auto& tag : Item::ParseJsonList(st.OptText(0))) {
        if (IsBlank(tag)) continue;
        std::string key = Trim(tag);
        // For a new tag the index stored is the current size, which is exactly where the next line
        // appends it; for a known one the existing index comes back unchanged.
        auto [it, inserted] = slot.try_emplace(key, counts.size());
        if (inserted) counts.emplace_back(key, 0);
        ++counts[it->second].second;
      }
    }
  }
  // A stable sort keeps tags of equal count in order of first appearance, which is newest record
  // first. If the newest record has b and a, and an older one has a, the result is a with 2, then
  // b with 1.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (auto& [tag, n] : counts) out.push_back(std::move(tag));
  return out;
}

// Groups by the day part of created_at, oldest day first. Days without records are missing from
// the result, not reported as 0. The bound is the bare day, so the first day is counted whole.
std::vector<std::pair<std::string, int>> ItemRepository::DailyCounts(Instant since) const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT substr(created_at, 1, 10) AS day, COUNT(*) FROM items WHERE user_id = :uid AND "
      "created_at >= :day "
      "GROUP BY day ORDER BY day");
  st.Bind(":uid", uid).Bind(":day", DateText(since));
  std::vector<std::pair<std::string, int>> out;
  while (st.Step()) out.emplace_back(st.Text(0), static_cast<int>(st.Int64(1)));
  return out;
}

int ItemRepository::Count() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare("SELECT COUNT(*) FROM items WHERE user_id = :uid");
  st.Bind(":uid", uid);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

int ItemRepository::CountWithTodo() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(std::string("SELECT COUNT(*) FROM items WHERE user_id = :uid AND ") +
                      kTodoCondition);
  st.Bind(":uid", uid);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

// A ready record whose index_status is NULL is not counted, because NULL matches no IN list;
// ResetStaleIndexing turns such rows into pending ones first.
int ItemRepository::CountIndexWaiting() const {
  const std::string uid = scope_.Uid();
  auto c = Db::Open();
  auto st = c.Prepare(
      "SELECT COUNT(*) FROM items WHERE user_id = :uid AND status = :ready AND "
      "index_status IN (:pending, :indexing)");
  st.Bind(":uid", uid).Bind(":ready", kStatusReady);
  st.Bind(":pending", kIndexPending).Bind(":indexing", kIndexIndexing);
  return st.Step() ? static_cast<int>(st.Int64(0)) : 0;
}

// Returns ids with the best match first. An empty list can mean no match, no index, too short a
// query or a logged failure; the caller cannot tell these apart.
std::vector<std::string> ItemRepository::SearchFts(const std::string& query, int limit,
                                                   const SearchFilters& filters) const {
  if (!Db::FtsAvailable()) return {};
  const std::string q = Trim(query);
  if (Utf16Length(q) < static_cast<std::size_t>(kMinFtsQueryUnits)) return {};
  // One quoted phrase: the user's text never acts as query syntax.
  const std::string expression = "\"" + ReplaceAll(q, "\"", "\"\"") + "\"";
  try {
    const std::string uid = scope_.Uid();
    // FilterClause writes bare column names, which would be ambiguous in the join. Its text is
    // therefore placed in a subquery of its own, where items is the sole table in the outer FROM.
    const FilterClause filter(filters);
    // The full-text table has columns of the same names: the filter reads the records table.
    std::string sql =
        "SELECT i.id FROM items_fts JOIN items i ON i.rowid = items_fts.rowid "
        "WHERE items_fts MATCH :q AND i.user_id = :uid";
    if (!filter.Empty())
      sql += " AND i.id IN (SELECT id FROM items WHERE user_id = :uid AND " + filter.Sql() + ")";
    auto c = Db::Open();
    // A lower rank is a better match in FTS5, so ascending order puts the best first.
    auto st = c.Prepare(sql + " ORDER BY items_fts.rank LIMIT :n");
    st.Bind(":q", expression).Bind(":uid", uid).Bind(":n", Clamp(limit, 1, kMaxPage));
    filter.Bind(st);
    return ReadIds(st);
  } catch (const std::exception& e) {
    LogWarning(std::string("full-text search failed: ") + e.what());
    return {};
  }
}

// Works in two steps: MATCH gathers records that hold at least one of the phrases, then has_words
// tests those rows against the term list under the whole flag. Words below the length minimum are
// dropped, and the search gives nothing when none is left.
std::vector<std::string> ItemRepository::SearchWords(const std::vector<std::string>& words,
                                                     bool whole, int limit,
                                                     const SearchFilters& filters) const {
  if (!Db::FtsAvailable()) return {};
  std::vector<std::string> phrases;
  std::vector<std::string> terms;
  for (const auto& word : words) {
    // A line break would split the term list below; inside a word it is only a blank.
    const std::string w = Trim(ReplaceAll(ReplaceAll(word, "\r", " "), "\n", " "));
    if (Utf16Length(w) < static_cast<std::size_t>(kMinFtsQueryUnits)) continue;
    // Each word one quoted phrase: the user's text never acts as query syntax.
    phrases.push_back("\"" + ReplaceAll(w, "\"", "\"\"") + "\"");
    // Kept in step with phrases: the same word goes in quoted for MATCH and plain for has_words.
    // Words red and blue, if long enough, become "red" OR "blue" for the one and two lines for the
    // other.
    terms.push_back(w);
  }
  if (phrases.empty()) return {};
  try {
    const std::string uid = scope_.Uid();
    const FilterClause filter(filters);
    std::string sql =
        "SELECT i.id FROM items_fts JOIN items i ON i.rowid = items_fts.rowid "
        "WHERE items_fts MATCH :q AND i.user_id = :uid AND has_words(:whole, :terms, i.title, "
        "i.content, i.summary, tag_text(i.tags), i.people, i.todo)";
    if (!filter.Empty())
      sql += " AND i.id IN (SELECT id FROM items WHERE user_id = :uid AND " + filter.Sql() + ")";
    auto c = Db::Open();
    auto st = c.Prepare(sql + " ORDER BY items_fts.rank LIMIT :n");
    st.Bind(":q", Join(phrases, " OR ")).Bind(":uid", uid).Bind(":whole", whole ? 1 : 0);
    st.Bind(":terms", Join(terms, "\n")).Bind(":n", Clamp(limit, 1, kMaxPage));
    filter.Bind(st);
    return ReadIds(st);
  } catch (const std::exception& e) {
    LogWarning(std::string("full-text search failed: ") + e.what());
    return {};
  }
}

// Finds text without the full-text index, so it has no minimum length and works when FTS is
// unavailable. It has no ranking; the newest records come first.
std::vector<std::string> ItemRepository::SearchLike(const std::string& query, int limit,
                                                    const SearchFilters& filters, bool words,
                                                    bool whole) const {
  const std::string q = Trim(query);
  if (q.empty()) return {};
  const std::string uid = scope_.Uid();
  const FilterClause filter(filters);
  std::string sql = std::string("SELECT id FROM items WHERE user_id = :uid AND ") + kTextCondition;
  if (words) {
    // Narrows the LIKE matches further and never adds any: a row must pass both tests.
    sql += " AND has_words(:whole, :terms, title, content, summary, tag_text(tags), people, todo)";
  }
  // Only one table is read here, so the bare column names of the filter are clear and its text can
  // be appended directly.
  if (!filter.Empty()) sql += " AND " + filter.Sql();
  auto c = Db::Open();
  auto st = c.Prepare(sql + " ORDER BY created_at DESC LIMIT :n");
  st.Bind(":uid", uid).Bind(":pattern", LikeContains(q)).Bind(":n", Clamp(limit, 1, kMaxPage));
  if (words) {
    st.Bind(":whole", whole ? 1 : 0);
    // The whole query is one term, unlike the list in SearchWords. Line breaks separate terms
    // there, so they become spaces here to keep it a single one.
    st.Bind(":terms", ReplaceAll(ReplaceAll(q, "\r", " "), "\n", " "));
  }
  filter.Bind(st);
  return ReadIds(st);
}

// With no filter set this gives nothing, not every record. Use IdsMatching when the result must
// not be cut at kMaxPage.
std::vector<std::string> ItemRepository::SearchStructured(const SearchFilters& filters,
                                                          int limit) const {
  if (filters.IsEmpty()) return {};
  return SelectMatching(filters, Clamp(limit, 1, kMaxPage));
}

// Passes no limit, so the list holds every matching id, however many there are.
std::vector<std::string> ItemRepository::IdsMatching(const SearchFilters& filters) const {
  if (filters.IsEmpty()) return {};
  return SelectMatching(filters, std::nullopt);
}

// Needs at least one filter condition: with none, the SQL would hold an AND with nothing after it.
// Both callers return early on empty filters for that reason.
std::vector<std::string> ItemRepository::SelectMatching(const SearchFilters& filters,
                                                        std::optional<int> limit) const {
  const std::string uid = scope_.Uid();
  const FilterClause filter(filters);
  std::string sql = std::string("SELECT id FROM items WHERE ") + kScopeCondition + " AND " +
                    kLiveCondition + " AND " + filter.Sql() + " ORDER BY created_at DESC";
  // The parameter exists only when this text is added, so the binding below repeats the same test.
  if (limit) sql += " LIMIT :n";
  auto c = Db::Open();
  auto st = c.Prepare(sql);
  st.Bind(":uid", uid);
  filter.Bind(st);
  if (limit) st.Bind(":n", *limit);
  return ReadIds(st);
}

}  // namespace engram
