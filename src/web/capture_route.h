#pragma once
// The capture route: a note and optionally one image, sent as a multipart form, stored at once
// and answered 202 while processing goes on in the background.

#include "web/api_router.h"

namespace engram {

class ApiContext;

class CaptureRoute {
 public:
  explicit CaptureRoute(const ApiContext& context) : context_(context) {}

  // 202 with the new record's id and status; a refusal answers with the status of its kind.
  HttpResponse Capture(const ApiCall& call) const;

 private:
  const ApiContext& context_;
};

}  // namespace engram
