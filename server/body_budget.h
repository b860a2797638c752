#pragma once
// The memory that request bodies may hold at once, and who may hold how much of it. A body is
// counted whole (its Content-Length, or its path's limit when chunked) from the moment it is
// admitted until its handler ends, so that an admitted body can always be read to its end.
//
// Three rules keep a few clients from shutting the others out:
// - A part of the memory (the reserve) is for small bodies only: sign-ins, codes, a sync without
//   files always find room, whatever large bodies hold.
// - Static shares: what one client address, one account, and one address's bodies that act for
//   no account may hold at once.
// - Fair shares under pressure: a body that does not fit, but whose address would then hold no
//   more than an equal part of the room for its kind of body (that room over the addresses
//   holding such bodies, its own counted), takes its room from addresses that hold more than that
//   part: their slowest bodies still being read are cut first. So a holder's share shrinks as
//   holders grow, and a handful of slow holders cannot keep a device with an ordinary round out.
//
// Safe from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace engram::server {

class BodyBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  struct Limits {
    std::size_t memory = 0;             // all bodies at once; 0: no budget (and no fair shares)
    std::size_t reserve = 0;            // of memory, what only small bodies may take
    std::size_t small_body = 0;         // the largest body that counts as small
    std::size_t share = 0;              // per client address and per account; 0: none
    std::size_t sessionless_share = 0;  // per address, for bodies that act for no account; 0: none
  };
  struct Claim {
    std::string address;  // what the client counts under (AddressKey)
    std::string account;  // the account the request acts for; "" for none
    std::size_t bytes = 0;
  };
  // How much of a body has arrived: written by its reader, read here to find the slowest.
  struct Progress {
    std::atomic<std::size_t> received{0};
  };

  explicit BodyBudget(Limits limits) : limits_(limits) {}

  // Admits a body, or nothing when it may not be held now. To make room it may cut bodies of
  // others (see above): each one's `cut` is called once, after the budget's lock is released,
  // and its room is free at once. `cut` must not block.
  std::optional<Id> Admit(const Claim& claim, std::shared_ptr<const Progress> progress,
                          std::function<void()> cut, Clock::time_point now = Clock::now());
  // The body was read whole: from now on it is never cut. False when it was cut already.
  bool Complete(Id id);
  // Gives the body's room back; nothing when it was cut.
  void Release(Id id);

  // Bytes held now (all bodies, and the large ones).
  std::size_t Held() const;
  std::size_t HeldLarge() const;

 private:
  struct Body {
    Claim claim;
    bool large = false;
    bool complete = false;
    std::vector<std::string> share_keys;
    Clock::time_point admitted{};
    std::shared_ptr<const Progress> progress;
    std::function<void()> cut;
  };
  // The shares (key and size) that a claim counts against beside the whole budget.
  std::vector<std::pair<std::string, std::size_t>> SharesOf(const Claim& claim) const;
  // Bodies to cut so that a body of `bytes` of that size class fits; empty when none need to go,
  // nothing when cutting cannot make it fit within the claim's fair share.
  std::optional<std::vector<Id>> RoomFor(const Claim& claim, bool large,
                                         Clock::time_point now) const;
  void Forget(std::unordered_map<Id, Body>::iterator it);

  const Limits limits_;
  mutable std::mutex mutex_;
  Id next_id_ = 1;
  std::unordered_map<Id, Body> bodies_;
  std::size_t held_ = 0;
  std::size_t held_large_ = 0;
  // Bytes held per address (all bodies, and the large ones) and per static share key; keys at 0
  // are gone.
  std::unordered_map<std::string, std::size_t> by_address_;
  std::unordered_map<std::string, std::size_t> large_by_address_;
  std::unordered_map<std::string, std::size_t> by_share_;
};

}  // namespace engram::server
