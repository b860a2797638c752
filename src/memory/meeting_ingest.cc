// A finished meeting recording becomes one record, titled with the topic read out of its AI
// summary. The rules below match the wording the meeting summaries are asked for: a
// "Topic: ..." line, a "todo:" section, and "None" where there is nothing to say.

#include <cstdio>
#include <string_view>

#include "memory/collected_message.h"
#include "memory/memory_service.h"
#include "storage/db.h"
#include "storage/item.h"
#include "storage/item_repository.h"
#include "storage/sync_store.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/regex.h"
#include "util/text.h"
#include "vectors/vector_store.h"

namespace engram {
namespace {

// Stores a meeting's transcript as one record and later updates it in place. The record id is a
// hash of owner and meeting key, so storing, reading and updating compute the same id and reach
// the same row. Each of them uses a repository scoped to the recording's owner, not to the
// signed-in account. The title comes from the summary through the topic rules; storing falls back
// to the transcript's first line, while updating keeps the old title. After a write the search
// cache is dropped, then a background AI task embeds the note and announces its id.
static_assert(std::string_view(MemoryService::kMeetingKeyPrefix) == kMeetingSourcePrefix,
              "meeting keys and the meeting-notes source share their prefix");

// List and speaker marks before a transcript line's text.
constexpr std::u32string_view kLineMarks = U"-*\u2022#>\u00B7";
// A first line ends before the first of these (after its first character).
constexpr std::u32string_view kLineStops = U".!?;\u3002";
// Markup that may open a summary line.
constexpr std::u32string_view kLeadingMarkup = U"#*->_`\u2022+";
// Quotes around a value.
constexpr std::u32string_view kQuotes = U"\"'\u201C\u201D";
// Characters a topic never holds: the signs of a table, code or markup rather than a title.
constexpr std::u32string_view kTopicBanned = U"{}[]<>=\\\t\n";
// Punctuation and brackets around a "nothing" answer.
constexpr std::u32string_view kNothingEdges = U".,;:!?'\"()[]{}*-_#";
constexpr std::u32string_view kNothingInnerEdges = U".,;:!?";
// Compared with the whole form, case as written. The dash U+2014 must be listed because the edge
// sets do not strip it; a lone "-" is already stripped to nothing before it gets here.
constexpr std::string_view kNothingEquals[] = {"none", "None", "N/A", "n/a",
                                               "NA",   "nil",  "-",   "\u2014"};
// Found anywhere in the form, so "Deadline unknown" also counts as nothing.
constexpr std::string_view kNothingContains[] = {
    "not mentioned", "Not mentioned", "not discussed", "Not discussed", "not specified",
    "Not specified", "no clear",      "No clear",      "unknown",       "Unknown"};
// The space after "None" and "none" keeps words such as "Nonetheless" from matching.
constexpr std::string_view kNothingStarts[] = {
    "None ",       "none ",        "No topic",      "No todo",        "No to-do",
    "No action",   "No specific",  "No clear",      "Nothing",        "nothing",
    "There is no", "There are no", "There were no", "Not applicable", "Not available"};

bool InSet(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Works on code points, not bytes, so a mark such as U+2022, three bytes in UTF-8, is matched and
// removed whole.
std::string StripStart(std::string_view s, std::u32string_view set) {
  auto cps = CodePoints(s);
  std::size_t i = 0;
  while (i < cps.size() && InSet(cps[i], set)) ++i;
  return FromCodePoints(
      std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i), cps.end()));
}

std::string StripBoth(std::string_view s, std::u32string_view set) {
  auto cps = CodePoints(s);
  std::size_t b = 0, e = cps.size();
  while (b < e && InSet(cps[b], set)) ++b;
  while (e > b && InSet(cps[e - 1], set)) --e;
  return FromCodePoints(std::vector<char32_t>(cps.begin() + static_cast<std::ptrdiff_t>(b),
                                              cps.begin() + static_cast<std::ptrdiff_t>(e)));
}

// Cuts before the first stop character found after the first position.
std::string CutAtStop(std::string_view s, std::u32string_view stops) {
  auto cps = CodePoints(s);
  // Starting at 1 keeps a line that opens with a stop: ".NET update. Then lunch" gives ".NET
  // update", not an empty string.
  for (std::size_t i = 1; i < cps.size(); ++i) {
    if (InSet(cps[i], stops))
      return FromCodePoints(
          std::vector<char32_t>(cps.begin(), cps.begin() + static_cast<std::ptrdiff_t>(i)));
  }
  return std::string(s);
}

// Counting bytes is enough: in UTF-8 the byte of an ASCII bar does not occur inside a longer
// character.
std::size_t CountBars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '|';
  return n;
}

// The text after a line's first colon (ASCII or fullwidth), if it has one.
std::optional<std::string> AfterColon(std::string_view line) {
  std::size_t ascii = line.find(':');
  std::size_t wide = line.find("\uFF1A");
  if (ascii == std::string_view::npos && wide == std::string_view::npos) return std::nullopt;
  // The earlier colon wins, so a second one stays in the value: "Topic: Plan: phase 2" gives "
  // Plan: phase 2", with its leading space left for the caller to trim.
  if (wide == std::string_view::npos || (ascii != std::string_view::npos && ascii < wide))
    return std::string(line.substr(ascii + 1));
  // The fullwidth colon takes three bytes in UTF-8; skipping fewer would leave broken bytes at the
  // front of the value.
  return std::string(line.substr(wide + 3));
}

// Compiled once, on first use; the language makes that initialisation safe when several threads
// arrive together.
const Regex& StrongMarks() {
  static const Regex r(R"(\*\*|__|~~)");
  return r;
}
// Single underscores are left out on purpose of the pattern's effect: "user_id" inside a title
// stays whole.
const Regex& EmphasisMarks() {
  static const Regex r(R"([*`])");
  return r;
}
// Accepts ASCII and fullwidth brackets and takes the white space around them too. The match ends
// at the first closing bracket, so nested brackets are not removed whole.
const Regex& Parenthetical() {
  static const Regex r(R"(\s*[(\x{FF08}][^)\x{FF09}]*[)\x{FF09}]\s*)");
  return r;
}

bool NothingForm(const std::string& form) {
  // SaysNothing relies on this when a text is one bracketed remark and nothing remains after its
  // removal.
  if (form.empty()) return true;
  for (auto t : kNothingEquals)
    if (form == t) return true;
  for (auto t : kNothingContains)
    if (form.find(t) != std::string::npos) return true;
  for (auto t : kNothingStarts)
    if (form.starts_with(t)) return true;
  return false;
}

}  // namespace

std::string MemoryService::NewMeetingKey(Instant start) const {
  std::string device;
  try {
    // The device id is drawn on first use and then kept; an empty stored value counts as none.
    device = sync_->GetMeta(kMeetingDeviceKey).value_or(std::string());
    if (device.empty()) {
      device = RandomHex(6);
      sync_->SetMeta(kMeetingDeviceKey, device);
    }
  } catch (const std::exception& e) {
    // The random part alone still keeps keys apart.
    LogWarning(std::string("meeting device id unavailable: ") + e.what());
    // Also replaces an id that was just drawn but could not be stored, so a key does not carry a
    // device id that the next key would not repeat.
    device = "nodevice";
  }
  const CivilTime utc = ToCivilUtc(start);
  char stamp[40];
  // Dividing the ticks by 10'000 turns 100 ns units into milliseconds: 1'234'567 becomes 123. A
  // four-digit year makes a stamp of 19 characters, well within the buffer.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d%03dZ", utc.year, utc.month, utc.day,
                utc.hour, utc.minute, utc.second, static_cast<int>(utc.ticks / 10'000));
  return std::string(kMeetingKeyPrefix) + device + "-" + stamp + "-" + RandomHex(4);
}

std::string MemoryService::MeetingRecordId(const std::optional<std::string>& user_id,
                                           std::string_view meeting_key) {
  // The parts and their order must stay as they are, or notes already stored would no longer be
  // found under their computed id. The separator keeps user "a" with key "bc" apart from user "ab"
  // with key "c". No user hashes like an empty user id.
  std::string input = kMeetingIdPrefix;
  input += user_id.value_or(std::string());
  input += VectorStore::kIdSeparator;
  input += meeting_key;
  return Sha256Hex(input).substr(0, 32);
}

std::optional<Item> MemoryService::IngestMeetingNote(
    const std::optional<std::string>& full_transcript, const std::optional<std::string>& summary,
    const MeetingNoteOrigin& origin, std::string& error) {
  error.clear();
  std::string transcript = Trim(full_transcript.value_or(std::string()));
  if (transcript.empty()) {
    error = kMeetingEmptyTranscriptError;
    return std::nullopt;
  }
  std::string topic = ExtractMeetingTopic(summary.value_or(std::string()));
  // The fallback line is not held to the topic rules; only the title length limits it.
  if (!IsTopic(topic)) topic = FirstTranscriptLine(transcript);

  const auto& owner = origin.owner;
  const std::string& key = origin.key;
  const Instant start = origin.start;
  Item item;
  item.Id = MeetingRecordId(owner, key);
  // The topic is still blank when the transcript holds nothing but line marks, such as "---"; the
  // transcript itself then becomes the title.
  item.Title = Truncate(IsBlank(topic) ? transcript : topic, kMeetingTitleLength);
  item.Content = transcript;
  item.Summary.clear();
  // Picked by position, so reordering the vocabulary would change the category of new notes.
  item.Tags = {TagVocabulary()[4]};  // the meeting category
  item.Todo.reset();
  item.CreatedAt = Db::Floor(start);
  item.UpdatedAt = Db::Floor(Now());
  item.Origin = kMeetingOrigin;
  item.SourceId = key;
  item.UserId = owner;

  // Written in the recorder's account, whoever is signed in now.
  ItemRepository repo;
  repo.SetScopeUserId(owner);
  // A repeat of the same recording ends here with the row already stored, before any cache reset
  // or second embedding.
  if (!repo.InsertIfAbsent(item)) return repo.Get(item.Id);

  InvalidateSearchCache();
  Item stored = item;
  // The task gets its own copy of the record because it may run after this method has returned. A
  // failed embedding is only logged, and listeners are still told.
  StartAiWork([stored](MemoryService& self) {
    std::string failure;
    if (self.RefreshVectorsNow(stored, &failure) == VectorAttempt::kFailed)
      LogWarning("meeting note " + stored.Id + " not vectorized: " + failure);
    self.item_processed_.RaiseSwallowing(stored.Id);
  });
  LogInfo("[Meeting] saved " + item.Id + ": " + item.Title);
  return item;
}

std::optional<Item> MemoryService::GetMeetingNote(const MeetingNoteOrigin& origin) const {
  ItemRepository repo;
  repo.SetScopeUserId(origin.owner);
  return repo.Get(MeetingRecordId(origin.owner, origin.key));
}

std::optional<Item> MemoryService::UpdateMeetingNote(
    const MeetingNoteOrigin& origin, const std::optional<std::string>& full_transcript,
    const std::optional<std::string>& summary) {
  ItemRepository repo;
  repo.SetScopeUserId(origin.owner);
  auto item = repo.Get(MeetingRecordId(origin.owner, origin.key));
  if (!item) return std::nullopt;
  Item out = *item;
  // A missing or blank transcript leaves the stored content alone.
  if (full_transcript && !IsBlank(*full_transcript)) out.Content = Trim(*full_transcript);
  if (summary) {
    std::string topic = ExtractMeetingTopic(*summary);
    if (IsTopic(topic)) out.Title = Truncate(topic, kMeetingTitleLength);
  }
  // Nothing changed, so there is no write and no new embedding.
  if (out.Content == item->Content && out.Title == item->Title) return item;
  if (!repo.UpdateProcessed(out)) return std::nullopt;
  // Read back because the row can differ from what was passed in: fields the user edited keep
  // their values, and the embedding and the caller need the stored ones.
  auto stored = repo.Get(item->Id);
  if (!stored) return std::nullopt;
  InvalidateSearchCache();
  Item refreshed = *stored;
  StartAiWork([refreshed](MemoryService& self) {
    std::string failure;
    if (self.RefreshVectorsNow(refreshed, &failure) == VectorAttempt::kFailed)
      LogWarning("meeting note " + refreshed.Id + " not vectorized: " + failure);
    self.item_processed_.RaiseSwallowing(refreshed.Id);
  });
  LogInfo("[Meeting] updated " + stored->Id + ": " + stored->Title);
  return stored;
}

std::string MemoryService::FirstTranscriptLine(std::string_view text) {
  std::string line;
  for (const auto& raw : Split(text, '\n')) {
    // The inner trim brings the marks to the front and the outer one removes the space behind
    // them. "- Budget first. Then staff" becomes "Budget first" after the cut below, and a line of
    // marks alone is passed over.
    std::string candidate = Trim(StripStart(Trim(raw), kLineMarks));
    if (!candidate.empty()) {
      line = std::move(candidate);
      break;
    }
  }
  return Trim(CutAtStop(line, kLineStops));
}

std::string MemoryService::CleanMarkdown(std::string_view text) {
  std::string s = Trim(text);
  // Quotes come off last because they may sit inside other markup: ## **"Budget"** loses the
  // hashes, then the stars, then the quotes, and gives Budget.
  s = Trim(StripStart(s, kLeadingMarkup));
  s = StrongMarks().ReplaceAll(s, "");
  s = EmphasisMarks().ReplaceAll(s, "");
  s = Trim(s);
  s = StripBoth(s, kQuotes);
  return Trim(s);
}

std::string MemoryService::ExtractMeetingTopic(std::string_view summary) {
  if (IsBlank(summary)) return "";
  auto lines = Split(summary, '\n');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(kMeetingTopicLabel) == std::string::npos) continue;
    // Marks around the label are harmless: "**Topic:** Budget" leaves "** Budget" after the colon,
    // which cleans to "Budget".
    if (auto value = AfterColon(Trim(lines[i]))) {
      std::string v = CleanMarkdown(*value);
      if (IsTopic(v)) return v;
    }
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string next = CleanMarkdown(lines[j]);
      if (next.empty()) continue;
      // The first line with content after the label decides. If it is unusable the search ends,
      // and later label lines are not tried.
      return IsTopic(next) ? next : "";
    }
  }
  return "";
}

std::string MemoryService::ExtractMeetingTodo(std::string_view summary) {
  if (IsBlank(summary)) return "";
  const std::string_view label = ItemRepository::kTodoFilter;
  bool in_section = false;
  for (const auto& raw : Split(summary, '\n')) {
    std::string line = Trim(raw);
    if (line.find(label) != std::string::npos) {
      if (auto value = AfterColon(line)) {
        std::string v = CleanMarkdown(*value);
        if (IsTodo(v)) return v;
      }
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    // Tested before cleaning, which would strip the "#". A heading that holds the label was
    // handled above, so it opens the section instead of ending it.
    if (line.starts_with("#")) return "";
    std::string v = CleanMarkdown(line);
    // Unlike the topic search, an unusable line is skipped and the next one is tried.
    if (IsTodo(v)) return v;
  }
  return "";
}

bool MemoryService::IsTopic(std::string_view text) {
  if (IsBlank(text)) return false;
  std::size_t length = Utf16Length(text);
  // Counted in UTF-16 units, so an emoji outside the basic plane counts as two.
  if (length < 2 || length > 48) return false;
  // One bar may belong to a title; two or more look like a table row.
  if (CountBars(text) > 1) return false;
  for (char32_t c : CodePoints(text))
    if (InSet(c, kTopicBanned)) return false;
  return !SaysNothing(text);
}

// Looser than IsTopic: brackets and the other banned signs are allowed, so "[Ana] send draft"
// passes here but not there.
bool MemoryService::IsTodo(std::string_view text) {
  if (IsBlank(text)) return false;
  std::size_t length = Utf16Length(text);
  if (length < 2 || length > 200) return false;
  if (CountBars(text) > 1) return false;
  return !SaysNothing(text);
}

bool MemoryService::SaysNothing(std::string_view text) {
  std::string first = Trim(StripBoth(Trim(text), kNothingEdges));
  if (first.empty()) return true;
  std::string second =
      Trim(StripBoth(Trim(Parenthetical().ReplaceAll(first, "")), kNothingInnerEdges));
  return NothingForm(first) || NothingForm(second);
}

}  // namespace engram
