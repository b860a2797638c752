#include "web/capture_route.h"

#include "memory/memory_service.h"
#include "settings/app_events.h"
#include "storage/item.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "web/api_context.h"
#include "web/local_api_readers.h"
#include "web/multipart.h"

namespace engram {
namespace {

constexpr std::string_view kNotMultipartMessage = "Capture must be sent as multipart/form-data.";
constexpr std::string_view kCaptureFailedMessage = "The capture could not be stored.";
constexpr std::string_view kCapturedMessage = "Saved. Processing in the background.";
constexpr std::string_view kContentField = "content";
constexpr std::string_view kDefaultUploadName = "image";

using Refusal = MemoryService::CaptureRefusal;

// Every refused capture is answered here: an image over the limit 413, a file of no accepted
// image format 415, anything else 400.
HttpResponse Refused(const Refusal& refusal) {
  int status = 400;
  switch (refusal.kind) {
    case Refusal::Kind::kImageTooLarge:
      status = 413;
      break;
    case Refusal::Kind::kImageFormat:
      status = 415;
      break;
    case Refusal::Kind::kEmpty:
    case Refusal::Kind::kImageTooShort:
    case Refusal::Kind::kImageNotStored:
      break;
  }
  return HttpResponse::Error(
      status, refusal.message.empty() ? kCaptureFailedMessage : std::string_view(refusal.message));
}

}  // namespace

HttpResponse CaptureRoute::Capture(const ApiCall& call) const {
  auto form = TryParseMultipart(call.request);
  if (!form) return HttpResponse::Error(400, kNotMultipartMessage);

  std::string content;
  if (auto field = form->Fields.find(kContentField); field != form->Fields.end())
    content = field->second;
  if (IsBlank(content) && !form->File)
    return Refused({Refusal::Kind::kEmpty, MemoryService::kEmptyCaptureError});

  // Over the capture limit: refused as Ingest would refuse it, without writing it first.
  if (form->File && form->File->Data.size() > MemoryService::kMaxImageBytes) {
    return Refused({Refusal::Kind::kImageTooLarge, MemoryService::kImageTooLargeError});
  }

  // The staged copy is removed when this scope ends, whatever the outcome; by then Ingest has
  // copied an accepted image into the uploads folder.
  std::optional<ScopedTempFile> staged;
  std::optional<std::string> staged_path;
  std::optional<std::string> file_name;
  Refusal refusal;
  std::optional<Item> item;
  try {
    if (form->File) {
      // The record keeps the sent name's last component; a name that is blank or that the path
      // helper refuses (control characters, "..") takes the default.
      auto sent = SafePathComponent(form->File->FileName);
      file_name = sent && !IsBlank(*sent) ? std::move(*sent) : std::string(kDefaultUploadName);
      staged_path = context_.Memory().StageUpload(form->File->Data);
      staged.emplace(*staged_path);
    }
    item = context_.Memory().Ingest(
        content, staged_path, refusal,
        file_name ? std::optional<std::string_view>(*file_name) : std::nullopt);
  } catch (const std::exception& e) {
    if (auto refused = api::StorageRefusalAnswer(e, "capture")) return *refused;
    throw;
  }
  if (!item) return Refused(refusal);

  AppEvents::RaiseItemIngested(item->Title, item->Id);
  Json reply = Json::object();
  reply["id"] = item->Id;
  reply["status"] = item->Status;
  reply["message"] = kCapturedMessage;
  return HttpResponse::Json(reply, 202);
}

}  // namespace engram
