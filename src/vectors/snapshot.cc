/*
 * Builds and changes the tables and records of a snapshot. Put takes out what the record had,
 * appends each chunk's vector as a new row and notes that row's slot in the record. Remove marks
 * rows dead without moving others, and CompactIfSparse repacks the tables later. Changes to
 * existing blocks go through Mutable, which first copies a block of another generation, so a
 * copied snapshot needs BeginChange before its first change.
 */
#include "vectors/snapshot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace engram::vectors {

namespace {
// Both counters start at 1: Put reads stamp 0 as a request for a new one, and a default Block
// carries generation 0, which no snapshot is given.
std::atomic<std::uint64_t> next_record_stamp{1};
std::atomic<std::uint64_t> next_generation{1};
}  // namespace

double SumOfSquares(const float* v, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(v[i] * v[i]);
  return s;
}

std::uint64_t Snapshot::NextGeneration() {
  return next_generation.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Snapshot::NewStamp() {
  return next_record_stamp.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<const Snapshot> Snapshot::Empty() {
  static const auto empty = std::make_shared<const Snapshot>();
  return empty;
}

const float* Snapshot::Row(const Chunk& c) const {
  // Slot 19 lies in block 2, lane 3, so its floats stand at v[3], v[11], v[19] and so on.
  return tables.at(c.Key()).blocks[c.slot / kLanes]->v + c.slot % kLanes;
}

const Snapshot::Record* Snapshot::Find(const std::string& record_id) const {
  auto it = records.find(record_id);
  return it == records.end() ? nullptr : it->second.get();
}

ChunkList Snapshot::Materialize(const Record& r) const {
  ChunkList list;
  list.reserve(r.chunks.size());
  for (const auto& c : r.chunks) {
    if (!c) {
      list.emplace_back();
      continue;
    }
    ChunkEntry e;
    e.ChunkId = c->id;
    e.ChunkIndex = c->index;
    e.Text = c->text;
    e.Vector.resize(c->dim);
    const float* row = Row(*c);
    for (std::size_t i = 0; i < c->dim; ++i) e.Vector[i] = row[i * kLanes];
    e.EmbeddingModel = c->model;
    e.EmbeddingVersion = c->version;
    list.emplace_back(std::move(e));
  }
  return list;
}

bool Snapshot::Remove(const std::string& record_id) {
  auto it = records.find(record_id);
  if (it == records.end()) return false;
  for (const auto& c : it->second->chunks) {
    if (!c) continue;
    auto t = tables.find(c->Key());
    Block& b = Mutable(t->second, c->dim, c->slot / kLanes);
    const std::size_t lane = c->slot % kLanes;
    b.live &= ~(1u << lane);
    b.owner[lane].reset();
    // The table's used count stays as it is, so the slots of the remaining rows still hold; the
    // table goes with its last live row.
    if (--t->second.live == 0) tables.erase(t);
  }
  records.erase(it);
  return true;
}

void Snapshot::Put(const std::string& record_id, const ChunkList& list, std::uint64_t stamp) {
  Remove(record_id);
  auto rec = std::make_shared<Record>();
  rec->id = record_id;
  rec->stamp = stamp ? stamp : NewStamp();
  // Sized up front, so that null elements keep their positions and the pos stored in a block
  // matches the index here.
  rec->chunks.resize(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    const ChunkEntry& e = *list[i];
    Chunk c;
    c.id = e.ChunkId;
    c.index = e.ChunkIndex;
    c.text = e.Text;
    c.model = e.EmbeddingModel;
    c.version = e.EmbeddingVersion;
    c.dim = static_cast<std::uint32_t>(e.Vector.size());
    c.slot = Append(tables[c.Key()], e.Vector, rec, static_cast<std::uint32_t>(i));
    rec->chunks[i] = std::move(c);
  }
  records[record_id] = std::move(rec);
}

void Snapshot::CompactIfSparse() {
  bool sparse = false;
  // With 100 live rows this takes 101 dead ones; with 64 or fewer live, it takes 65.
  for (const auto& [dim, t] : tables) sparse |= t.used - t.live > std::max<std::size_t>(t.live, 64);
  if (!sparse) return;
  Snapshot fresh;
  // The old stamp goes along, because the content is unchanged and a writer comparing stamps must
  // not see a replacement.
  for (const auto& [rid, rec] : records) fresh.Put(rid, Materialize(*rec), rec->stamp);
  *this = std::move(fresh);
}

Snapshot::Block& Snapshot::Mutable(Table& t, std::uint32_t dim, std::size_t index) {
  auto& p = t.blocks[index];
  if (p->generation != generation) {
    auto copy = std::make_shared<Block>();
    // The floats move into the copy's own buffer, so a block that lay in a mapped file becomes
    // writable and needs no mapping.
    copy->own.assign(p->v, p->v + std::size_t{dim} * kLanes);
    copy->v = copy->own.data();
    copy->root = p->root;
    copy->owner = p->owner;
    copy->pos = p->pos;
    copy->live = p->live;
    copy->generation = generation;
    p = std::move(copy);
  }
  return const_cast<Block&>(*p);  // made non-const by make_shared above or in Append
}

std::size_t Snapshot::Append(Table& t, const std::vector<float>& v,
                             std::shared_ptr<const Record> owner, std::uint32_t pos) {
  const std::size_t lane = t.used % kLanes;
  // With 16 rows used the lane is 0 and block 2 is added; slots 17 to 23 then fill it. It carries
  // this snapshot's generation, so Mutable below returns it uncopied.
  if (lane == 0) {
    auto b = std::make_shared<Block>();
    b->own.assign(v.size() * kLanes, 0.0f);
    b->v = b->own.data();
    b->generation = generation;
    t.blocks.push_back(std::move(b));
  }
  Block& b = Mutable(t, static_cast<std::uint32_t>(v.size()), t.used / kLanes);
  for (std::size_t i = 0; i < v.size(); ++i) b.own[i * kLanes + lane] = v[i];
  b.root[lane] = std::sqrt(SumOfSquares(v.data(), v.size()));
  b.owner[lane] = std::move(owner);
  b.pos[lane] = pos;
  b.live |= 1u << lane;
  ++t.live;
  return t.used++;
}

}  // namespace engram::vectors
