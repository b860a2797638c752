#pragma once
// The search route, the export of every record and the merge of 2 to 5 records.

#include "web/api_router.h"

namespace engram {

class ApiContext;

class SearchRoutes {
 public:
  explicit SearchRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse SearchAsync(const ApiCall& call) const;
  HttpResponse Export(const ApiCall& call) const;
  HttpResponse MergeAsync(const ApiCall& call) const;

 private:
  const ApiContext& context_;
};

}  // namespace engram
