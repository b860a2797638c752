#pragma once
// Search feedback: the page marks the results of a search as good or wrong; the verdicts are
// stored per user and summed up for the page. Each request uses a connection of its own.

#include "web/api_router.h"

namespace engram {

class ApiContext;

class FeedbackRoutes {
 public:
  explicit FeedbackRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse Feedback(const ApiCall& call) const;
  HttpResponse Summary(const ApiCall& call) const;

 private:
  const ApiContext& context_;
};

}  // namespace engram
