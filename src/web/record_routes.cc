/*
 * Answers the routes on records, their tags, relations, neighbours and attached files. The
 * handlers reach the repositories and the memory service through context_, and records go out
 * through api::PublicJson, so they look the same in every reply. Handlers for one record look it
 * up first and answer 404 before they read a body. Edit passes the record it found to Patch, which
 * changes a copy and stores only the fields named in the body. Values refused here are answered
 * 400, while a BodyShapeError is left to travel out of the handler.
 */
#include "web/record_routes.h"

#include <set>
#include <unordered_map>

#include "memory/memory_service.h"
#include "settings/app.h"
#include "storage/db.h"
#include "storage/item_repository.h"
#include "storage/record_relation.h"
#include "util/json.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"

namespace engram {
namespace {

constexpr std::string_view kEmptyTitleMessage = "Title must not be empty.";
constexpr std::string_view kUnsafeDateMessage =
    "Event date contains characters that cannot be shown.";
constexpr std::string_view kNothingToChangeMessage = "Nothing to change.";
constexpr std::string_view kUnsafeLinkMessage =
    "Project or event id contains characters that cannot be shown.";
constexpr std::string_view kBadRelationMessage =
    "A target record and a valid relation type are required.";
constexpr std::string_view kRelationRefusedMessage = "The relation could not be added.";
constexpr std::string_view kRelationNotFoundMessage = "Relation not found.";
constexpr std::string_view kOutgoing = "outgoing";
constexpr std::string_view kIncoming = "incoming";

// The title and summary limits go to CutUtf16, so longer text is shortened, not refused. The tag
// and people limits count list entries. kMaxDisplayText goes to SafeDisplay, whose failure is
// answered 400.
constexpr std::size_t kMaxTitle = 120;
constexpr std::size_t kMaxSummary = 1000;
constexpr std::size_t kMaxTags = 8;
constexpr std::size_t kMaxPeople = 20;
constexpr std::size_t kMaxDisplayText = 80;
constexpr int kLocalChangeSyncDelayMs = 2500;

Json OptionalText(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json PublicList(const std::vector<Item>& items) {
  Json list = Json::array();
  for (const Item& item : items) list.push_back(api::PublicJson(item));
  return list;
}

// The trimmed string elements of a JSON array, blanks (and nulls) and repeats (in any case)
// dropped, at most max kept.
std::vector<std::string> TrimmedList(const Json& array, std::string_view key, std::size_t max) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Json& element : array) {
    // A null element becomes empty text and is dropped below; a number or an object throws
    // BodyShapeError.
    std::string text = Trim(api::StringOrNull(element, key).value_or(std::string()));
    // The folded text is used only for comparison, and the first spelling is kept: "Work", " work"
    // and "Home" give "Work" and "Home".
    if (text.empty() || !seen.insert(FoldCase(text)).second) continue;
    // The loop goes on when the list is full, so an element of the wrong kind is still refused
    // after the last one kept.
    if (out.size() < max) out.push_back(std::move(text));
  }
  return out;
}

void RequestLocalChangeSync() {
  // Called once a relation has been added or deleted. Without a sync object it does nothing, and
  // the change stays stored.
  if (auto sync = App::SyncRequests()) sync->RequestSync(kLocalChangeSyncDelayMs);
}

}  // namespace

HttpResponse RecordRoutes::Changes(const ApiCall&) const {
  Json reply = Json::object();
  reply["changes"] = Db::RecordChanges();
  return HttpResponse::Json(reply);
}

HttpResponse RecordRoutes::List(const ApiCall& call) const {
  const HttpRequest& request = call.request;
  std::string text, tag, project, event;
  // One handler covers the four readers; the message names the key whose text is too long.
  try {
    text = api::SearchQuery(request, "q");
    tag = api::SearchQuery(request, "tag");
    project = api::SearchQuery(request, "project_id");
    event = api::SearchQuery(request, "event_id");
  } catch (const RequestValueError& e) {
    return HttpResponse::Error(400, e.what());
  }
  int limit = api::QueryInt(request, "limit", 100);
  int offset = api::QueryInt(request, "offset", 0);

  ItemRepository& repo = context_.Repo();
  // A project or event id selects the relation listing, which takes neither text nor tag: those
  // two are then checked for length but do not filter.
  ItemPage page = IsBlank(project) && IsBlank(event)
                      ? repo.List(text, tag, limit, offset)
                      : repo.ListByRelation(project, event, limit, offset);
  Json reply = Json::object();
  reply["items"] = PublicList(page.Items);
  reply["total"] = page.Total;
  // Added as long long because a large offset plus the page size could overflow an int. With
  // offset 100, 50 items and a total of 180, 150 < 180 means more follow; at offset 150 with 30
  // items, 180 < 180 ends the list. A negative offset counts as 0.
  reply["has_more"] =
      static_cast<long long>(std::max(0, offset)) + static_cast<long long>(page.Items.size()) <
      static_cast<long long>(page.Total);
  // Of all the user's records, not only of this page: the records view says how many wait.
  reply["index_waiting"] = repo.CountIndexWaiting();
  return HttpResponse::Json(reply);
}

HttpResponse RecordRoutes::Tags(const ApiCall&) const {
  std::vector<std::string> categories;
  std::set<std::string> seen;
  // Compares the trimmed tags by exact case, unlike TrimmedList, so "Work" and "work" both appear.
  auto add = [&](const std::string& tag) {
    if (IsBlank(tag)) return;
    std::string trimmed = Trim(tag);
    if (seen.insert(trimmed).second) categories.push_back(std::move(trimmed));
  };
  // The vocabulary goes in first, so its words lead the list and the user's own tags follow.
  for (const std::string& word : MemoryService::TagVocabulary()) add(word);
  for (const std::string& tag : context_.Repo().AllTags()) add(tag);
  Json reply = Json::object();
  reply["categories"] = categories;
  return HttpResponse::Json(reply);
}

HttpResponse RecordRoutes::RelationsMeta(const ApiCall&) const {
  auto [projects, events] = context_.Relations().ListMeta();
  auto list = [](const std::vector<RelationRepository::MetaItem>& items) {
    Json out = Json::array();
    for (const auto& m : items) out.push_back(Json{{"id", m.Id}, {"count", m.Count}});
    return out;
  };
  Json reply = Json::object();
  reply["projects"] = list(projects);
  reply["events"] = list(events);
  return HttpResponse::Json(reply);
}

HttpResponse RecordRoutes::Read(const ApiCall& call) const {
  auto item = context_.Repo().Get(std::string(call.param));
  if (!item) return HttpResponse::Error(404, LocalApi::kRecordNotFoundMessage);
  return HttpResponse::Json(api::PublicJson(*item));
}

HttpResponse RecordRoutes::Edit(const ApiCall& call) const {
  auto item = context_.Repo().Get(std::string(call.param));
  if (!item) return HttpResponse::Error(404, LocalApi::kRecordNotFoundMessage);
  return Patch(*item, call.request);
}

HttpResponse RecordRoutes::Delete(const ApiCall& call) const {
  auto item = context_.Repo().Get(std::string(call.param));
  if (!item) return HttpResponse::Error(404, LocalApi::kRecordNotFoundMessage);
  context_.Memory().Delete(*item);
  return HttpResponse::Json(Json{{"deleted", true}});
}

HttpResponse RecordRoutes::OtherMethod(const ApiCall& call) const {
  // The lookup comes first so that an unknown id gets 404, and the refusal of the method is kept
  // for records that exist.
  if (!context_.Repo().Get(std::string(call.param)))
    return HttpResponse::Error(404, LocalApi::kRecordNotFoundMessage);
  return MethodNotAllowed(call);
}

HttpResponse RecordRoutes::Patch(const Item& original, const HttpRequest& request) const {
  auto body = api::ParseJsonBody(request);
  // Covers an empty body and one that is not JSON. A JSON root that is not an object gets past
  // this and throws at the first BodyHas.
  if (!body) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);

  // Only the fields the body names are written, and they become the user's: no background
  // writer (processing, its second pass, recovery) writes them again.
  Item edited = original;
  // UpdateFields gets these names beside the edited copy, so a block that sets a member must also
  // add its name here.
  std::vector<std::string> fields;
  if (api::BodyHas(body, "title")) {
    std::string title = Trim(api::BodyString(body, "title").value_or(std::string()));
    // A missing text, null or blanks are refused for the title only; summary and content may be
    // emptied. Returning midway leaves the store as it was, since only the copy has changed so
    // far.
    if (title.empty()) return HttpResponse::Error(400, kEmptyTitleMessage);
    edited.Title = CutUtf16(title, kMaxTitle);
    fields.emplace_back("title");
  }
  if (api::BodyHas(body, "summary")) {
    edited.Summary =
        CutUtf16(Trim(api::BodyString(body, "summary").value_or(std::string())), kMaxSummary);
    fields.emplace_back("summary");
  }
  if (api::BodyHas(body, "content")) {
    edited.Content = Trim(api::BodyString(body, "content").value_or(std::string()));
    fields.emplace_back("content");
  }
  // A value that is no array is passed over without an error, so a body holding only such a value
  // ends in the "Nothing to change." reply. An empty array clears the tags.
  if (const Json* tags = api::BodyMember(body, "tags"); tags && tags->is_array()) {
    edited.Tags = TrimmedList(*tags, "tags", kMaxTags);
    fields.emplace_back("tags");
  }
  if (const Json* people = api::BodyMember(body, "people"); people && people->is_array()) {
    edited.People = TrimmedList(*people, "people", kMaxPeople);
    fields.emplace_back("people");
  }
  if (api::BodyHas(body, "event_date")) {
    auto date = api::BodyString(body, "event_date");
    if (!SafeDisplay(date, kMaxDisplayText)) return HttpResponse::Error(400, kUnsafeDateMessage);
    // Null or blank text clears the date. Other text is stored trimmed and is not parsed as a time
    // here.
    edited.EventDate =
        !date || IsBlank(*date) ? std::nullopt : std::optional<std::string>(Trim(*date));
    fields.emplace_back("event_date");
  }
  if (api::BodyHas(body, "todo")) {
    auto todo = api::BodyString(body, "todo");
    // Clears on null or blanks like the date, but has no length limit here.
    edited.Todo = !todo || IsBlank(*todo) ? std::nullopt : std::optional<std::string>(Trim(*todo));
    fields.emplace_back("todo");
  }
  if (fields.empty()) return HttpResponse::Error(400, kNothingToChangeMessage);

  try {
    context_.Memory().UpdateFields(edited, fields);
  } catch (const std::exception& e) {
    // Only a storage refusal becomes a reply; the bare throw below passes any other exception on
    // with its type intact.
    if (auto refused = api::StorageRefusalAnswer(e, "change")) return *refused;
    throw;
  }
  // Read back so that the reply shows the record as stored, including what the update itself may
  // have set. If it can no longer be found, the edited copy is sent.
  auto stored = context_.Repo().Get(original.Id);
  return HttpResponse::Json(api::PublicJson(stored ? *stored : edited));
}

HttpResponse RecordRoutes::Context(const ApiCall& call) const {
  const std::string id(call.param);
  ItemRepository& repo = context_.Repo();
  auto item = repo.Get(id);
  if (!item) return HttpResponse::Error(404, LocalApi::kRecordNotFoundMessage);
  ItemsAround around = repo.ListAround(item->CreatedAt, 3, 3);

  std::vector<RecordRelation> relations = context_.Relations().ListFor(id);
  // The record may stand at either end of a relation, so the far end has to be worked out for each
  // one.
  auto other_end = [&](const RecordRelation& r) {
    return r.FromRecordId == id ? r.ToRecordId : r.FromRecordId;
  };
  std::vector<std::string> other_ids;
  std::set<std::string> seen;
  for (const auto& r : relations) {
    std::string other = other_end(r);
    // Two records can be linked more than once, for instance with different types. Their id is
    // fetched once, while the loop over relations below still lists each link.
    if (seen.insert(other).second) other_ids.push_back(std::move(other));
  }
  std::unordered_map<std::string, Item> others;
  for (Item& other : repo.GetByIds(other_ids)) others.emplace(other.Id, std::move(other));

  Json links = Json::array();
  for (const auto& r : relations) {
    auto found = others.find(other_end(r));
    // A relation whose other record was not returned is left out of the reply; the stored relation
    // is not touched.
    if (found == others.end()) continue;
    Json link = Json::object();
    link["relation_id"] = r.RelationId;
    link["relation_type"] = r.RelationType;
    link["project_id"] = OptionalText(r.ProjectId);
    link["event_id"] = OptionalText(r.EventId);
    // Seen from the record asked for: if it is the "from" end, the link is outgoing.
    link["direction"] = r.FromRecordId == id ? kOutgoing : kIncoming;
    link["record"] = api::PublicJson(found->second);
    links.push_back(std::move(link));
  }

  Json reply = Json::object();
  reply["record"] = api::PublicJson(*item);
  reply["relations"] = std::move(links);
  reply["before"] = PublicList(around.Before);
  reply["after"] = PublicList(around.After);
  return HttpResponse::Json(reply);
}

HttpResponse RecordRoutes::AddRelation(const ApiCall& call) const {
  const std::string id(call.param);
  auto item = context_.Repo().Get(id);
  if (!item) return HttpResponse::Error(404, LocalApi::kRecordNotFoundMessage);
  auto body = api::ParseJsonBody(call.request);
  if (!body) return HttpResponse::Error(400, LocalApi::kInvalidBodyMessage);

  auto target = api::BodyString(body, "to_record_id");
  auto type = api::BodyString(body, "relation_type");
  auto project = api::BodyString(body, "project_id");
  auto event = api::BodyString(body, "event_id");
  // Checked before the target and type, so a body with both faults gets the message about the link
  // ids.
  if (!SafeDisplay(project, kMaxDisplayText) || !SafeDisplay(event, kMaxDisplayText)) {
    return HttpResponse::Error(400, kUnsafeLinkMessage);
  }
  // The dereference of type below relies on IsValid refusing a missing type, just as the first
  // test guards target.
  if (!target || IsBlank(*target) || !RelationTypes::IsValid(type)) {
    return HttpResponse::Error(400, kBadRelationMessage);
  }
  auto relation = context_.Relations().Add(id, *target, *type, project, event);
  // One message covers whatever made Add return nothing. The sync request comes after this test,
  // so a refused relation asks for none.
  if (!relation) return HttpResponse::Error(400, kRelationRefusedMessage);
  RequestLocalChangeSync();

  auto other = context_.Repo().Get(relation->ToRecordId);
  Json reply = Json::object();
  reply["relation_id"] = relation->RelationId;
  reply["relation_type"] = relation->RelationType;
  reply["project_id"] = OptionalText(relation->ProjectId);
  reply["event_id"] = OptionalText(relation->EventId);
  // The relation is already stored at this point, so a target that cannot be read gives null
  // instead of an error.
  reply["record"] = other ? api::PublicJson(*other) : Json(nullptr);
  return HttpResponse::Json(reply);
}

HttpResponse RecordRoutes::DeleteRelation(const ApiCall& call) const {
  // False from Delete is answered 404 and asks for no sync.
  if (!context_.Relations().Delete(std::string(call.param)))
    return HttpResponse::Error(404, kRelationNotFoundMessage);
  RequestLocalChangeSync();
  return HttpResponse::Json(Json{{"deleted", true}});
}

HttpResponse RecordRoutes::File(const ApiCall& call) const {
  auto item = context_.Repo().Get(std::string(call.param));
  // An unknown record and one without a file get the same answer. StoredName is dereferenced below
  // on the strength of HasFile.
  if (!item || !item->HasFile()) return HttpResponse::Error(404, kNoAttachmentMessage);
  std::optional<std::string_view> mime;
  // A view into item, which stays alive until ServeAttachment has returned. Without a stored type,
  // mime stays empty and the choice is left to that call.
  if (item->MimeType) mime = *item->MimeType;
  return ServeAttachment(context_.Memory().UploadsDir(), *item->StoredName, mime);
}

}  // namespace engram
