/*
 * Gives SQLite callbacks that match tags and words with the program's own text rules, so that
 * queries and C++ code compare alike. RegisterSqlFunctions ties each to its SQL name on one
 * connection. Every callback catches standard exceptions and reports them as an SQL error, since
 * they must not pass through SQLite's C code.
 */
#include "storage/sql_functions.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "storage/item.h"
#include "storage/sqlite.h"
#include "util/text.h"

namespace engram {
namespace {

std::string TextArg(sqlite3_value* value) {
  // The text is fetched before its length, because the conversion to UTF-8 can change the byte
  // count. NULL becomes empty text.
  const unsigned char* text = sqlite3_value_text(value);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// The form two tags are compared in.
std::string TagKey(std::string_view tag) { return FoldCase(Trim(tag)); }

void HasTag(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    const std::string wanted = TagKey(TextArg(argv[1]));
    bool found = false;
    // A blank wanted tag skips the search, so it cannot match a blank entry in the list.
    if (!wanted.empty()) {
      for (const auto& tag : Item::ParseJsonList(TextArg(argv[0]))) {
        if (TagKey(tag) == wanted) {
          found = true;
          break;
        }
      }
    }
    sqlite3_result_int(ctx, found ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void TagText(sqlite3_context* ctx, int, sqlite3_value** argv) {
  try {
    const std::string text = Join(Item::ParseJsonList(TextArg(argv[0])), "\n");
    // SQLITE_TRANSIENT makes SQLite copy the text, which is gone when this function returns.
    sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void HasWords(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  try {
    if (argc < 2) {
      sqlite3_result_int(ctx, 0);
      return;
    }
    const bool whole = sqlite3_value_int(argv[0]) != 0;
    std::vector<std::string> terms;
    // Empty lines are dropped: "a\n\nb" gives the two terms a and b.
    for (auto& term : Split(ToLowerInvariant(TextArg(argv[1])), '\n'))
      if (!term.empty()) terms.push_back(std::move(term));
    bool found = false;
    for (int i = 2; i < argc && !found; ++i) {
      if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
      const std::string text = ToLowerInvariant(TextArg(argv[i]));
      for (const auto& term : terms) {
        if (ContainsWord(text, term, whole)) {
          found = true;
          break;
        }
      }
    }
    sqlite3_result_int(ctx, found ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

void Register(sqlite3* db, const char* name, int args,
              void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  // SQLITE_DETERMINISTIC promises the same result for the same arguments, so a callback must not
  // depend on other state.
  int rc = sqlite3_create_function_v2(db, name, args,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    throw SqliteError(rc, std::string("cannot register the SQL function ") + name);
}

}  // namespace

void RegisterSqlFunctions(sqlite3* db) {
  Register(db, "has_tag", 2, HasTag);
  Register(db, "tag_text", 1, TagText);
  // The -1 accepts any number of arguments, which is why HasWords checks argc itself.
  Register(db, "has_words", -1, HasWords);
}

}  // namespace engram
