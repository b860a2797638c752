#pragma once
// SQL functions that the statements of the repositories use, registered on every connection
// that Db::Open makes.
//   has_tag(tags, tag): 1 when the stored tag list (JSON array text) holds `tag` as a whole
//     tag, both trimmed and compared ignoring case in every script; 0 otherwise, also for a
//     blank tag or text that is no list.
//   tag_text(tags): the tags of the stored list, one per line: what a text match over a
//     record's tags reads, never the JSON around them.
//   has_words(whole, terms, text...): 1 when one of the terms (one per line) is in one of the
//     texts where a word begins, as a whole word when whole is 1 (ContainsWord, util/text.h),
//     both compared lower-cased; 0 otherwise.

struct sqlite3;

namespace engram {

// Throws SqliteError when a function cannot be registered.
void RegisterSqlFunctions(sqlite3* db);

}  // namespace engram
