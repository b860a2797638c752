// The capture route: a note and optionally one image, sent as a multipart form, stored at
// once and answered 202 while processing goes on in the background.

#include "memory/memory_service.h"
#include "settings/app_events.h"
#include "storage/item.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "web/local_api.h"
#include "web/local_api_readers.h"
#include "web/multipart.h"

namespace engram {
namespace {

constexpr std::string_view kNotMultipartMessage = "Capture must be sent as multipart/form-data.";
constexpr std::string_view kCaptureFailedMessage = "The capture could not be stored.";
constexpr std::string_view kCapturedMessage = "Saved. Processing in the background.";
constexpr std::string_view kContentField = "content";
constexpr std::string_view kDefaultUploadName = "image";
// Fragments of the capture service's refusals that pick the status.
constexpr std::string_view kTooLargeFragment = "larger than";
constexpr std::string_view kUnsupportedFragment = "Unsupported image format";

}  // namespace

HttpResponse LocalApi::Ingest(const HttpRequest& request) const {
  auto form = TryParseMultipart(request);
  if (!form) return HttpResponse::Error(400, kNotMultipartMessage);

  std::string content;
  if (auto field = form->Fields.find(kContentField); field != form->Fields.end()) content = field->second;
  if (IsBlank(content) && !form->File) return HttpResponse::Error(400, MemoryService::kEmptyCaptureError);

  // Over the capture limit: refused as Ingest would refuse it, without writing it first.
  if (form->File && form->File->Data.size() > MemoryService::kMaxImageBytes) {
    return HttpResponse::Error(413, MemoryService::kImageTooLargeError);
  }

  // The staged copy is removed when this scope ends, whatever the outcome; by then Ingest has
  // copied an accepted image into the uploads folder.
  std::optional<ScopedTempFile> staged;
  std::optional<std::string> staged_path;
  std::optional<std::string> file_name;
  std::string error;
  std::optional<Item> item;
  try {
    if (form->File) {
      // The record keeps the sent name's last component; a name that is blank or that the path
      // helper refuses (control characters, "..") takes the default.
      auto sent = SafePathComponent(form->File->FileName);
      file_name = sent && !IsBlank(*sent) ? std::move(*sent) : std::string(kDefaultUploadName);
      staged_path = memory_->StageUpload(form->File->Data);
      staged.emplace(*staged_path);
    }
    item = memory_->Ingest(content, staged_path, error,
                           file_name ? std::optional<std::string_view>(*file_name) : std::nullopt);
  } catch (const std::exception& e) {
    if (auto refused = api::StorageRefusalAnswer(e, "capture")) return *refused;
    throw;
  }
  if (!item) {
    int status = error.find(kTooLargeFragment) != std::string::npos     ? 413
                 : error.find(kUnsupportedFragment) != std::string::npos ? 415
                                                                         : 400;
    return HttpResponse::Error(status, error.empty() ? kCaptureFailedMessage : std::string_view(error));
  }

  AppEvents::RaiseItemIngested(item->Title, item->Id);
  Json reply = Json::object();
  reply["id"] = item->Id;
  reply["status"] = item->Status;
  reply["message"] = kCapturedMessage;
  return HttpResponse::Json(reply, 202);
}

}  // namespace engram
