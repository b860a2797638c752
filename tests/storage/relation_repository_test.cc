/*
 * Checks the links between records: how they are made, ended, revived, listed and merged with
 * versions from elsewhere. Ending a link marks its row instead of removing it, so the change can
 * still be listed for sync and the same link can come back later. An item repository with the same
 * user supplies the records, since a link needs both of its ends to exist. Several tests compare
 * the two repositories, because items are also selected through their links.
 */
#include "storage/relation_repository.h"

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "storage/item_repository.h"

namespace engram {
namespace {

// Both repositories must have the same scope, otherwise the links would not find the records made
// here.
class RelationRepositoryTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    items_.SetScopeUserId("u1");
    relations_.SetScopeUserId("u1");
    // All three records share one creation time, so a listing order seen in these tests does not
    // come from their times.
    for (const char* id : {"a", "b", "c"}) {
      Item item = MakeItem(id, id, At("2024-01-01T00:00:00Z"));
      items_.Insert(item);
    }
  }
  // Writes rows directly, for update times that the repository would not store.
  void Exec(const std::string& sql) {
    auto c = Db::Open();
    c.Exec(sql);
  }
  ItemRepository items_;
  RelationRepository relations_;
};

// A refused request gives an empty result and does not throw. The cases cover an empty or blank
// end, a link to itself, a type in the wrong case or unknown, a missing record and a record of
// another user.
TEST_F(RelationRepositoryTest, AddRefusesBadRequests) {
  EXPECT_FALSE(relations_.Add("", "b", RelationTypes::kRelated));
  EXPECT_FALSE(relations_.Add("a", "  ", RelationTypes::kRelated));
  EXPECT_FALSE(relations_.Add("a", "a", RelationTypes::kRelated));
  EXPECT_FALSE(relations_.Add("a", "b", "Related"));
  EXPECT_FALSE(relations_.Add("a", "b", "friend"));
  EXPECT_FALSE(relations_.Add("a", "missing", RelationTypes::kRelated));
  ItemRepository other;
  other.SetScopeUserId("u2");
  Item foreign = MakeItem("f", "F", At("2024-01-01T00:00:00Z"));
  other.Insert(foreign);
  EXPECT_FALSE(relations_.Add("a", "f", RelationTypes::kRelated));
}

TEST_F(RelationRepositoryTest, AddCreatesReturnsAndRevives) {
  auto r = relations_.Add("a", "b", RelationTypes::kFollows, "p1", std::nullopt);
  ASSERT_TRUE(r);
  // The id follows from user, both ends and type, so making the same link again leads to the same
  // row. Swapping the ends or changing the user gives a different id.
  EXPECT_EQ(r->RelationId, relations_.CanonicalId("a", "b", RelationTypes::kFollows));
  EXPECT_EQ(r->RelationId.size(), 32u);
  EXPECT_EQ(r->RelationId.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r->RelationId, relations_.CanonicalId("b", "a", RelationTypes::kFollows));
  EXPECT_NE(r->RelationId,
            RelationRepository::CanonicalId("u2", "a", "b", RelationTypes::kFollows));
  EXPECT_EQ(r->UserId, "u1");
  EXPECT_EQ(r->ProjectId, "p1");
  EXPECT_TRUE(r->IsLive());

  // The same link with the same ids is returned as stored; with new ids it takes them.
  EXPECT_EQ(*relations_.Add("a", "b", RelationTypes::kFollows, "p1", std::nullopt), *r);
  auto again = relations_.Add("a", "b", RelationTypes::kFollows, "other", "ev");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RelationId, r->RelationId);
  // New project and event ids change the existing link, which keeps its id and creation time.
  EXPECT_EQ(again->CreatedAt, r->CreatedAt);
  EXPECT_EQ(again->ProjectId, "other");
  EXPECT_EQ(again->EventId, "ev");
  EXPECT_EQ(relations_.ListFor("a").at(0), *again);
  EXPECT_GT(again->UpdatedAt, r->UpdatedAt);  // pushed again by sync

  EXPECT_TRUE(relations_.Delete(r->RelationId));
  // A link that has already ended is not ended twice; the result is false, as for an unknown id.
  EXPECT_FALSE(relations_.Delete(r->RelationId));
  EXPECT_FALSE(relations_.Delete("unknown"));
  EXPECT_TRUE(relations_.ListFor("a").empty());
  auto meta = relations_.ListMeta();
  EXPECT_TRUE(meta.first.empty() && meta.second.empty());
  // The ended link is gone from the normal lists but still appears among the changes, with
  // DeletedAt set, so other devices can learn of it.
  auto changed = relations_.ListChangedSince(ZeroInstant(), 10);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].DeletedAt);

  auto revived = relations_.Add("a", "b", RelationTypes::kFollows, "new", std::nullopt);
  ASSERT_TRUE(revived);
  EXPECT_TRUE(revived->IsLive());
  EXPECT_EQ(revived->RelationId, r->RelationId);
  EXPECT_EQ(revived->CreatedAt, r->CreatedAt);
  EXPECT_EQ(revived->ProjectId, "new");  // the ids of the call that brought it back
  // The event "ev" from before the deletion is cleared, because the reviving call gave none.
  EXPECT_FALSE(revived->EventId);
  EXPECT_GE(revived->UpdatedAt, changed[0].UpdatedAt);
  EXPECT_EQ(relations_.ListFor("b").size(), 1u);
}

TEST_F(RelationRepositoryTest, ListForAndMeta) {
  relations_.Add("a", "b", RelationTypes::kRelated, "p1", "e1");
  relations_.Add("c", "a", RelationTypes::kMentions, "p1", std::nullopt);
  relations_.Add("b", "c", RelationTypes::kPartOf, "p2", std::nullopt);
  // Links count in both directions: "a" is the start of one and the end of the other.
  EXPECT_EQ(relations_.ListFor("a").size(), 2u);
  auto [projects, events] = relations_.ListMeta();
  // The number counts links, not records: the two links of "p1" touch three records.
  EXPECT_EQ(projects, (std::vector<RelationRepository::MetaItem>{{"p1", 2}, {"p2", 1}}));
  EXPECT_EQ(events, (std::vector<RelationRepository::MetaItem>{{"e1", 1}}));
}

TEST_F(RelationRepositoryTest, LinksOfADeletedRecordCountAndSelectNothing) {
  relations_.Add("a", "b", RelationTypes::kRelated, "p1", "e1");
  relations_.Add("c", "a", RelationTypes::kMentions, "p1", std::nullopt);
  relations_.Add("b", "c", RelationTypes::kPartOf, "p2", "e1");
  // The row goes as a sync deletion or an older version removes it: the links stay live.
  items_.Delete("a");
  // Both links of "p1" have "a" as an end, so the project disappears from the list. "e1" keeps one
  // link, the one between "b" and "c".
  auto [projects, events] = relations_.ListMeta();
  EXPECT_EQ(projects, (std::vector<RelationRepository::MetaItem>{{"p2", 1}}));
  EXPECT_EQ(events, (std::vector<RelationRepository::MetaItem>{{"e1", 1}}));
  // Keeps the order of the page, which the comparison for "p2" below checks.
  auto ids = [](const ItemPage& page) {
    std::vector<std::string> out;
    for (const auto& item : page.Items) out.push_back(item.Id);
    return out;
  };
  EXPECT_TRUE(items_.ListByRelation(std::string("p1"), std::nullopt, 10, 0).Items.empty());
  // The link from "b" to "c" is the one left for this event, and its two ends are the two records.
  EXPECT_EQ(items_.ListByRelation(std::nullopt, std::string("e1"), 10, 0).Total, 2);
  EXPECT_EQ(ids(items_.ListByRelation(std::string("p2"), std::nullopt, 10, 0)),
            (std::vector<std::string>{"c", "b"}));
  SearchFilters filters;
  filters.ProjectId = "p1";
  EXPECT_TRUE(items_.SearchStructured(filters, 10).empty());

  // Ending a record's links soft-deletes each, as a user's removal does.
  EXPECT_EQ(relations_.EndAllFor("a"), 2);
  EXPECT_EQ(relations_.EndAllFor("a"), 0);
  // All three links are still listed, and just the two of "a" carry a deletion time. Their update
  // time equals it, so the ending counts as a change to be sent.
  for (const auto& r : relations_.ListChangedSince(ZeroInstant(), 10)) {
    const bool of_a = r.FromRecordId == "a" || r.ToRecordId == "a";
    EXPECT_EQ(r.DeletedAt.has_value(), of_a) << r.FromRecordId << " " << r.ToRecordId;
    if (of_a) {
      EXPECT_EQ(r.UpdatedAt, *r.DeletedAt);
    }
  }
  EXPECT_EQ(relations_.ListFor("b").size(), 1u);
}

TEST_F(RelationRepositoryTest, UpsertSyncedBoundariesRekeyAndDeletion) {
  auto local = relations_.Add("a", "b", RelationTypes::kRelated);
  ASSERT_TRUE(local);
  RecordRelation incoming = *local;
  incoming.RelationId = "remote-id";
  // A tie changes the id but not the content, and the call still returns false. Taking over the
  // incoming id lets both sides name the link alike afterwards.
  incoming.UpdatedAt = local->UpdatedAt;  // equal: local row kept, but re-keyed first
  EXPECT_FALSE(relations_.UpsertSynced(incoming));
  auto listed = relations_.ListFor("a");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].RelationId, "remote-id");

  // One tick is finer than the stored text, but it is enough to win, as with items.
  incoming.UpdatedAt = local->UpdatedAt + Ticks{1};  // 100 ns later
  incoming.ProjectId = "p";
  EXPECT_TRUE(relations_.UpsertSynced(incoming));
  EXPECT_EQ(relations_.ListFor("a")[0].ProjectId, "p");

  incoming.UpdatedAt = incoming.UpdatedAt + Ticks{10};  // 1 us later, a deletion
  // A deletion travels as an ordinary newer version with DeletedAt set, and obeys the same
  // comparison of times.
  incoming.DeletedAt = incoming.UpdatedAt;
  EXPECT_TRUE(relations_.UpsertSynced(incoming));
  EXPECT_TRUE(relations_.ListFor("a").empty());
  // One row remains through the new id, the update and the deletion, so no second copy of the link
  // was made.
  EXPECT_EQ(relations_.ListChangedSince(ZeroInstant(), 10).size(), 1u);

  // An incoming relation of a user never replaces the same id held by another user.
  RelationRepository other;
  other.SetScopeUserId("u2");
  RecordRelation theft = incoming;
  // Later than the stored row and no longer marked as deleted, this version would revive the link
  // if its owner were not checked.
  theft.UpdatedAt = At("2030-01-01T00:00:00Z");
  theft.DeletedAt.reset();
  EXPECT_FALSE(other.UpsertSynced(theft));
  EXPECT_TRUE(relations_.ListFor("a").empty());
}

TEST_F(RelationRepositoryTest, ReadToleratesMissingTimes) {
  Exec(
      "INSERT INTO relations (relation_id, user_id, from_record_id, to_record_id, relation_type, "
      "created_at, "
      "updated_at) VALUES ('r1', 'u1', 'a', 'b', 'related', '2024-01-01T00:00:00.000000Z', "
      "'garbage'),"
      "('r2', 'u1', 'a', 'c', 'related', '2024-01-02T00:00:00.000000Z', NULL)");
  // An update time that is unreadable or NULL falls back to the creation time, so the link stays
  // visible.
  for (const auto& r : relations_.ListFor("a")) EXPECT_EQ(r.UpdatedAt, r.CreatedAt) << r.RelationId;
  EXPECT_EQ(relations_.MaxUpdatedAt(), ZeroInstant());  // the greatest text does not parse
}

TEST_F(RelationRepositoryTest, ListChangedSinceKeepsTiesOfAFullBatch) {
  RelationRepository r;
  r.SetScopeUserId("u1");
  const Instant t = At("2024-02-01T00:00:00Z");
  int n = 0;
  for (const char* from : {"a", "b", "c"}) {
    // Three records linked in each direction, without links to themselves, give six links, "r0" to
    // "r5".
    for (const char* to : {"a", "b", "c"}) {
      if (std::string(from) == to) continue;
      RecordRelation rel;
      rel.RelationId = "r" + std::to_string(n++);
      rel.FromRecordId = from;
      rel.ToRecordId = to;
      // UpsertSynced keeps the times it is given, which makes an exact tie possible.
      rel.CreatedAt = rel.UpdatedAt = t;
      ASSERT_TRUE(r.UpsertSynced(rel));
    }
  }
  // A limit of 2 still returns all six. Since the next call starts strictly after the last time
  // seen, any link left out here would never be listed.
  EXPECT_EQ(r.ListChangedSince(t - Ticks{10}, 2).size(), 6u);
  EXPECT_TRUE(r.ListChangedSince(t, 2).empty());
  EXPECT_EQ(r.MaxUpdatedAt(), t);
}

}  // namespace
}  // namespace engram
