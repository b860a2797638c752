#pragma once
// A fresh, initialized database per test.

#include <gtest/gtest.h>

#include <string>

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

  testing::TempDir dir_;
};

}  // namespace engram
