/*
 * Points the process-wide Db at a temporary directory before a test and resets it afterwards, so
 * tests that derive from the fixture start without each other's rows. Static helpers build times
 * and items and run racing threads, whose failures come back as text for the test to check.
 */
#pragma once
// A fresh, initialized database per test.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "storage/db.h"
#include "storage/item.h"
#include "support/temp_dir.h"

namespace engram {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override { Db::Initialize(dir_.str()); }
  void TearDown() override {
    Db::SetStatementObserverForTesting(nullptr);
    Db::ResetForTesting();
  }

  // The text must parse: the result is dereferenced unchecked.
  static Instant At(const char* iso) { return *ParseIsoToUtc(iso); }

  static Item MakeItem(const std::string& id, const std::string& title, Instant created,
                       const std::string& content = "") {
    Item item;
    item.Id = id;
    item.Title = title;
    item.Content = content;
    item.CreatedAt = created;
    item.UpdatedAt = created;
    return item;
  }

  // Runs fn(0) .. fn(n - 1) on n threads released together; gives each thread's exception
  // message, empty where it threw none.
  template <typename Fn>
  static std::vector<std::string> RunThreads(int n, Fn fn) {
    std::vector<std::string> errors(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < n) std::this_thread::yield();
        try {
          fn(t);
        } catch (const std::exception& e) {
          // Each thread writes its own slot, so the vector needs no lock; the joins below come
          // before it is read.
          errors[static_cast<std::size_t>(t)] = e.what();
        }
      });
    }
    for (auto& th : threads) th.join();
    return errors;
  }

  testing::TempDir dir_;
};

}  // namespace engram
