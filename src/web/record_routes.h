#pragma once
// Record routes: the paged list, tags, relation meta, and per record read, edit, delete,
// context, relations and the stored file; deleting a relation. A per-record route's call
// carries the record id (or the relation id) as its parameter; a record that does not exist
// is answered 404 before the method is looked at.

#include "web/api_router.h"

namespace engram {

class ApiContext;
struct Item;

class RecordRoutes {
 public:
  explicit RecordRoutes(const ApiContext& context) : context_(context) {}

  HttpResponse List(const ApiCall& call) const;
  // {"changes": n}: how many writes to records and relations this process has made, from
  // anywhere (the page, sync, the collector, processing). The number only grows; a page that
  // sees it move reads again what it shows.
  HttpResponse Changes(const ApiCall& call) const;
  HttpResponse Tags(const ApiCall& call) const;
  HttpResponse RelationsMeta(const ApiCall& call) const;
  HttpResponse Read(const ApiCall& call) const;
  HttpResponse Edit(const ApiCall& call) const;
  HttpResponse Delete(const ApiCall& call) const;
  // Any other method on a record: 404 for a record that does not exist, else 405.
  HttpResponse OtherMethod(const ApiCall& call) const;
  HttpResponse Context(const ApiCall& call) const;
  HttpResponse AddRelation(const ApiCall& call) const;
  HttpResponse DeleteRelation(const ApiCall& call) const;
  HttpResponse File(const ApiCall& call) const;

 private:
  HttpResponse Patch(const Item& item, const HttpRequest& request) const;

  const ApiContext& context_;
};

}  // namespace engram
