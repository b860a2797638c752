// The one rule by which a synced version of a record or relation stands against another, as
// the account server, a device applying a pull and a device holding an unsent deletion use it.

#include "storage/sync_verdict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace engram {
namespace {

using namespace std::chrono_literals;

// A fixed base, 55 years of 365 days after the clock's epoch. Case times are seconds added to it,
// so no outcome depends on when the test runs.
const Instant kT0 = Instant{} + std::chrono::hours(24 * 365 * 55);

// A compact description of one version. Designated initializers let a case name only what matters
// to it; whatever it leaves out is equal on both sides, so two versions that differ only in their
// times count as having the same members.
struct V {
  std::chrono::seconds at{0};
  bool deleted = false;
  // When the user last wrote the title and the summary; nothing when never.
  std::optional<std::chrono::seconds> title_edited;
  std::optional<std::chrono::seconds> summary_edited;
  bool made_by_user = false;  // a relation
  // Marks a version that has not been processed yet; its unmarked fields must not replace those of
  // a processed one.
  bool pending = false;
  std::string title = "t";
  std::string summary = "s";
  std::string rest = "r";
  // A pushed time read by the server's clock, that stands at kT0 + server_now.
  std::optional<std::chrono::seconds> server_now;
  // A merge's deletion, and when the title was last edited in the version the merge read.
  bool merge = false;
  // Left empty with merge set, this means the merge read a version whose title the user had never
  // edited.
  std::optional<std::chrono::seconds> merge_saw_title;

  SyncVersion Make() const {
    // With server_now set, the version's time and edit times pass through ReadPushedTime, as a
    // push would. With now at 0s, a deletion dated 600s is read as 0s and loses to a title edit at
    // 1s, while one dated 2s is within the allowance, keeps its time and wins over that edit.
    auto read = [&](Instant t) { return server_now ? ReadPushedTime(t, kT0 + *server_now) : t; };
    SyncVersion v;
    v.time = read(kT0 + at);
    v.deleted = deleted;
    // Index 0 is the title and index 1 the summary, in edited_at, merge_saw, fields and the
    // verdict alike.
    if (title_edited) v.edited_at[0] = read(kT0 + *title_edited);
    if (summary_edited) v.edited_at[1] = read(kT0 + *summary_edited);
    v.made_by_user = made_by_user;
    v.pending = pending;
    v.fields[0] = title;
    v.fields[1] = summary;
    v.rest = rest;
    if (merge) {
      // The emplace creates a set but empty record of what the merge saw. That differs from
      // leaving merge_saw unset, which means the deletion did not come from a merge.
      v.merge_saw.emplace();
      if (merge_saw_title) (*v.merge_saw)[0] = kT0 + *merge_saw_title;
    }
    return v;
  }
};

// Where the merged title and summary come from ('s' stored, 'i' incoming).
struct Case {
  const char* name;
  V stored;
  V incoming;
  // kMerge is expected only where each side supplies something. When every field falls to one
  // side, the outcome is kKeepStored or kTakeIncoming, as when an unprocessed version meets a
  // processed one and has no user edit.
  SyncOutcome outcome;
  // Left empty, together with an outcome other than kMerge, it means that the case does not check
  // where the fields come from.
  const char* title_from = "";
  const char* summary_from = "";
  // The pending state expected of the result, compared only in cases that also check the field
  // sources.
  bool pending = false;
};

TEST(SyncVerdictTest, EveryCaseFollowsTheRule) {
  // A deletion is weighed against user edits, not against the version's time. With a stored
  // version at 5s and a deletion at 2s, a title edit at 5s keeps the record, while one at 1s does
  // not. Between live versions each field is decided alone: with title edits at 2s stored and 3s
  // incoming, the incoming title wins, while the summary, which nobody marked, follows the later
  // version, here the stored one at 5s against 3s.
  const Case cases[] = {
      {"a later version replaces an earlier one",
       {.at = 1s},
       {.at = 2s, .title = "new"},
       SyncOutcome::kTakeIncoming},
      {"an earlier version is refused",
       {.at = 2s},
       {.at = 1s, .title = "old"},
       SyncOutcome::kKeepStored},
      {"at equal times the stored version stays",
       {.at = 1s},
       {.at = 1s, .title = "other"},
       SyncOutcome::kKeepStored},
      {"the same members with other times are the same version",
       {.at = 1s},
       {.at = 5s},
       SyncOutcome::kKeepStored},
      {"a deletion at the same time wins",
       {.at = 1s},
       {.at = 1s, .deleted = true},
       SyncOutcome::kTakeIncoming},
      {"a deletion wins over a background writer's later version",
       {.at = 5s},
       {.at = 2s, .deleted = true},
       SyncOutcome::kTakeIncoming},
      {"a deletion loses to a user edit made after it",
       {.at = 5s, .title_edited = 5s},
       {.at = 2s, .deleted = true},
       SyncOutcome::kKeepStored},
      {"a deletion wins over a user edit made before it",
       {.at = 5s, .title_edited = 1s},
       {.at = 2s, .deleted = true},
       SyncOutcome::kTakeIncoming},
      {"a background writer's later version never brings a deleted record back",
       {.at = 2s, .deleted = true},
       {.at = 9s, .title_edited = 1s},
       SyncOutcome::kKeepStored},
      {"a user edit after the deletion brings the record back",
       {.at = 2s, .deleted = true},
       {.at = 3s, .title_edited = 3s},
       SyncOutcome::kTakeIncoming},
      {"a merge's deletion loses to an edit of its source that the merge did not see",
       {.at = 3s, .title_edited = 3s},
       {.at = 5s, .deleted = true, .merge = true, .merge_saw_title = 1s},
       SyncOutcome::kKeepStored},
      {"an edit the merge did not see also beats the merge's deletion stored first",
       {.at = 5s, .deleted = true, .merge = true},
       {.at = 3s, .title_edited = 3s},
       SyncOutcome::kTakeIncoming},
      {"a merge's deletion wins over the edit it saw",
       {.at = 3s, .title_edited = 3s},
       {.at = 5s, .deleted = true, .merge = true, .merge_saw_title = 3s},
       SyncOutcome::kTakeIncoming},
      {"a merge's deletion wins over a background writer's version it did not see",
       {.at = 4s},
       {.at = 5s, .deleted = true, .merge = true},
       SyncOutcome::kTakeIncoming},
      {"of two deletions the stored one stays",
       {.at = 2s, .deleted = true},
       {.at = 3s, .deleted = true},
       SyncOutcome::kKeepStored},
      {"a field the user marked on one side keeps that side's value",
       {.at = 2s, .title_edited = 2s, .title = "mine"},
       {.at = 5s, .title = "AI", .summary = "AI summary"},
       SyncOutcome::kMerge,
       "s",
       "i"},
      {"marks on the older side win their fields only",
       {.at = 5s, .title = "AI", .summary = "AI s"},
       {.at = 2s, .summary_edited = 2s, .summary = "mine"},
       SyncOutcome::kMerge,
       "s",
       "i"},
      {"two devices editing different fields keep both",
       {.at = 2s, .title_edited = 2s, .title = "A's"},
       {.at = 3s, .summary_edited = 3s, .summary = "B's"},
       SyncOutcome::kMerge,
       "s",
       "i"},
      {"both sides editing one field: the later edit wins",
       {.at = 2s, .title_edited = 2s, .title = "A's"},
       {.at = 3s, .title_edited = 3s, .title = "B's"},
       SyncOutcome::kTakeIncoming},
      {"the later edit of a field wins over a version changed later",
       {.at = 5s, .title_edited = 2s, .title = "A's", .summary = "AI later"},
       {.at = 3s, .title_edited = 3s, .title = "B's"},
       SyncOutcome::kMerge,
       "i",
       "s"},
      {"fields both sides edited before keep each one's later edit",
       {.at = 2s, .title_edited = 2s, .summary_edited = 1s, .title = "A's", .summary = "first"},
       {.at = 3s, .title_edited = 1s, .summary_edited = 3s, .title = "first", .summary = "B's"},
       SyncOutcome::kMerge,
       "s",
       "i"},
      {"a relation's version made after its deletion brings it back",
       {.at = 2s, .deleted = true},
       {.at = 3s, .made_by_user = true},
       SyncOutcome::kTakeIncoming},
      {"a processed version keeps its unmarked fields over a later unprocessed one",
       {.at = 2s, .title = "AI", .summary = "AI summary"},
       {.at = 3s, .title_edited = 3s, .pending = true, .title = "mine", .summary = ""},
       SyncOutcome::kMerge,
       "i",
       "s"},
      {"an unprocessed version never undoes processing",
       {.at = 2s, .summary = "AI summary"},
       {.at = 3s, .pending = true, .summary = ""},
       SyncOutcome::kKeepStored,
       "s",
       "s"},
      {"both unprocessed stay unprocessed",
       {.at = 2s, .pending = true},
       {.at = 3s, .pending = true, .title = "later"},
       SyncOutcome::kTakeIncoming,
       "i",
       "i",
       true},
      {"the server's clock: a deletion dated ahead is read at the server's now",
       {.at = 1s, .title_edited = 1s},
       {.at = 600s, .deleted = true, .server_now = 0s},
       SyncOutcome::kKeepStored},
      {"the server's clock: a time within the allowance stands",
       {.at = 1s, .title_edited = 1s},
       {.at = 2s, .deleted = true, .server_now = 0s},
       SyncOutcome::kTakeIncoming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncVersion stored = c.stored.Make(), incoming = c.incoming.Make();
    // kStored puts the test in the server's place, with the incoming version as a push.
    const SyncVerdict v = UserEditsThenNewerWins(stored, incoming, ServerCopy::kStored);
    EXPECT_EQ(v.outcome, c.outcome);
    // A whole-side outcome settles the sources by itself, so they are checked only if the case
    // names them. A merge is always checked.
    if (c.outcome != SyncOutcome::kMerge && *c.title_from == '\0') continue;
    // Only 'i' counts as incoming, so the verdict's flag must be false for a field that stays with
    // the stored version.
    EXPECT_EQ(v.field_from_incoming[0], *c.title_from == 'i');
    EXPECT_EQ(v.field_from_incoming[1], *c.summary_from == 'i');
    if (v.outcome == SyncOutcome::kMerge) {
      // A merged version takes the later of the two times, so stored 2s and incoming 5s give 5s.
      EXPECT_EQ(v.time, std::max(stored.time, incoming.time));
      for (std::size_t f = 0; f < kEditableFieldCount; ++f) {
        // Each field keeps the later of its two edit times, and a missing one loses to one that is
        // present. Title edits at 2s and 1s with summary edits at 1s and 3s give 2s and 3s. If
        // neither side has a mark, the merged field has none.
        auto later = stored.edited_at[f];
        if (incoming.edited_at[f] && (!later || *later < *incoming.edited_at[f]))
          later = incoming.edited_at[f];
        EXPECT_EQ(v.edited_at[f], later) << kEditableFields[f];
      }
    }
    // The status comes whole from one side. A processed stored version against a later pending one
    // must end up not pending, although the title may come from the pending side.
    EXPECT_EQ((v.status_from_incoming ? incoming : stored).pending, c.pending);
  }
}

// Two versions with the same members are one version with the server's times: the server
// keeps its entry over a retimed push, and a device takes the pulled entry's times, later or
// earlier than its own, so that every device ends with the server's.
TEST(SyncVerdictTest, TheSameMembersKeepTheServersTimes) {
  struct TimesCase {
    const char* name;
    bool deleted;
    std::chrono::seconds stored_at, incoming_at;
    // Says which of the two versions is the server's copy: the stored one for a push, the incoming
    // one for a pull.
    ServerCopy server;
    SyncOutcome outcome;
  };
  // Within a pair only the times can differ, so they and the server's side decide the outcome. The
  // pull stamped earlier, 1s against a stored 5s, is still taken, which a plain newer-wins rule
  // would refuse. With equal times there is nothing to take over, and the stored version stays.
  const TimesCase cases[] = {
      {"a push retimed later", false, 1s, 5s, ServerCopy::kStored, SyncOutcome::kKeepStored},
      {"a push retimed earlier", false, 5s, 1s, ServerCopy::kStored, SyncOutcome::kKeepStored},
      {"a pull stamped later", false, 1s, 5s, ServerCopy::kIncoming, SyncOutcome::kTakeIncoming},
      {"a pull stamped earlier", false, 5s, 1s, ServerCopy::kIncoming, SyncOutcome::kTakeIncoming},
      {"a pull of the row as it is", false, 5s, 5s, ServerCopy::kIncoming,
       SyncOutcome::kKeepStored},
      {"a pulled deletion dated otherwise", true, 1s, 5s, ServerCopy::kIncoming,
       SyncOutcome::kTakeIncoming},
  };
  for (const TimesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncVersion stored = V{.at = c.stored_at, .deleted = c.deleted}.Make();
    const SyncVersion incoming = V{.at = c.incoming_at, .deleted = c.deleted}.Make();
    const SyncVerdict v = UserEditsThenNewerWins(stored, incoming, c.server);
    EXPECT_EQ(v.outcome, c.outcome);
    // The verdict must carry the chosen side's time, even when that is the earlier one.
    EXPECT_EQ(v.time, (c.outcome == SyncOutcome::kTakeIncoming ? incoming : stored).time);
  }
}

// A record merged by the verdict: the user's title from one side, the AI's summary from the
// other, both sides' marks and their edit times.
TEST(SyncVerdictTest, AMergedRecordHoldsEachSidesChoices) {
  Item mine;
  mine.Id = "r";
  mine.Title = "mine";
  mine.Summary = "";
  mine.Status = kStatusPending;
  // The pending version is the later one on purpose: if time alone decided, its empty summary
  // would replace the processed one.
  mine.UpdatedAt = kT0 + 3s;
  mine.EditedFields = {"title"};
  mine.EditedAt = {{"title", kT0 + 3s}};
  // Starting from a copy keeps the id and all members not set below equal, so the two differ only
  // in what the test is about.
  Item processed = mine;
  processed.Title = "AI title";
  processed.Summary = "AI summary";
  processed.Status = kStatusReady;
  processed.UpdatedAt = kT0 + 2s;
  // The copied title mark has to go from both members, or the processed version would also claim a
  // user edit of the title.
  processed.EditedFields = {};
  processed.EditedAt.clear();

  // The processed version is the stored one. The title comes from the incoming side because of its
  // mark at 3s, the summary from the stored side because the incoming one is still pending.
  const SyncVerdict v =
      UserEditsThenNewerWins(VersionOf(processed), VersionOf(mine), ServerCopy::kIncoming);
  // The checks below describe a merged record, so the test stops here on any other outcome.
  ASSERT_EQ(v.outcome, SyncOutcome::kMerge);
  const Item merged = ApplyVerdict(v, processed, mine);
  EXPECT_EQ(merged.Title, "mine");
  EXPECT_EQ(merged.Summary, "AI summary");
  // The record stays ready: taking the user's title does not send it back to pending.
  EXPECT_EQ(merged.Status, kStatusReady);
  EXPECT_EQ(merged.EditedFields, std::vector<std::string>{"title"});
  // The title's edit time travels with the title, so a later comparison can still weigh this edit.
  EXPECT_EQ(merged.EditedAt, (decltype(merged.EditedAt){{"title", kT0 + 3s}}));
  EXPECT_EQ(merged.UpdatedAt, kT0 + 3s);
}

}  // namespace
}  // namespace engram
