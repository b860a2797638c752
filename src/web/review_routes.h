#pragma once
// The weekly review's routes (WeeklyReview does the work): the digest that carries the figures
// to the page with the saved reports and the last tidy, the review's to-do actions, and the
// written report.

#include "web/api_router.h"

namespace engram {

class ApiContext;

class ReviewRoutes {
 public:
  explicit ReviewRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse Digest(const ApiCall& call) const;
  HttpResponse Todo(const ApiCall& call) const;
  HttpResponse ReportAsync(const ApiCall& call) const;

 private:
  const ApiContext& context_;
};

}  // namespace engram
