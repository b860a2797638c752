#pragma once
// The one reader and writer of Item rows. Every statement is restricted to the scope user;
// every operation opens its own connection (Db::Open) and closes it on every path. Database
// failures throw SqliteError unless an operation says otherwise.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/changed.h"
#include "storage/item.h"
#include "storage/scope_user.h"
#include "storage/search_filters.h"
#include "storage/sqlite.h"
#include "storage/sync_store.h"
#include "util/instant.h"

namespace engram {

struct ItemPage {
  std::vector<Item> Items;
  int Total = 0;  // all matching records, not only this page
};

struct ItemsAround {
  std::vector<Item> Before;  // oldest first
  std::vector<Item> After;   // nearest first
};

class ItemRepository {
 public:
  // Tag filter values of the record list: kTodoFilter selects records that carry a to-do
  // (it is also the label of the to-do message category); kAllFilter means no tag filter.
  static constexpr const char* kTodoFilter = "todo";
  static constexpr const char* kAllFilter = "all";
  static constexpr int kMaxPage = 200;
  static constexpr int kMaxOriginList = 500;
  static constexpr int kMaxAround = 20;
  static constexpr int kMinFtsQueryUnits = 3;

  ItemRepository() = default;

  std::optional<std::string> ScopeUserId() const { return scope_.Get(); }
  void SetScopeUserId(std::optional<std::string> user_id) { scope_.Set(std::move(user_id)); }

  // --- Writes ---------------------------------------------------------------------------
  // Local inserts and edits take the next change number (Db::NextChangeSeq), so that sync
  // pushes them.
  // Fills a missing UserId with the scope (a NULL user when there is none) and inserts.
  // Throws when the id is taken.
  void Insert(Item& item) const;
  // Inserts unless the scope user has a row with the same source id (or, without a source
  // id, the same id), or any row holds the id. True when a row was inserted; concurrent
  // calls for one record end with one row and no error.
  bool InsertIfAbsent(Item& item) const;
  // InsertIfAbsent of each item in order, all in one write transaction (an item is not inserted
  // when an earlier one of the list took its source id or id). Gives, per item, whether it was
  // inserted. A database failure throws and inserts none of them.
  std::vector<bool> InsertManyIfAbsent(std::span<Item> items) const;
  // With a source id already stored for the user: updates the title, content, summary and
  // tags of that row, each one unless the user edited it, and its updated_at, and sets item.Id
  // to its id. Otherwise Insert.
  void UpsertBySource(Item& item) const;
  // A record from the server, weighed against the stored row by the sync rule
  // (UserEditsThenNewerWins): kept out, written as received, or merged field by field; `item`
  // becomes what was written. With adopt_through (the server's verdict on a record this device
  // pushed), the record is written as received unless the row holds a local change numbered
  // above adopt_through (made after the push was listed). Drops a source id another row of the
  // user holds. Never takes over a row of another user. A row written as received carries
  // change number 0 (it is not pushed back); a merge holds this device's values the server has
  // not seen and takes the next number. True when written.
  bool UpsertSynced(Item& item, std::optional<std::int64_t> adopt_through = std::nullopt) const;
  // UpsertSynced of each record in order, all in one write transaction (a later record with
  // the same id is compared with the earlier one's write). Gives, per record, whether it was
  // written. A database failure throws and writes none of them.
  std::vector<bool> UpsertSyncedMany(
      std::vector<Item>& items, std::optional<std::int64_t> adopt_through = std::nullopt) const;
  // Local changes. Each is stamped (Db::StampAfter the row's updated_at) and numbered
  // (Db::NextChangeSeq) in the write transaction that commits it; a missing row is left alone.
  //
  // Stores processing's values of the editable fields (title, content, summary, tags, people,
  // event date, to-do) except those the user edited, as the row holds them when this write
  // happens, and moves a record in kStatusPending to kStatusReady. False when the scope user
  // has no such row.
  bool UpdateProcessed(const Item& item) const;
  // One editable field (a kEditableFields name) and its stored text (lists already encoded).
  using FieldValue = std::pair<std::string, std::optional<std::string>>;
  // A change the user made: writes the fields (of one name, the last value) and adds them to
  // the record's EditedFields, in one transaction. A name outside kEditableFields throws
  // std::invalid_argument before anything is written.
  void UpdateEdited(const std::string& id, const std::vector<FieldValue>& values) const;
  // UpdateEdited of one field.
  void UpdateField(const std::string& id, const std::string& column,
                   const std::optional<std::string>& value) const;
  void UpdateIndexStatus(const std::string& id, const std::string& status,
                         const std::optional<std::string>& error) const;
  // Returns records left in kIndexIndexing (or with a blank status) to kIndexPending.
  void ResetStaleIndexing() const;
  // Sets kIndexPending on those of the ids whose records are ready and kIndexIndexed: their
  // vectors are to be made again. One transaction; gives how many records it set.
  int MarkIndexPending(const std::vector<std::string>& ids) const;
  bool Delete(const std::string& id) const;
  // A deletion from the server (or a merge's of its source): deletes the user's row unless, with
  // a deletion given, the sync rule keeps the row over it (UserEditsThenNewerWins: a user edit
  // made after it, or one a merge did not see), or it holds a local change numbered above
  // unchanged_through (when given), both judged in the write transaction that deletes. Gives
  // the deleted row.
  std::optional<Item> DeleteSynced(const std::string& id, const std::optional<Tombstone>& deletion,
                                   std::optional<std::int64_t> unchanged_through) const;
  int DeleteAll() const;
  // Whether any user has a row with this id (ids are unique across users): the test of the
  // vector store, which writes to whichever workspace a task began with.
  static bool RowExists(const std::string& id);

  // Row mapping. Read throws std::runtime_error for an unreadable created_at/updated_at.
  static Item Read(const Statement& row);
  // Binds the 24 named parameters :id, :title, ... :edited_fields, :edited_at.
  static void Bind(Statement& st, const Item& item);

  // --- Queries --------------------------------------------------------------------------
  // Lists skip rows whose created_at/updated_at cannot be read, with one trace warning each.
  std::optional<Item> Get(const std::string& id) const;
  // The record with this source id.
  std::optional<Item> GetBySource(const std::string& source_id) const;
  std::vector<Item> GetByIds(const std::vector<std::string>& ids) const;
  // Newest first. The query matches title, summary, content, the tags as text and to-do as a
  // substring; the tag selects records holding it as a whole tag, in any letter case (the
  // to-do value: records with a to-do; the all value or a blank tag: no tag condition).
  ItemPage List(const std::string& query, const std::string& tag, int limit, int offset) const;
  std::vector<Item> ListByOrigin(const std::string& origin, int limit) const;
  ItemPage ListByRelation(const std::optional<std::string>& project_id,
                          const std::optional<std::string>& event_id, int limit, int offset) const;
  // Records created strictly before and strictly after the instant.
  ItemsAround ListAround(Instant at, int before, int after) const;
  // Records in kStatusReady, newest first.
  std::vector<Item> GetReady(int limit) const;
  // Records in kStatusPending, newest first.
  std::vector<Item> GetPending() const;
  // (id, index status) of the records in kStatusReady, newest first: what a pass over every
  // record's indexing needs, without reading the records whole.
  std::vector<std::pair<std::string, std::string>> ReadyIndexStates() const;
  // Records created on or after the UTC date of `date`, oldest first.
  std::vector<Item> Since(Instant date, int limit) const;
  // Records created at or after `from` and at or before `to`, oldest first, leaving out those
  // of origin `except_origin`.
  std::vector<Item> CreatedBetween(Instant from, Instant to, const std::string& except_origin,
                                   int limit) const;
  // Sync push batch: records with UpdatedAt strictly after `since`, oldest change first. A
  // full batch also carries every further record changed at the batch's last time, so that
  // advancing the push stamp to the batch's latest UpdatedAt loses nothing.
  std::vector<Item> ListChangedSince(Instant since, int limit) const;
  // Sync push batch: the records whose last local change is numbered above `seq`, in the
  // order of those numbers, at most limit.
  std::vector<Changed<Item>> ListChangedAfter(std::int64_t seq, int limit) const;
  std::vector<Item> All() const;
  // The ids of all the user's records, in no particular order.
  std::vector<std::string> AllIds() const;
  std::vector<Item> OpenTodos() const;
  // Trimmed non-blank tags, most used first (ties in order of first appearance).
  std::vector<std::string> AllTags() const;
  // (UTC day "yyyy-MM-dd", count) from the UTC date of `since` on, oldest day first.
  std::vector<std::pair<std::string, int>> DailyCounts(Instant since) const;
  int Count() const;
  int CountWithTodo() const;
  // Ready records waiting to be embedded (kIndexPending or kIndexIndexing).
  int CountIndexWaiting() const;
  // Ids by full-text match of the query as one phrase (at least three UTF-16 units), best
  // first, among the records that pass the filters (all with empty ones). Never throws:
  // failures give an empty list and a trace warning.
  std::vector<std::string> SearchFts(const std::string& query, int limit,
                                     const SearchFilters& filters = {}) const;
  // Ids by full-text match of any of the words (each of at least three UTF-16 units; shorter
  // ones are left out), best first by the full-text rank, keeping only records where one of
  // them stands where a word begins (with whole: as a whole word), so that a word is never found
  // inside another ("in" in "winter"). A word may hold spaces: it is then matched as a phrase.
  // Never throws: failures give an empty list and a trace warning.
  std::vector<std::string> SearchWords(const std::vector<std::string>& words, bool whole, int limit,
                                       const SearchFilters& filters = {}) const;
  // Ids whose text (title, summary, content, the tags as text, to-do) contains the trimmed
  // query, among the records that pass the filters (LIKE wildcards in it match literally).
  // With words: only where the query begins a word (with whole: is a whole word), as
  // SearchWords finds them.
  std::vector<std::string> SearchLike(const std::string& query, int limit,
                                      const SearchFilters& filters = {}, bool words = false,
                                      bool whole = false) const;
  // Ids matching every set filter, newest first: From <= created_at < To, content and
  // source type equal, a whole tag (trimmed, any letter case), to-do present, linked by a
  // live relation with the project or event id. Empty filters give an empty list.
  std::vector<std::string> SearchStructured(const SearchFilters& filters, int limit) const;
  // SearchStructured without a limit: every record that passes the filters.
  std::vector<std::string> IdsMatching(const SearchFilters& filters) const;
  std::vector<std::string> SearchStructured(const std::optional<SearchFilters>& filters,
                                            int limit) const {
    return filters ? SearchStructured(*filters, limit) : std::vector<std::string>();
  }

 private:
  class FilterClause;
  std::vector<std::string> SelectMatching(const SearchFilters& filters,
                                          std::optional<int> limit) const;

  ScopeUser scope_;
};

}  // namespace engram
