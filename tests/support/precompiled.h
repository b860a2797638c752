#pragma once
// What nearly every test file includes, parsed once per build instead of once per file: the
// standard headers the tests use most, GoogleTest and the JSON library. Nothing of ours, so
// that a change to the sources never rebuilds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
