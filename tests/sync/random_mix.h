#pragma once
// A seeded random mix of changes on the active device: captures, images, edits, deletions,
// merges, relation changes and chat. expected_ follows which records should live at the end (a
// merged source lives on when another device edited it in a way the merge did not see);
// the same seed and options always draw the same changes.

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "storage/record_relation.h"
#include "sync_fixture.h"
#include "util/crypto.h"

namespace engram::testing {

struct RandomMixOptions {
  // An edit takes this many of the draws once two records exist; each other kind takes one.
  int edit_weight = 1;
  // An image is the PNG signature and 20 to 20 + this - 1 random bytes.
  int image_extra_bytes = 6000;
  // Notes read "note <step> about the <topic>".
  std::string topic = "boat";
  // Varied details: a numbered tag on notes, people and a to-do on edits instead of a tag, a
  // page on some relations, and chat from either role.
  bool varied_details = false;
  // Every this many edits (0: none) replaces the content with this many bytes of text.
  int large_edit_every = 0;
  std::size_t large_edit_bytes = 0;
};

class RandomMixTest : public SyncTest {
 protected:
  RandomMixTest(unsigned seed, RandomMixOptions options) : mix_(std::move(options)), rng_(seed) {}

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string ImageBytes() {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    int n = 20 + Pick(mix_.image_extra_bytes);
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>(Pick(256)));
    return bytes;
  }

  // One random change on the active device.
  void RandomChange(Device& d, int step) {
    auto& memory = d.Memory();
    std::vector<Item> items = memory.Repo().All();
    std::string error;
    auto any = [&] { return items[Pick(static_cast<int>(items.size()))]; };
    int kind = items.size() < 2 ? Pick(2) : Pick(7 + mix_.edit_weight);
    if (kind > 2) kind = std::max(2, kind - (mix_.edit_weight - 1));
    switch (kind) {
      case 0: {
        std::string text = "note " + std::to_string(step) + " about the " + mix_.topic;
        if (mix_.varied_details) text += " #" + std::to_string(Pick(99));
        auto item = memory.Ingest(text, std::nullopt, error);
        ASSERT_TRUE(item) << error;
        expected_[item->Id] = true;
        break;
      }
      case 1: {
        std::string path = memory.StageUpload(ImageBytes());
        auto item = memory.Ingest("photo " + std::to_string(step), path, error, "photo.png");
        fs::remove(path);
        ASSERT_TRUE(item) << error;
        expected_[item->Id] = true;
        break;
      }
      case 2: {
        Item original = any();
        Item edited = original;
        edited.Title = "edited " + std::to_string(step);
        edited.Content = original.Content + " / more " + std::to_string(step);
        if (mix_.large_edit_every > 0 && ++edits_ % mix_.large_edit_every == 0)
          edited.Content = "large " + std::to_string(step) + " " +
                           std::string(mix_.large_edit_bytes, static_cast<char>('a' + step % 26));
        if (mix_.varied_details) {
          edited.People = {"Person " + std::to_string(Pick(5))};
          edited.Todo = Pick(2) ? std::optional<std::string>("call back") : std::nullopt;
        } else {
          edited.Tags = {"work"};
        }
        memory.Update(edited, original);
        expected_[original.Id] = true;
        last_edit_title_[original.Id] = edited.Title;
        break;
      }
      case 3: {
        Item victim = any();
        memory.Delete(victim);
        expected_[victim.Id] = false;
        break;
      }
      case 4: {
        Item a = any(), b;
        do b = any();
        while (b.Id == a.Id);
        if (a.HasFile() || b.HasFile()) {
          // A merge never deletes a photo: it is refused and changes nothing.
          EXPECT_THROW(memory.MergeAsync({a.Id, b.Id}), MergeRefused);
          break;
        }
        auto merged = memory.MergeAsync({a.Id, b.Id});
        ASSERT_TRUE(merged);
        // A source goes unless another device edited it since the version this one merged:
        // every edit writes the same fields, so this device saw the last edit when it holds the
        // title that edit wrote.
        for (const Item* source : {&a, &b}) {
          auto last = last_edit_title_.find(source->Id);
          expected_[source->Id] = expected_[source->Id] && last != last_edit_title_.end() &&
                                  last->second != source->Title;
        }
        expected_[merged->Id] = true;
        break;
      }
      case 5: {
        std::string a = any().Id, b;
        do b = any().Id;
        while (b == a);
        d.Relations().Add(
            a, b, RelationTypes::kAll[Pick(5)],
            mix_.varied_details && Pick(2) ? std::optional<std::string>("p1") : std::nullopt);
        break;
      }
      case 6: {
        std::vector<RecordRelation> live;
        for (auto& r : d.Relations().ListChangedSince(ZeroInstant(), 100000))
          if (r.IsLive()) live.push_back(r);
        if (!live.empty())
          d.Relations().Delete(live[Pick(static_cast<int>(live.size()))].RelationId);
        break;
      }
      default:
        d.Store().AppendChat(NewGuidN(), !mix_.varied_details || Pick(2) ? "user" : "assistant",
                             "message " + std::to_string(step), Db::UtcNowFloored());
        ++chat_rows_;
        break;
    }
  }

  using DeviceState = std::map<std::string, std::string>;
  // Both devices' states; fails for every entry that only one of them has or that differs.
  std::pair<DeviceState, DeviceState> CompareStates(Device& a, Device& b) {
    DeviceState state_a = Use(a).State();
    DeviceState state_b = Use(b).State();
    for (const auto& [key, value] : state_a) {
      auto it = state_b.find(key);
      if (it == state_b.end())
        ADD_FAILURE() << "only on " << a.DataDir() << ": " << key << " " << value;
      else if (it->second != value)
        ADD_FAILURE() << key << " differs:\n" << value << "\n" << it->second;
    }
    for (const auto& [key, value] : state_b)
      if (!state_a.count(key))
        ADD_FAILURE() << "only on " << b.DataDir() << ": " << key << " " << value;
    return {std::move(state_a), std::move(state_b)};
  }

  RandomMixOptions mix_;
  // The last thing that happened to each record anywhere: true = it lives.
  std::map<std::string, bool> expected_;
  // The title the last edit of each record wrote, on whichever device.
  std::map<std::string, std::string> last_edit_title_;
  int chat_rows_ = 0;
  int edits_ = 0;
  std::mt19937 rng_;
};

}  // namespace engram::testing
