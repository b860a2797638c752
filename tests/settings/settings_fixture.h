/*
 * Resets the process-wide state before each test and again after it, so nothing leaks into a later
 * test, and gives the test a data directory and a log file under its own temporary root.
 */
#pragma once
// A fresh data directory and a clean process state (registry, events, device key) per test.

#include <gtest/gtest.h>

#include <string>

#include "settings/app.h"
#include "settings/app_events.h"
#include "settings/credential_store.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/log.h"

namespace engram::testing {

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App::ResetForTesting();
    AppEvents::ResetForTesting();
    CredentialStore::ResetForTesting();
    data_dir_ = (root_.path() / "a" / "b" / "data").string();
    EnsurePrivateDirectory(data_dir_);
    SetLogPath((root_.path() / "test.log").string());
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so root_ still exists during these resets.
    App::ResetForTesting();
    AppEvents::ResetForTesting();
    CredentialStore::ResetForTesting();
  }
  // A file that cannot be read gives "", the same as an empty one.
  std::string ReadText(const std::string& path) { return ReadFileBytes(path).value_or(""); }
  std::string LogText() { return ReadText(LogPath()); }

  TempDir root_;
  std::string data_dir_;
};

}  // namespace engram::testing
