#pragma once
// The record ids of a pulled round are held to the rule of ids made here before anything of the
// round is applied: a record or relation whose id could not be one (a '/', a "..", a '?') is
// dropped from the round, each with a log line that says why.

#include "sync/wire.h"

namespace engram {

// Removes from the answer's records and relations (pulled and kept) every entry whose record
// or relation id fails IsValidRecordId; returns how many went.
int DropEntriesWithInvalidIds(WireResponse& response);

}  // namespace engram
