/*
 * Keeps the books on request-body memory. Admit checks the static shares, asks RoomFor whether the
 * body fits or which others must go, then records the claim; Complete shields a body from later
 * cuts, and Forget undoes the record for a cut and a Release alike. The counters change together
 * with bodies_ under one mutex. RoomFor and Forget take no lock themselves and rely on the caller
 * holding it.
 */
#include "body_budget.h"

#include <algorithm>
#include <tuple>

namespace engram::server {
namespace {

// Erasing a key at 0 matters beyond tidiness: RoomFor takes the size of an address map as its
// number of holders. bytes must not exceed the count, which is unsigned.
void Subtract(std::unordered_map<std::string, std::size_t>& counts, const std::string& key,
              std::size_t bytes) {
  auto it = counts.find(key);
  if (it != counts.end() && (it->second -= bytes) == 0) counts.erase(it);
}

std::size_t CountOf(const std::unordered_map<std::string, std::size_t>& counts,
                    const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// The prefixes keep an address and an account with the same text apart in by_share_.
std::vector<std::pair<std::string, std::size_t>> BodyBudget::SharesOf(const Claim& claim) const {
  std::vector<std::pair<std::string, std::size_t>> shares;
  if (limits_.share) {
    shares.emplace_back("address " + claim.address, limits_.share);
    if (!claim.account.empty()) shares.emplace_back("account " + claim.account, limits_.share);
  }
  if (claim.account.empty() && limits_.sessionless_share)
    shares.emplace_back("sessionless " + claim.address, limits_.sessionless_share);
  return shares;
}

// Only chooses; Admit does the cutting. With memory 100 and reserve 20, large bodies have a pool
// of 80. If one address holds two of 40 and another claims 30, the fair share is 80 / 2 = 40, and
// cutting the slower 40 leaves 40 + 30, which fits.
std::optional<std::vector<BodyBudget::Id>> BodyBudget::RoomFor(const Claim& claim, bool large,
                                                               Clock::time_point now) const {
  const std::size_t pool = large ? limits_.memory - limits_.reserve : limits_.memory;
  const std::size_t bytes = claim.bytes;
  std::size_t used = large ? held_large_ : held_;
  std::size_t all = held_;
  // A large body must fit both the large pool and the whole memory, since small bodies may have
  // spilled past the reserve.
  auto fits = [&] { return used + bytes <= pool && all + bytes <= limits_.memory; };
  if (bytes > pool) return std::nullopt;
  if (fits()) return std::vector<Id>{};

  // The claim's fair share: the pool over the addresses holding bodies in it, its own counted.
  const auto& holdings = large ? large_by_address_ : by_address_;
  // At least 1, because the claimant is counted even when it holds nothing yet, so the division
  // below is defined.
  std::size_t holders = holdings.size() + (holdings.count(claim.address) ? 0 : 1);
  const std::size_t fair = pool / holders;
  if (CountOf(holdings, claim.address) + bytes > fair) return std::nullopt;

  // Bodies still being read, of other addresses above their fair share, slowest first (the
  // larger first at equal speed).
  struct Candidate {
    double rate;
    std::size_t bytes;
    Id id;
  };
  std::vector<Candidate> candidates;
  for (const auto& [id, body] : bodies_) {
    if (body.complete || body.claim.address == claim.address || (large && !body.large)) continue;
    if (CountOf(holdings, body.claim.address) <= fair) continue;
    // Counts at least one second, so a body admitted a moment ago gets no inflated rate: 500 bytes
    // after 0.1 s rate as 500 per second, not 5000.
    double seconds = std::max(1.0, std::chrono::duration<double>(now - body.admitted).count());
    double received = body.progress ? static_cast<double>(body.progress->received.load()) : 0.0;
    candidates.push_back({received / seconds, body.claim.bytes, id});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // The sizes are swapped between the two sides to sort them in descending order while the rates
    // ascend.
    return std::tie(a.rate, b.bytes) < std::tie(b.rate, a.bytes);
  });
  // Cuts whole bodies while their address stays above its share, until the claim fits.
  std::unordered_map<std::string, std::size_t> left;
  std::vector<Id> cut;
  for (const Candidate& c : candidates) {
    if (fits()) break;
    const Body& body = bodies_.at(c.id);
    auto [entry, added] = left.try_emplace(body.claim.address, 0);
    if (added) entry->second = CountOf(holdings, body.claim.address);
    // Spares the rest of an address once it is down to its share. The last cut may still take it
    // below: with a share of 40, a single body of 50 goes whole.
    if (entry->second <= fair) continue;
    entry->second -= std::min(entry->second, body.claim.bytes);
    used -= body.claim.bytes;
    all -= body.claim.bytes;
    cut.push_back(c.id);
  }
  if (!fits()) return std::nullopt;
  return cut;
}

std::optional<BodyBudget::Id> BodyBudget::Admit(const Claim& claim,
                                                std::shared_ptr<const Progress> progress,
                                                std::function<void()> cut, Clock::time_point now) {
  std::vector<std::function<void()>> to_cut;
  Id id;
  {
    std::lock_guard lock(mutex_);
    auto shares = SharesOf(claim);
    // Tested for every share before anything changes, so a refusal leaves no trace. Reaching the
    // size exactly is allowed: 30 held plus 20 fits a share of 50.
    for (const auto& [key, size] : shares)
      if (CountOf(by_share_, key) + claim.bytes > size) return std::nullopt;
    const bool large = limits_.memory && claim.bytes > limits_.small_body;
    if (limits_.memory) {
      auto room = RoomFor(claim, large, now);
      if (!room) return std::nullopt;
      for (Id victim : *room) {
        auto it = bodies_.find(victim);
        // The callback is moved out first because Forget erases the body that holds it.
        if (it->second.cut) to_cut.push_back(std::move(it->second.cut));
        Forget(it);
      }
    }
    // Ids are not reused, so a late Release of a cut body cannot hit another one.
    id = next_id_++;
    Body& body = bodies_[id];
    body.claim = claim;
    body.large = large;
    body.admitted = now;
    body.progress = std::move(progress);
    body.cut = std::move(cut);
    for (auto& share : shares) {
      by_share_[share.first] += claim.bytes;
      // Kept so that Forget subtracts from exactly the shares counted here; the key is moved only
      // after its last use above.
      body.share_keys.push_back(std::move(share.first));
    }
    held_ += claim.bytes;
    by_address_[claim.address] += claim.bytes;
    if (large) {
      held_large_ += claim.bytes;
      large_by_address_[claim.address] += claim.bytes;
    }
  }
  for (auto& f : to_cut) f();
  return id;
}

void BodyBudget::Forget(std::unordered_map<Id, Body>::iterator it) {
  const Body& body = it->second;
  const std::size_t bytes = body.claim.bytes;
  held_ -= bytes;
  Subtract(by_address_, body.claim.address, bytes);
  if (body.large) {
    held_large_ -= bytes;
    Subtract(large_by_address_, body.claim.address, bytes);
  }
  for (const std::string& key : body.share_keys) Subtract(by_share_, key, bytes);
  // Last, since body and its keys are references into this entry.
  bodies_.erase(it);
}

bool BodyBudget::Complete(Id id) {
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(id);
  if (it == bodies_.end()) return false;
  // Set under the lock that Admit holds while choosing, so a body is either cut before this or no
  // longer a candidate.
  it->second.complete = true;
  return true;
}

void BodyBudget::Release(Id id) {
  std::function<void()> cut;  // let go of after the lock, whatever it holds
  std::lock_guard lock(mutex_);
  auto it = bodies_.find(id);
  if (it == bodies_.end()) return;
  cut = std::move(it->second.cut);
  Forget(it);
}

std::size_t BodyBudget::Held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::HeldLarge() const {
  std::lock_guard lock(mutex_);
  return held_large_;
}

}  // namespace engram::server
