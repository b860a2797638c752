/*
 * Copies a stored record field by field into the form the API returns, using the two helpers above
 * the projection to write its times and to screen its event date.
 */
#include "memory/public_item.h"

#include <cstdio>

#include "util/text.h"

namespace engram {

std::string FormatApiTime(Instant t) {
  CivilTime c = ToCivilUtc(t);
  char buf[40];
  // Ticks are 100 ns units, so the division cuts to whole milliseconds without rounding: 1239999
  // ticks print as .123.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                c.hour, c.minute, c.second, static_cast<int>(c.ticks / 10000));
  return buf;
}

bool SafeDisplay(std::optional<std::string_view> text, std::size_t max_length) {
  if (!text || IsBlank(*text)) return true;
  // A character above U+FFFF counts as two units, so 41 emoji of that kind measure 82 and fail a
  // limit of 80.
  if (Utf16Length(*text) > max_length) return false;
  for (char32_t cp : CodePoints(*text)) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == U'"' || cp == U'&' || cp == U'\'' || cp == U'<' || cp == U'>') return false;
  }
  return true;
}

PublicItem ToPublic(const Item& item) {
  PublicItem p;
  p.Id = item.Id;
  p.RecordId = item.Id;
  p.Title = item.Title;
  p.Content = item.Content;
  p.Summary = item.Summary;
  p.Tags = item.Tags;
  p.People = item.People;
  if (item.EventDate && SafeDisplay(*item.EventDate, 80)) p.EventDate = item.EventDate;
  p.Todo = item.Todo;
  p.FileName = item.FileName;
  p.StoredName = item.StoredName;
  p.MimeType = item.MimeType;
  p.Status = item.Status;
  p.ContentType = item.ResolveContentType();
  p.SourceType = item.ResolveSourceType();
  // A status of only white space also becomes pending, not just an empty one.
  p.IndexStatus = IsBlank(item.IndexStatus) ? std::string(kIndexPending) : item.IndexStatus;
  if (item.IndexedAt) p.IndexedAt = FormatApiTime(*item.IndexedAt);
  p.IndexError = item.IndexError;
  p.CreatedAt = FormatApiTime(item.CreatedAt);
  p.UpdatedAt = FormatApiTime(item.UpdatedAt);
  p.Origin = item.Origin;
  p.SourceId = item.SourceId;
  // An empty stored name counts as no file. The address is built from the record's id, not that
  // name: id "ab" gives "/api/records/ab/file".
  if (item.StoredName && !item.StoredName->empty()) {
    p.FileUrl = std::string(kRecordAddressPrefix) + item.Id + std::string(kRecordFileSuffix);
  }
  p.EditedFields = item.EditedFields;
  return p;
}

}  // namespace engram
