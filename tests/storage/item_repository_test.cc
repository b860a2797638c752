/*
 * Checks ItemRepository against a real database: what it stores, what it derives on the way in,
 * and which of two competing versions of a record survives. Tests write through a repository
 * scoped to user "u1" and read back through the same object, or through raw SQL on a connection of
 * their own. Raw SQL also plants rows that the repository itself would not write. Second
 * repositories, scoped to "u2" or to nobody, show that a row stays with its owner. Expected times
 * are given in the precision of the stored text, which is coarser than an Instant.
 */
#include "storage/item_repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "db_fixture.h"
#include "storage/relation_repository.h"

namespace engram {
namespace {

// Shares one repository, repo_, scoped to "u1", so a test that needs another owner has to make its
// own ItemRepository.
class ItemRepositoryTest : public DbFixture {
 protected:
  // The base set-up runs first, and the scope is set before a test inserts anything, because
  // Insert copies it into the row.
  void SetUp() override {
    DbFixture::SetUp();
    repo_.SetScopeUserId("u1");
  }
  // Goes past the repository's own checks and defaults, so a test can store a NULL status or a
  // time that does not parse.
  void Exec(const std::string& sql) {
    auto c = Db::Open();
    c.Exec(sql);
  }
  std::int64_t Query(const std::string& sql) {
    auto c = Db::Open();
    return c.QueryInt64(sql);
  }
  // Insert takes the item by reference and fills in its owner, so the returned copy already
  // carries UserId "u1". Creation times are passed as text because many tests depend on the order
  // they give.
  Item Add(const std::string& id, const std::string& title, const char* created,
           const std::string& content = "") {
    Item item = MakeItem(id, title, At(created), content);
    repo_.Insert(item);
    return item;
  }
  // Drops the order, for tests where the sequence of the result is not part of what is being
  // checked.
  static std::set<std::string> Ids(const std::vector<Item>& items) {
    std::set<std::string> out;
    for (const auto& i : items) out.insert(i.Id);
    return out;
  }
  // Keeps the order of the result, so a comparison with it also checks the sorting.
  static std::vector<std::string> IdList(const std::vector<Item>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Id);
    return out;
  }
  ItemRepository repo_;
};

TEST_F(ItemRepositoryTest, InsertAndGetRoundTrip) {
  // The seventh fractional digit is a 100 ns tick, one place finer than the stored text: .1234567
  // is kept as .123456. That is why the expected times below go through Db::Floor.
  Item item = MakeItem("a", "Title", At("2024-05-01T10:00:00.1234567Z"), "body");
  item.Tags = {"会议", "x"};
  item.People = {"Anna"};
  item.EventDate = "2024-05-02";
  item.Todo = "call Anna";
  item.MimeType = "image/png";
  item.StoredName = "a.png";
  item.FileName = "photo.png";
  // A blank status is not stored as it stands: it comes back as pending. The missing content and
  // source types are likewise filled in on insert.
  item.IndexStatus = "   ";
  item.IndexedAt = At("2024-05-01T10:00:01Z");
  item.Origin = "web";
  item.SourceId = "src-1";
  repo_.Insert(item);
  // The scope's user is written back into the caller's object, not just into the row.
  EXPECT_EQ(item.UserId, "u1");

  auto got = repo_.Get("a");
  ASSERT_TRUE(got);
  // Comparing whole items catches a column lost in either direction. The overrides are the values
  // that insertion derives: image/png gives the image content type, the origin "web" gives the
  // import source type, and the blank index status gives pending.
  Item expected = item;
  expected.CreatedAt = Db::Floor(item.CreatedAt);
  expected.UpdatedAt = Db::Floor(item.UpdatedAt);
  expected.ContentType = kContentImage;
  expected.SourceType = kSourceImport;
  expected.IndexStatus = kIndexPending;
  EXPECT_EQ(*got, expected);
  EXPECT_FALSE(repo_.Get("missing"));
  EXPECT_THROW(repo_.Insert(item), SqliteError);  // the id is taken
}

TEST_F(ItemRepositoryTest, NullColumnsReadAsDefaults) {
  Exec(
      "INSERT INTO items (id, title, status, created_at, updated_at, user_id, index_status) VALUES "
      "('n', 't', 'ready', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z', 'u1', "
      "NULL),"
      "('e', 't', 'ready', '2024-01-01T00:00:00.000000Z', '2024-01-01T00:00:00.000000Z', 'u1', "
      "'')");
  // Row 'n' leaves most columns out, so they hold NULL. Required strings then read as empty and
  // optional ones as unset.
  auto n = repo_.Get("n");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Content, "");
  EXPECT_EQ(n->Summary, "");
  EXPECT_FALSE(n->EventDate || n->Todo || n->ContentType);
  EXPECT_EQ(n->IndexStatus, kIndexPending);
  // Just NULL turns into pending on reading; an empty text stays empty. This differs from Insert,
  // which replaces a blank status before storing it.
  EXPECT_EQ(repo_.Get("e")->IndexStatus, "");
}

TEST_F(ItemRepositoryTest, UnreadableTimesAreSkippedWithOneWarning) {
  Add("good", "ok", "2024-01-01T00:00:00Z");
  Exec(
      "INSERT INTO items (id, title, status, created_at, updated_at, user_id) VALUES "
      "('bad', 't', 'ready', 'garbage', '2024-01-01T00:00:00.000000Z', 'u1')");
  ::testing::internal::CaptureStderr();
  // The listing meets one good row and one whose created_at does not parse. The bad row is left
  // out instead of failing the whole call.
  auto all = repo_.All();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Ids(all), std::set<std::string>{"good"});
  EXPECT_NE(err.find("bad"), std::string::npos);
  // One newline means one line of output, so a bad row does not warn once for each of its columns
  // or more.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  ::testing::internal::CaptureStderr();
  // A lookup by id treats the unreadable row as absent. Its warning is captured as well, to keep
  // it out of the test output.
  EXPECT_FALSE(repo_.Get("bad"));
  ::testing::internal::GetCapturedStderr();
}

// A record whose times lie beyond the years the text form holds is stored at the nearer end
// and stays readable: it never vanishes from Get and List while Count still counts it.
TEST_F(ItemRepositoryTest, TimesBeyondTheStoredYearsStayReadable) {
  // Thirty minutes before the earliest and one hour after the latest time that can be stored, so
  // both have to be moved to the nearer end.
  const Instant early = ZeroInstant() - std::chrono::minutes(30);
  const Instant late = MaxInstant() + std::chrono::hours(1);
  Item first = MakeItem("early", "e", early);
  Item last = MakeItem("late", "l", late);
  // One record now has its creation time past the upper end and its update time below the lower
  // end, so each column must be limited on its own.
  last.UpdatedAt = early;
  repo_.Insert(first);
  repo_.Insert(last);

  EXPECT_EQ(repo_.Count(), 2);
  auto got_first = repo_.Get("early");
  auto got_last = repo_.Get("late");
  ASSERT_TRUE(got_first);
  ASSERT_TRUE(got_last);
  EXPECT_EQ(got_first->CreatedAt, ZeroInstant());
  // The upper end reads back floored to a microsecond, since the stored text holds no finer part.
  EXPECT_EQ(got_last->CreatedAt, FloorToMicros(MaxInstant()));
  EXPECT_EQ(got_last->UpdatedAt, ZeroInstant());
  EXPECT_EQ(IdList(repo_.List("", "", 10, 0).Items), (std::vector<std::string>{"late", "early"}));
}

// InsertIfAbsent reports a clash by returning false, where Insert throws. Either a taken id or a
// source id already used by the same user counts as a clash.
TEST_F(ItemRepositoryTest, InsertIfAbsent) {
  Item first = MakeItem("a", "A", At("2024-01-01T00:00:00Z"));
  first.SourceId = "s";
  EXPECT_TRUE(repo_.InsertIfAbsent(first));
  EXPECT_FALSE(repo_.InsertIfAbsent(first));
  Item other_id = MakeItem("b", "B", At("2024-01-01T00:00:00Z"));
  other_id.SourceId = "s";
  EXPECT_FALSE(repo_.InsertIfAbsent(other_id));  // same source id, different id
  Item no_source = MakeItem("a", "A2", At("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(repo_.InsertIfAbsent(no_source));  // same id
  Item fresh = MakeItem("c", "C", At("2024-01-01T00:00:00Z"));
  EXPECT_TRUE(repo_.InsertIfAbsent(fresh));
  // Just "a" and "c" were stored; the three refused calls left no row behind.
  EXPECT_EQ(repo_.Count(), 2);

  // Without a scope the row gets a NULL user, and the item's own UserId stays unset.
  ItemRepository unscoped;
  Item loose = MakeItem("d", "D", At("2024-01-01T00:00:00Z"));
  EXPECT_TRUE(unscoped.InsertIfAbsent(loose));
  EXPECT_FALSE(loose.UserId);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM items WHERE id = 'd' AND user_id IS NULL"), 1);
  // An id held by another user is not overwritten, and no error is raised.
  ItemRepository u2;
  u2.SetScopeUserId("u2");
  Item clash = MakeItem("c", "stolen", At("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(u2.InsertIfAbsent(clash));
  // The refused insert by "u2" left the owner's title as it was.
  EXPECT_EQ(repo_.Get("c")->Title, "C");
}

// The match is made on SourceId, not on Id. Title, content and tags come from the incoming item,
// while the row keeps its own id, creation time, status, people and to-do.
TEST_F(ItemRepositoryTest, UpsertBySourceKeepsTheStoredRow) {
  Item stored = MakeItem("a", "Old", At("2024-01-01T00:00:00Z"), "old body");
  stored.SourceId = "report-1";
  stored.People = {"Anna"};
  stored.Todo = "call";
  stored.Status = kStatusPending;
  repo_.Insert(stored);

  Item incoming = MakeItem("new-id", "New", At("2024-06-01T00:00:00Z"), "new body");
  incoming.SourceId = "report-1";
  incoming.Tags = {"t"};
  repo_.UpsertBySource(incoming);
  // The caller's item takes the stored id in place of "new-id", so later calls that use it reach
  // the right row.
  EXPECT_EQ(incoming.Id, "a");
  auto got = repo_.Get("a");
  EXPECT_EQ(got->Title, "New");
  EXPECT_EQ(got->Content, "new body");
  EXPECT_EQ(got->Tags, std::vector<std::string>{"t"});
  // The incoming item names no people and no to-do, and that absence does not clear the stored
  // ones.
  EXPECT_EQ(got->People, std::vector<std::string>{"Anna"});
  EXPECT_EQ(got->Todo, "call");
  EXPECT_EQ(got->Status, kStatusPending);
  EXPECT_EQ(got->CreatedAt, At("2024-01-01T00:00:00Z"));
  // The update time moves past the incoming item's June creation time although CreatedAt stays in
  // January, so the change shows up as new.
  EXPECT_GT(got->UpdatedAt, At("2024-06-01T00:00:00Z"));
  EXPECT_EQ(repo_.Count(), 1);

  // What the user wrote stays; the other fields follow the source.
  repo_.UpdateField("a", "title", std::string("Mine"));
  Item newer = MakeItem("new-id", "Newer", At("2024-07-01T00:00:00Z"), "newer body");
  newer.SourceId = "report-1";
  repo_.UpsertBySource(newer);
  // UpdateField marked the title as edited, so this upsert skips the title and still replaces the
  // content. The mark itself survives for later upserts.
  got = repo_.Get("a");
  EXPECT_EQ(got->Title, "Mine");
  EXPECT_EQ(got->Content, "newer body");
  EXPECT_EQ(got->EditedFields, std::vector<std::string>{"title"});

  // A source id that matches no row leads to a plain insert, which raises the count to two.
  Item other = MakeItem("b", "B", At("2024-01-01T00:00:00Z"));
  other.SourceId = "report-2";
  repo_.UpsertBySource(other);
  EXPECT_EQ(repo_.Count(), 2);
}

TEST_F(ItemRepositoryTest, UpsertSyncedLastWriterWinsAtTheBoundaries) {
  // The time has whole microseconds, so storing it loses nothing and the deltas below are measured
  // from exactly this value.
  const Instant t = At("2024-03-01T10:00:00.000001Z");
  Item local = MakeItem("a", "local", t);
  repo_.Insert(local);
  struct Case {
    // Added to the stored update time, in ticks of 100 ns.
    Ticks delta;
    bool written;
  } cases[] = {
      {Ticks{0}, false},    // equal keeps the local row
      {Ticks{-10}, false},  // older
      {Ticks{1}, true},     // 100 ns later
      {Ticks{10}, true},    // 1 microsecond later
  };
  for (const auto& c : cases) {
    Item incoming = MakeItem("a", "remote", t);
    auto stored = repo_.Get("a");
    // A delta of one tick vanishes in the stored text, yet that record must win. The exact
    // incoming time therefore has to be compared with the stored one, not their two texts.
    incoming.UpdatedAt = stored->UpdatedAt + c.delta;
    incoming.UserId = "someone-else";
    EXPECT_EQ(repo_.UpsertSynced(incoming), c.written) << c.delta.count();
    // The owner is replaced by the scope's user even when the record is refused, so a record
    // cannot bring in a user of its own.
    EXPECT_EQ(incoming.UserId, "u1");
    EXPECT_EQ(repo_.Get("a")->Title, c.written ? "remote" : "local");
    if (c.written) {
      // Put the local row back for the next case.
      Exec("UPDATE items SET title = 'local', updated_at = '" + Db::Iso(t) + "' WHERE id = 'a'");
    }
  }
  // The full-text index follows the replaced text.
  Item newer = MakeItem("a", "quokka", t + Ticks{100});
  // The row was put back to time t, and this version is 100 ticks, or 10 microseconds, later, so
  // it wins.
  EXPECT_TRUE(repo_.UpsertSynced(newer));
  EXPECT_EQ(repo_.SearchFts("quokka", 10), std::vector<std::string>{"a"});
  // The old title must no longer be found, otherwise a search would return the record for text it
  // has lost.
  EXPECT_TRUE(repo_.SearchFts("local", 10).empty());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM items"), 1);
}

// A clash on the source id costs the incoming record that id but not its content. A clash on an id
// held by another user refuses the record altogether.
TEST_F(ItemRepositoryTest, UpsertSyncedDropsATakenSourceIdAndNeverTakesAnotherUsersRow) {
  Item holder = MakeItem("a", "A", At("2024-01-01T00:00:00Z"));
  holder.SourceId = "s";
  repo_.Insert(holder);
  Item incoming = MakeItem("b", "B", At("2024-01-02T00:00:00Z"));
  incoming.SourceId = "s";
  EXPECT_TRUE(repo_.UpsertSynced(incoming));
  // The source id is cleared in the caller's object as well as in the row, so the two agree
  // afterwards.
  EXPECT_FALSE(incoming.SourceId);
  EXPECT_FALSE(repo_.Get("b")->SourceId);

  ItemRepository u2;
  u2.SetScopeUserId("u2");
  // With a time in 2030 this version would win on age alone, so the refusal must come from the
  // row's owner.
  Item theft = MakeItem("a", "mine now", At("2030-01-01T00:00:00Z"));
  EXPECT_FALSE(u2.UpsertSynced(theft));
  EXPECT_EQ(repo_.Get("a")->Title, "A");
  EXPECT_FALSE(u2.Get("a"));
}

// A page of pulled records: each keeps the rules of the single form, all in one transaction,
// and a later record with the same id is compared with the earlier one's write.
TEST_F(ItemRepositoryTest, UpsertSyncedManyKeepsEachRecordsRulesInOneTransaction) {
  const Instant t = At("2024-03-01T10:00:00Z");
  Item local = MakeItem("a", "local a", t);
  repo_.Insert(local);
  // This row holds source id "s", which the last record of the page will also claim.
  Item holder = MakeItem("h", "holder", t);
  holder.SourceId = "s";
  repo_.Insert(holder);
  ItemRepository u2;
  u2.SetScopeUserId("u2");
  Item theirs = MakeItem("x", "theirs", t);
  u2.Insert(theirs);

  struct Case {
    const char* id;
    const char* title;
    Ticks delta;  // from t
    const char* source;
    bool written;
  };
  // Order matters for the four "a" records. The one at +10 ticks is written, and the next, also at
  // +10, is refused because it now ties with it. Compared with the row as it was before the page,
  // at +0, that last one would have been accepted.
  const Case cases[] = {
      {"n", "new here", Ticks{0}, nullptr, true},
      {"a", "older", Ticks{-10}, nullptr, false},
      {"a", "as old", Ticks{0}, nullptr, false},
      {"a", "newer", Ticks{10}, nullptr, true},
      {"a", "as old as the newer one", Ticks{10}, nullptr, false},
      {"x", "another user's id", Ticks{1000}, nullptr, false},
      {"d", "taken source", Ticks{0}, "s", true},
  };
  std::vector<Item> page;
  for (const auto& c : cases) {
    Item i = MakeItem(c.id, c.title, t + c.delta);
    if (c.source) i.SourceId = c.source;
    i.UserId = "someone-else";
    page.push_back(i);
  }
  int begins = 0;
  // The observer sees statement texts, and counting those that begin with BEGIN gives the number
  // of transactions opened.
  Db::SetStatementObserverForTesting([&](const std::string& sql) {
    if (sql.rfind("BEGIN", 0) == 0) ++begins;
  });
  std::vector<bool> written = repo_.UpsertSyncedMany(page);
  // The observer refers to a local counter, so it must be removed before the test ends.
  Db::SetStatementObserverForTesting(nullptr);
  EXPECT_EQ(begins, 1);
  // The result has one flag for each record, at the record's own position, refused ones included.
  ASSERT_EQ(written.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(written[i], cases[i].written) << cases[i].title;
    EXPECT_EQ(page[i].UserId, "u1") << cases[i].title;
  }
  EXPECT_EQ(repo_.Get("n")->Title, "new here");
  EXPECT_EQ(repo_.Get("a")->Title, "newer");
  EXPECT_FALSE(repo_.Get("d")->SourceId);
  // The last record, "d", asked for the taken source id "s": it is written, but without that id.
  EXPECT_FALSE(page.back().SourceId);
  EXPECT_EQ(u2.Get("x")->Title, "theirs");
  EXPECT_FALSE(repo_.Get("x"));
  // An empty page is allowed and gives an empty result.
  std::vector<Item> none;
  EXPECT_TRUE(repo_.UpsertSyncedMany(none).empty());
}

TEST_F(ItemRepositoryTest, ProcessingNeverWritesAFieldTheUserEdited) {
  Item item = MakeItem("a", "New memory", At("2024-01-01T00:00:00Z"), "call Ann");
  item.Status = kStatusPending;
  repo_.Insert(item);
  EXPECT_TRUE(repo_.Get("a")->EditedFields.empty());

  // Named twice, the last value counts; the names are kept in column order.
  repo_.UpdateEdited("a", {{"todo", std::string("first")},
                           {"title", std::string("Mine")},
                           {"todo", std::string("call Ann at 5")},
                           {"tags", Item::ToJsonList({"own tag"})}});
  // UpdateEdited leaves the status pending. Editing a record does not count as processing it.
  Item stored = *repo_.Get("a");
  EXPECT_EQ(stored.EditedFields, (std::vector<std::string>{"title", "tags", "todo"}));
  EXPECT_EQ(stored.Todo, "call Ann at 5");
  EXPECT_EQ(stored.Status, kStatusPending);

  // Built from the stored item, this copy stands for a processing result that offers a new value
  // for both edited and unedited fields.
  Item processed = stored;
  processed.Title = "AI title";
  processed.Summary = "AI summary";
  processed.Tags = {"life"};
  processed.People = {"Ann"};
  processed.Todo = "AI todo";
  processed.Content = "call Ann\nseen in the image";
  EXPECT_TRUE(repo_.UpdateProcessed(processed));
  Item after = *repo_.Get("a");
  // Title, tags and to-do carry edit marks and keep the user's values; summary, people and content
  // do not and take the processed ones.
  EXPECT_EQ(after.Title, "Mine");
  EXPECT_EQ(after.Tags, std::vector<std::string>{"own tag"});
  EXPECT_EQ(after.Todo, "call Ann at 5");
  EXPECT_EQ(after.Summary, "AI summary");
  EXPECT_EQ(after.People, std::vector<std::string>{"Ann"});
  EXPECT_EQ(after.Content, "call Ann\nseen in the image");
  // The item passed in still said pending, so UpdateProcessed itself moves the record to ready.
  EXPECT_EQ(after.Status, kStatusReady);
  EXPECT_EQ(after.EditedFields, stored.EditedFields);
  // No row has this id, and the result says so without an error and without inserting one.
  EXPECT_FALSE(repo_.UpdateProcessed(MakeItem("gone", "x", At("2024-01-01T00:00:00Z"))));

  // The set travels with the record: a pulled version's marks join the record's own, unknown
  // names dropped.
  Item pulled = after;
  // Ten ticks make one stored microsecond, enough for this version to win over the row.
  pulled.UpdatedAt = after.UpdatedAt + Ticks(10);
  // The repeated "summary" counts once and "status" is dropped, as it is not an editable field.
  // Joined with title, tags and to-do, this gives four marks in column order.
  pulled.EditedFields = {"summary", "status", "summary"};
  ASSERT_TRUE(repo_.UpsertSynced(pulled));
  EXPECT_EQ(repo_.Get("a")->EditedFields,
            (std::vector<std::string>{"title", "summary", "tags", "todo"}));
  // A pulled record with an unknown field name is tolerated, but a direct edit of one throws.
  EXPECT_THROW(repo_.UpdateEdited("a", {{"status", std::string("x")}}), std::invalid_argument);
}

TEST_F(ItemRepositoryTest, UpdatesAndDeletes) {
  Item item = MakeItem("a", "A", At("2024-01-01T00:00:00Z"));
  item.Status = kStatusPending;
  repo_.Insert(item);
  // A pending record is kept out of the ready list until UpdateProcessed has run.
  EXPECT_TRUE(repo_.GetReady(10).empty());

  item.Title = "Processed";
  item.Tags = {"x"};
  item.Todo = "buy milk";
  repo_.UpdateProcessed(item);
  auto got = repo_.Get("a");
  EXPECT_EQ(got->Title, "Processed");
  EXPECT_EQ(got->Status, kStatusReady);
  EXPECT_EQ(IdList(repo_.GetReady(10)), std::vector<std::string>{"a"});
  EXPECT_EQ(IdList(repo_.OpenTodos()), std::vector<std::string>{"a"});

  // A missing value clears the field, and the record leaves the open to-dos with it.
  repo_.UpdateField("a", "todo", std::nullopt);
  EXPECT_FALSE(repo_.Get("a")->Todo);
  EXPECT_TRUE(repo_.OpenTodos().empty());
  repo_.UpdateField("a", "title", "Edited");
  EXPECT_EQ(repo_.Get("a")->Title, "Edited");
  // A column name cannot be a bound SQL value, so names are matched exactly against those allowed:
  // another letter case, a protected column and SQL text all throw. The title checked afterwards
  // shows that nothing was written.
  for (const char* bad : {"Title", "status", "user_id", "title; DROP TABLE items"}) {
    EXPECT_THROW(repo_.UpdateField("a", bad, "x"), std::invalid_argument) << bad;
  }
  EXPECT_EQ(repo_.Get("a")->Title, "Edited");

  // A record still marked as indexing, as after an interrupted run, goes back to pending on a
  // reset. A failed one keeps its status and its error text.
  repo_.UpdateIndexStatus("a", kIndexIndexing, std::nullopt);
  repo_.ResetStaleIndexing();
  EXPECT_EQ(repo_.Get("a")->IndexStatus, kIndexPending);
  repo_.UpdateIndexStatus("a", kIndexFailed, "boom");
  repo_.ResetStaleIndexing();
  got = repo_.Get("a");
  EXPECT_EQ(got->IndexStatus, kIndexFailed);
  EXPECT_EQ(got->IndexError, "boom");
  EXPECT_TRUE(got->IndexedAt);

  EXPECT_FALSE(repo_.Delete("missing"));
  EXPECT_TRUE(repo_.Delete("a"));
  // Deleting the row also removes its text from the full-text index, so no search can return an id
  // without a record.
  EXPECT_TRUE(repo_.SearchFts("Edited", 10).empty());
  // DeleteAll returns the number of rows removed, so an empty store gives zero and not an error.
  EXPECT_EQ(repo_.DeleteAll(), 0);
  Add("b", "B", "2024-01-01T00:00:00Z");
  Add("c", "C", "2024-01-01T00:00:00Z");
  EXPECT_EQ(repo_.DeleteAll(), 2);
}

TEST_F(ItemRepositoryTest, ListPagesFiltersAndClamps) {
  for (int i = 0; i < 205; ++i) {
    char created[40];
    // One second apart, so the newest-first order is fixed: note 204 lands at 00:03:24.
    std::snprintf(created, sizeof created, "2024-01-01T00:%02d:%02dZ", i / 60, i % 60);
    Item item = MakeItem("id" + std::to_string(i), "note " + std::to_string(i), At(created));
    // Matches 0, 50, 100, 150 and 200, hence the five to-dos expected below. The even numbers from
    // 0 to 204 make 103 tagged items.
    if (i % 50 == 0) item.Todo = "do it";
    if (i % 2 == 0) item.Tags = {"even"};
    repo_.Insert(item);
  }
  // A limit of 0 is raised to 1 and an offset of -5 to 0. Total still counts all matching rows,
  // not the page.
  auto page = repo_.List("", "", 0, -5);
  EXPECT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Total, 205);
  EXPECT_EQ(page.Items[0].Id, "id204");  // newest first
  // The upper bound of a page is 200, so five of the 205 rows need a second call.
  EXPECT_EQ(repo_.List("", "", 1000, 0).Items.size(), 200u);
  EXPECT_EQ(repo_.List("", ItemRepository::kTodoFilter, 50, 0).Total, 5);
  EXPECT_EQ(repo_.List("", "TODO", 50, 0).Total, 0);  // other case: an ordinary tag
  EXPECT_EQ(repo_.List("", ItemRepository::kAllFilter, 50, 0).Total, 205);
  // A blank filter means no filter, unlike a tag that nothing carries.
  EXPECT_EQ(repo_.List("", "  ", 50, 0).Total, 205);
  EXPECT_EQ(repo_.List("", "even", 50, 0).Total, 103);
  EXPECT_EQ(repo_.List("  note 20  ", "", 50, 0).Total, 6);  // 20 and 200..204
  // Number 1 is odd and drops out, 10 to 19 give 5 even numbers and 100 to 199 give 50, so 55 in
  // all.
  EXPECT_EQ(repo_.List("note 1", "even", 200, 0).Total, 55);
  EXPECT_EQ(repo_.ListByOrigin("none", 0).size(), 0u);
}

// Each special character has a near twin in the data that would also match if the character worked
// as a wildcard.
TEST_F(ItemRepositoryTest, LikeWildcardsInUserTextMatchLiterally) {
  Add("pct", "100% done", "2024-01-01T00:00:00Z");
  Add("plain", "1000 done", "2024-01-01T00:00:01Z");
  Add("under", "a_b", "2024-01-01T00:00:02Z");
  Add("axb", "axb", "2024-01-01T00:00:03Z");
  Add("slash", "back\\slash", "2024-01-01T00:00:04Z");
  // As a wildcard, the percent sign would also let "1000 done" match.
  EXPECT_EQ(repo_.SearchLike("0%", 10), std::vector<std::string>{"pct"});
  // As a wildcard, the underscore would stand for the x in "axb" too.
  EXPECT_EQ(repo_.SearchLike("a_b", 10), std::vector<std::string>{"under"});
  // The C++ literal holds one backslash, the usual escape character, which must itself be found as
  // plain text.
  EXPECT_EQ(repo_.SearchLike("k\\s", 10), std::vector<std::string>{"slash"});
  EXPECT_EQ(repo_.List("%", "", 10, 0).Total, 1);
  // A blank query finds nothing here, while blank text in List applies no restriction.
  EXPECT_TRUE(repo_.SearchLike("   ", 10).empty());
  EXPECT_EQ(repo_.SearchLike("x", 10), std::vector<std::string>{"axb"});  // one character runs
}

TEST_F(ItemRepositoryTest, FullTextFindsSubstringsInAnyScript) {
  Add("en", "Quarterly planning", "2024-01-01T00:00:00Z", "Discussed the roadmap with Anna");
  Add("zh", "会议记录", "2024-01-01T00:00:01Z", "我们讨论了明年的预算计划");
  Add("q", "She said \"hello\"", "2024-01-01T00:00:02Z");
  struct Case {
    // The query is passed as typed, and ids is the complete expected result.
    const char* query;
    std::vector<std::string> ids;
  } cases[] = {
      {"planning", {"en"}},
      {"arterl", {"en"}},   // inside a word
      {"ROADMAP", {"en"}},  // letter case ignored
      {"记录", {}},         // two characters: too short
      {"会议记", {"zh"}},
      {"年的预算", {"zh"}},
      {"\"hello\"", {"q"}},  // quotes are text, not syntax
      {"hello OR planning", {}},
      {"pl*", {}},
      {"  ", {}},
  };
  // As operators, "hello OR planning" would find two records and "pl*" one. Both find none,
  // because the whole query is looked for as a single piece of text.
  for (const auto& c : cases) EXPECT_EQ(repo_.SearchFts(c.query, 10), c.ids) << c.query;
  // A limit of 0 is raised to 1 instead of returning nothing.
  EXPECT_EQ(repo_.SearchFts("ann", 0).size(), 1u);
}

TEST_F(ItemRepositoryTest, LookupsByIdsTimeAndRelation) {
  Add("a", "A", "2024-01-01T10:00:00Z");
  Add("b", "B", "2024-01-02T10:00:00Z");
  Add("c", "C", "2024-01-03T10:00:00Z");
  Add("d", "D", "2024-01-04T10:00:00Z");
  EXPECT_TRUE(repo_.GetByIds({}).empty());
  // A repeated id is harmless and an unknown one is left out without an error.
  EXPECT_EQ(Ids(repo_.GetByIds({"b", "a", "b", "zz"})), (std::set<std::string>{"a", "b"}));

  // The record at the given time is in neither list. Both sides run oldest first, and each has its
  // own limit.
  auto around = repo_.ListAround(At("2024-01-03T10:00:00Z"), 50, 1);
  EXPECT_EQ(IdList(around.Before), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(IdList(around.After), (std::vector<std::string>{"d"}));
  // A negative limit gives an empty side, so the raising to 1 seen in List does not apply here.
  EXPECT_TRUE(repo_.ListAround(At("2024-01-03T10:00:00Z"), -1, 0).Before.empty());

  // Record "c" was made at 10:00 and the start is 23:00 the same day, yet it is returned: the
  // search begins at the start of that day.
  EXPECT_EQ(IdList(repo_.Since(At("2024-01-03T23:00:00Z"), 10)),
            (std::vector<std::string>{"c", "d"}));
  // Counting also starts with the whole day, so "b", made at 10:00, is included although the start
  // is noon.
  auto days = repo_.DailyCounts(At("2024-01-02T12:00:00Z"));
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0], (std::pair<std::string, int>{"2024-01-02", 1}));

  RelationRepository relations;
  relations.SetScopeUserId("u1");
  ASSERT_TRUE(relations.Add("a", "b", RelationTypes::kRelated, "proj", std::nullopt));
  ASSERT_TRUE(relations.Add("c", "a", RelationTypes::kFollows, "proj", "ev"));
  auto page = repo_.ListByRelation("proj", std::nullopt, 10, 0);
  // Record "a" is an end of both links but appears and counts once.
  EXPECT_EQ(Ids(page.Items), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(page.Total, 3);
  EXPECT_EQ(repo_.ListByRelation("proj", "ev", 10, 0).Total, 2);
  // A blank project with no event selects nothing, not the whole store.
  EXPECT_EQ(repo_.ListByRelation(" ", std::nullopt, 10, 0).Total, 0);

  SearchFilters filters;
  // Filters with nothing set find nothing, so an empty request cannot return everything.
  EXPECT_TRUE(repo_.SearchStructured(filters, 10).empty());
  filters.ProjectId = "proj";
  // All three linked records belong to the project. "b" lies exactly on From and is included,
  // while "c" lies exactly on To and is not.
  filters.From = At("2024-01-02T10:00:00Z");
  filters.To = At("2024-01-03T10:00:00Z");
  EXPECT_EQ(repo_.SearchStructured(filters, 10), std::vector<std::string>{"b"});
  SearchFilters todo;
  todo.TodoOnly = true;
  EXPECT_TRUE(repo_.SearchStructured(todo, 10).empty());
  repo_.UpdateField("d", "todo", "call");
  EXPECT_EQ(repo_.SearchStructured(todo, 10), std::vector<std::string>{"d"});
  SearchFilters typed;
  typed.ContentType = kContentText;
  typed.SourceType = kSourceManual;
  // A percent sign in the tag filter is literal as well, so it does not match just any tag.
  typed.Tag = "%";
  EXPECT_TRUE(repo_.SearchStructured(typed, 10).empty());
  typed.Tag.reset();
  EXPECT_EQ(repo_.SearchStructured(typed, 2).size(), 2u);
}

TEST_F(ItemRepositoryTest, ListChangedSinceNeverLosesRowsOfTheLastTime) {
  const Instant t0 = At("2024-01-01T00:00:00Z");
  Item before = MakeItem("x", "X", t0);
  repo_.Insert(before);
  // Ten ticks are one microsecond, the smallest step that the stored text can tell apart.
  Item exact = MakeItem("y", "Y", t0 + Ticks{10});
  repo_.Insert(exact);
  auto batch = repo_.ListChangedSince(t0, 10);
  EXPECT_EQ(IdList(batch), std::vector<std::string>{"y"});  // equal excluded, 1 us later included

  // Five rows share one time; a batch of 3 carries all of them.
  for (int i = 0; i < 5; ++i) {
    Item same = MakeItem("s" + std::to_string(i), "S", t0 + std::chrono::seconds(5));
    repo_.Insert(same);
  }
  Item later = MakeItem("z", "Z", t0 + std::chrono::seconds(9));
  repo_.Insert(later);
  // Starting from the time of "y" leaves "y" out. The limit of 3 is exceeded on purpose: cut at
  // "s2", the next call would start after the shared time and lose "s3" and "s4".
  batch = repo_.ListChangedSince(t0 + Ticks{10}, 3);
  EXPECT_EQ(IdList(batch), (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
  // The last time of one batch is the start of the next, which is how a caller walks through all
  // changes.
  batch = repo_.ListChangedSince(batch.back().UpdatedAt, 3);
  EXPECT_EQ(IdList(batch), std::vector<std::string>{"z"});
}

TEST_F(ItemRepositoryTest, AllTagsByUse) {
  Item a = MakeItem("a", "A", At("2024-01-03T00:00:00Z"));
  a.Tags = {"x", "y"};
  Item b = MakeItem("b", "B", At("2024-01-02T00:00:00Z"));
  b.Tags = {"y"};
  Item c = MakeItem("c", "C", At("2024-01-01T00:00:00Z"));
  // Spaces around a tag are ignored in the tally and blank tags are dropped, so "y" has three uses
  // against one for "x".
  c.Tags = {" y ", "  "};
  // Insert changes its argument, so the loop runs over pointers and not over copies.
  for (Item* i : {&a, &b, &c}) repo_.Insert(*i);
  EXPECT_EQ(repo_.AllTags(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(repo_.CountWithTodo(), 0);
}

}  // namespace
}  // namespace engram
