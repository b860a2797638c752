#include "vectors/vector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "ai/ai_service.h"
#include "util/error.h"
#include "util/executor.h"
#include "util/files.h"
#include "util/json.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/trace.h"

namespace engram {

namespace {

// A piece ends after a Latin end mark followed by white space, after a CJK end mark, or at
// a line break. The end marks close a sentence; so does a blank piece (an empty line).
constexpr const char* kSplitPattern = R"((?<=[.!?;])(?=\s)|(?<=[。！？；\n]))";
constexpr const char* kEndMarkPattern = R"([.!?;。！？；])";

const Regex& SplitRegex() {
  static const Regex r(kSplitPattern);
  return r;
}
const Regex& EndMarkRegex() {
  static const Regex r(kEndMarkPattern);
  return r;
}

std::string ChunkIdFor(const std::string& record_id, std::size_t index) {
  std::string id = record_id;
  id.push_back(VectorStore::kIdSeparator);
  id += std::to_string(index);
  return id;
}

// Identity of one version of a file: every save renames a new file into place, so a
// changed inode, size or modification time means another content.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

[[noreturn]] void ThrowIo(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

}  // namespace

// ---- Gates ----

struct VectorStore::Gate {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool held = false;
};

class VectorStore::GateLock {
 public:
  GateLock(Gate& gate, const CancellationToken& token) : gate_(gate) {
    std::unique_lock lock(gate_.mutex);
    if (!gate_.cv.wait(lock, token.StopToken(), [&] { return !gate_.held; })) throw OperationCancelled();
    gate_.held = true;
  }
  ~GateLock() {
    {
      std::lock_guard lock(gate_.mutex);
      gate_.held = false;
    }
    gate_.cv.notify_one();
  }
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;

 private:
  Gate& gate_;
};

// One parsed version of a workspace file, and the scoring rows built from it on first search.

// ---- The workspace in memory ----

namespace {

constexpr std::size_t kLanes = 8;

using F8 = float __attribute__((vector_size(32)));
using D4 = double __attribute__((vector_size(32)));

// GCC builds the block kernel for AVX2 beside the baseline and picks one at load time. Not
// under the sanitizers, whose start-up the load-time choice would run before.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define ENGRAM_BLOCK_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ENGRAM_BLOCK_KERNEL
#endif

// Dot products of the query with the kLanes rows of one block. Each row's products are
// formed in float and added in double in dimension order, exactly as Cosine forms them: the
// rows run side by side in vector lanes, and no row's sum is reordered.
ENGRAM_BLOCK_KERNEL
void DotBlock(const float* q, const float* block, std::size_t dim, double* out) {
  D4 lo = {0, 0, 0, 0};
  D4 hi = {0, 0, 0, 0};
  for (std::size_t i = 0; i < dim; ++i) {
    F8 row;
    std::memcpy(&row, block + i * kLanes, sizeof row);
    const F8 p = row * q[i];
    lo += __builtin_convertvector(__builtin_shufflevector(p, p, 0, 1, 2, 3), D4);
    hi += __builtin_convertvector(__builtin_shufflevector(p, p, 4, 5, 6, 7), D4);
  }
  std::memcpy(out, &lo, sizeof lo);
  std::memcpy(out + 4, &hi, sizeof hi);
}

// The sum of squares of a vector, as Cosine forms it.
double SumOfSquares(const float* v, std::size_t n) {
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(v[i] * v[i]);
  return s;
}

std::atomic<std::uint64_t> next_record_stamp{1};
std::atomic<std::uint64_t> next_generation{1};

}  // namespace

// One version of a workspace. Immutable once published; a change copies the record map and
// the block pointers and shares every block and record it does not touch.
struct VectorStore::Snapshot {
  struct Chunk {
    std::optional<std::string> id;
    std::int32_t index = 0;
    std::string text;
    std::optional<std::string> model;
    std::int32_t version = 0;
    std::uint32_t dim = 0;
    std::size_t slot = 0;  // row in the table of its dimension
  };
  struct Record {
    std::string id;
    std::vector<std::optional<Chunk>> chunks;
    // Same stamp, same content: a writer that read a record can tell whether another writer
    // replaced it meanwhile.
    std::uint64_t stamp = 0;
  };
  // kLanes rows of one dimension, interleaved: float i of lane l at v[i * kLanes + l].
  struct Block {
    std::vector<float> v;
    std::array<double, kLanes> root{};  // square root of each row's sum of squares
    std::array<std::shared_ptr<const Record>, kLanes> owner;
    std::array<std::uint32_t, kLanes> pos{};  // the chunk's position in its record
    std::uint32_t live = 0;                   // one bit per lane in use
    std::uint64_t generation = 0;             // of the snapshot that made this copy
  };
  struct Table {
    std::vector<std::shared_ptr<const Block>> blocks;
    std::size_t used = 0;  // rows appended, dead ones included
    std::size_t live = 0;
  };

  std::map<std::string, std::shared_ptr<const Record>> records;
  std::map<std::uint32_t, Table> tables;  // by dimension
  // Blocks of this generation were made while building this snapshot and nothing else has
  // seen them yet, so they may change in place. A copy that is to change takes a new one.
  std::uint64_t generation = next_generation.fetch_add(1, std::memory_order_relaxed);

  void BeginChange() { generation = next_generation.fetch_add(1, std::memory_order_relaxed); }

  float At(const Chunk& c, std::size_t i) const {
    return tables.at(c.dim).blocks[c.slot / kLanes]->v[i * kLanes + c.slot % kLanes];
  }

  ChunkList Materialize(const Record& r) const {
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
      for (std::size_t i = 0; i < c->dim; ++i) e.Vector[i] = At(*c, i);
      e.EmbeddingModel = c->model;
      e.EmbeddingVersion = c->version;
      list.emplace_back(std::move(e));
    }
    return list;
  }

  bool Remove(const std::string& record_id) {
    auto it = records.find(record_id);
    if (it == records.end()) return false;
    for (const auto& c : it->second->chunks) {
      if (!c) continue;
      auto t = tables.find(c->dim);
      Block& b = Mutable(t->second, c->slot / kLanes);
      const std::size_t lane = c->slot % kLanes;
      b.live &= ~(1u << lane);
      b.owner[lane].reset();
      if (--t->second.live == 0) tables.erase(t);
    }
    records.erase(it);
    return true;
  }

  // Stores the record's chunks, replacing what it had. stamp 0 gives a new stamp.
  void Put(const std::string& record_id, const ChunkList& list, std::uint64_t stamp = 0) {
    Remove(record_id);
    auto rec = std::make_shared<Record>();
    rec->id = record_id;
    rec->stamp = stamp ? stamp : next_record_stamp.fetch_add(1, std::memory_order_relaxed);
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
      c.slot = Append(tables[c.dim], e.Vector, rec, static_cast<std::uint32_t>(i));
      rec->chunks[i] = std::move(c);
    }
    records[record_id] = std::move(rec);
  }

  // Rebuilds the tables without their dead rows once these outnumber the live ones.
  void CompactIfSparse() {
    bool sparse = false;
    for (const auto& [dim, t] : tables) sparse |= t.used - t.live > std::max<std::size_t>(t.live, 64);
    if (!sparse) return;
    Snapshot fresh;
    for (const auto& [rid, rec] : records) fresh.Put(rid, Materialize(*rec), rec->stamp);
    *this = std::move(fresh);
  }

  std::size_t ChunkCount() const {
    std::size_t n = 0;
    for (const auto& [dim, t] : tables) n += t.live;
    return n;
  }

 private:
  // The block to change in place: one that an older snapshot may share is copied first.
  Block& Mutable(Table& t, std::size_t index) {
    auto& p = t.blocks[index];
    if (p->generation != generation) {
      auto copy = std::make_shared<Block>(*p);
      copy->generation = generation;
      p = std::move(copy);
    }
    return const_cast<Block&>(*p);  // made non-const by make_shared above or in Append
  }

  std::size_t Append(Table& t, const std::vector<float>& v, std::shared_ptr<const Record> owner, std::uint32_t pos) {
    const std::size_t lane = t.used % kLanes;
    if (lane == 0) {
      auto b = std::make_shared<Block>();
      b->v.assign(v.size() * kLanes, 0.0f);
      b->generation = generation;
      t.blocks.push_back(std::move(b));
    }
    Block& b = Mutable(t, t.used / kLanes);
    for (std::size_t i = 0; i < v.size(); ++i) b.v[i * kLanes + lane] = v[i];
    b.root[lane] = std::sqrt(SumOfSquares(v.data(), v.size()));
    b.owner[lane] = std::move(owner);
    b.pos[lane] = pos;
    b.live |= 1u << lane;
    ++t.live;
    return t.used++;
  }
};

// What one writer asks for: records to set (to the list given) or to remove (nothing).
struct VectorStore::Change {
  std::vector<std::pair<std::string, std::optional<ChunkList>>> puts;
  void ApplyTo(Snapshot& s) const {
    s.BeginChange();
    for (const auto& [rid, list] : puts) {
      if (list) s.Put(rid, *list);
      else s.Remove(rid);
    }
    s.CompactIfSparse();
  }
};

struct VectorStore::Ticket {
  bool done = false;  // under the space's mutex
  std::exception_ptr error;
};

// A workspace's state in this process.
struct VectorStore::Space {
  std::mutex m;
  std::condition_variable cv;  // a load or a save ended
  // As the file holds it, and which version of the file that is.
  std::shared_ptr<const Snapshot> durable;
  FileId durable_id;
  bool durable_absent = false;  // durable stands for a missing file
  bool loading = false;
  // The newest state, changes that wait for a save included; null when none wait.
  std::shared_ptr<const Snapshot> head;
  // Changes applied to head that no save has taken yet, oldest first.
  std::vector<std::pair<Change, std::shared_ptr<Ticket>>> queued;
  // Per record, the ticket of the newest change to it that no save has carried yet.
  std::unordered_map<std::string, std::shared_ptr<Ticket>> unsaved;
  bool saving = false;
  std::uint64_t loads = 0, saves = 0, changes = 0;
};

VectorStore::VectorStore(const std::string& data_dir) : dir_(DirectoryIn(data_dir)) { EnsurePrivateDirectory(dir_); }

VectorStore::~VectorStore() {
  std::unique_lock lock(preload_mutex_);
  preload_cv_.wait(lock, [&] { return preloads_ == 0; });
}

VectorStore::Gate& VectorStore::LockFor(const std::string& workspace) {
  std::lock_guard lock(gates_mutex_);
  auto& slot = gates_[workspace];
  if (!slot) slot = std::make_unique<Gate>();
  return *slot;
}


VectorStore::Space& VectorStore::SpaceFor(const std::string& workspace) {
  std::lock_guard lock(spaces_mutex_);
  auto& slot = spaces_[workspace];
  if (!slot) slot = std::make_unique<Space>();
  return *slot;
}

// ---- Names ----

std::filesystem::path VectorStore::DirectoryIn(const std::filesystem::path& data_dir) { return data_dir / kFolderName; }

namespace {
std::string CheckedWorkspace(std::string_view workspace) {
  auto safe = SafePathComponent(workspace);
  if (!safe || *safe != workspace) throw std::invalid_argument("The workspace id is not a valid file name");
  return *safe;
}
}  // namespace

std::string VectorStore::VectorsFileName(std::string_view workspace) { return CheckedWorkspace(workspace) + kVectorsSuffix; }
std::string VectorStore::MetaFileName(std::string_view workspace) { return CheckedWorkspace(workspace) + kMetaSuffix; }
std::filesystem::path VectorStore::VectorsPath(std::string_view workspace) const { return dir_ / VectorsFileName(workspace); }
std::filesystem::path VectorStore::MetaPath(std::string_view workspace) const { return dir_ / MetaFileName(workspace); }

// ---- Pure pieces ----

std::vector<std::string> VectorStore::SplitIntoChunks(std::string_view text) {
  std::string trimmed = Trim(text);
  std::vector<std::string> out;
  if (trimmed.empty()) return out;

  // Pieces: the text cut at every split-pattern match.
  std::vector<std::string_view> pieces;
  std::string_view all(trimmed);
  std::size_t last_cut = 0, pos = 0;
  while (pos <= all.size()) {
    auto m = SplitRegex().Find(all, pos);
    if (!m) break;
    if (m->end == m->begin && m->begin == last_cut) {
      // An empty match where the last piece ended: look again one code point further.
      pos = m->begin + 1;
      while (pos < all.size() && (static_cast<unsigned char>(all[pos]) & 0xC0) == 0x80) ++pos;
      continue;
    }
    pieces.push_back(all.substr(last_cut, m->begin - last_cut));
    last_cut = pos = m->end;
  }
  pieces.push_back(all.substr(last_cut));

  // Sentences.
  std::vector<std::string> sentences;
  std::string buffer;
  for (auto piece : pieces) {
    buffer.append(piece);
    if (EndMarkRegex().IsMatch(piece) || IsBlank(piece)) {
      std::string s = Trim(buffer);
      if (!s.empty()) sentences.push_back(std::move(s));
      buffer.clear();
    }
  }
  if (std::string s = Trim(buffer); !s.empty()) sentences.push_back(std::move(s));
  if (sentences.empty()) sentences.push_back(trimmed);

  // Packing.
  std::vector<std::string> packed;
  std::string current;
  for (auto& sentence : sentences) {
    std::string candidate = current.empty() ? sentence : current + " " + sentence;
    if (Utf16Length(candidate) <= kMaxChunkLength) {
      current = std::move(candidate);
    } else {
      if (!current.empty()) packed.push_back(std::move(current));
      current = std::move(sentence);
    }
  }
  if (!current.empty()) packed.push_back(std::move(current));

  // Gluing: a short chunk joins the one before it.
  for (auto& chunk : packed) {
    if (Utf16Length(chunk) < kMinChunkLength && !out.empty()) {
      out.back() += " " + chunk;
    } else {
      out.push_back(std::move(chunk));
    }
  }
  return out;
}

double VectorStore::Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i] * b[i]);
    na += static_cast<double>(a[i] * a[i]);
    nb += static_cast<double>(b[i] * b[i]);
  }
  return dot / (std::sqrt(na) * std::sqrt(nb) + 1e-9);
}

namespace {

// Collects output in a fixed buffer and hands it to the sink in pieces of about kPiece
// bytes, so that saving a large workspace needs no buffer of the whole file.
class PieceWriter {
 public:
  explicit PieceWriter(const std::function<void(std::string_view)>& sink) : sink_(sink), buf_(kPiece + kSlack) {}
  void Put(std::string_view s) {
    if (pos_ + s.size() > buf_.size()) {
      Flush();
      if (s.size() > buf_.size()) {
        sink_(s);
        return;
      }
    }
    std::memcpy(buf_.data() + pos_, s.data(), s.size());
    pos_ += s.size();
  }
  void Put(char c) {
    if (pos_ == buf_.size()) Flush();
    buf_[pos_++] = c;
  }
  void PutFloat(float f) {
    if (!std::isfinite(f)) f = 0.0f;  // JSON has no NaN or infinity
    if (buf_.size() - pos_ < 32) Flush();
    auto res = std::to_chars(buf_.data() + pos_, buf_.data() + buf_.size(), f);
    pos_ = static_cast<std::size_t>(res.ptr - buf_.data());
  }
  void PutInt(std::int64_t v) {
    if (buf_.size() - pos_ < 32) Flush();
    auto res = std::to_chars(buf_.data() + pos_, buf_.data() + buf_.size(), v);
    pos_ = static_cast<std::size_t>(res.ptr - buf_.data());
  }
  void PutJsonString(std::string_view s) { Put(DumpJson(Json(std::string(s)))); }
  void FlushIfFull() {
    if (pos_ >= kPiece) Flush();
  }
  void Flush() {
    if (pos_ > 0) sink_(std::string_view(buf_.data(), pos_));
    pos_ = 0;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr std::size_t kSlack = 1 << 16;
  const std::function<void(std::string_view)>& sink_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
};


// One chunk object of the file format; vector(i) gives float i of `dim`.
template <typename VectorAt>
void PutChunk(PieceWriter& out, const std::optional<std::string>& id, std::int32_t index, const std::string& text,
              std::size_t dim, VectorAt vector, const std::optional<std::string>& model, std::int32_t version) {
  out.Put("{\"ChunkId\":");
  if (id) out.PutJsonString(*id);
  else out.Put("null");
  out.Put(",\"ChunkIndex\":");
  out.PutInt(index);
  out.Put(",\"Text\":");
  out.PutJsonString(text);
  out.Put(",\"Vector\":[");
  for (std::size_t j = 0; j < dim; ++j) {
    if (j) out.Put(',');
    out.PutFloat(vector(j));
  }
  out.Put("],\"EmbeddingModel\":");
  if (model) out.PutJsonString(*model);
  else out.Put("null");
  out.Put(",\"EmbeddingVersion\":");
  out.PutInt(version);
  out.Put('}');
  out.FlushIfFull();
}

// The file format over records in id order; put_list writes one record's chunks.
template <typename Records, typename PutList>
void SerializeRecords(const Records& records, PutList put_list, const std::function<void(std::string_view)>& sink) {
  PieceWriter out(sink);
  out.Put("{\"Items\":{");
  bool first_record = true;
  for (const auto& [rid, list] : records) {
    if (!first_record) out.Put(',');
    first_record = false;
    out.PutJsonString(rid);
    out.Put(":[");
    put_list(out, list);
    out.Put(']');
  }
  out.Put("}}");
  out.Flush();
}

void SerializeTo(const VectorStore::StoreFile& store, const std::function<void(std::string_view)>& sink) {
  SerializeRecords(
      store.Items,
      [](PieceWriter& out, const VectorStore::ChunkList& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) out.Put(',');
          const auto& e = list[i];
          if (!e) {
            out.Put("null");
            continue;
          }
          PutChunk(out, e->ChunkId, e->ChunkIndex, e->Text, e->Vector.size(),
                   [&](std::size_t j) { return e->Vector[j]; }, e->EmbeddingModel, e->EmbeddingVersion);
        }
      },
      sink);
}

// ---- Reading ----

enum class ParseResult { kStore, kNullRoot, kNotAStore, kTooLarge };

namespace od = simdjson::ondemand;

// A string member, or nothing for null; false for any other value.
bool ReadOptionalString(od::value& v, od::json_type type, std::optional<std::string>& out) {
  if (type == od::json_type::null) {
    bool is_null = false;
    if (v.is_null().get(is_null) || !is_null) return false;
    out.reset();
    return true;
  }
  if (type != od::json_type::string) return false;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.emplace(s);
  return true;
}

// An int32 member from an integer number; null keeps the default.
bool ReadInt32(od::value& v, od::json_type type, std::int32_t& out) {
  if (type == od::json_type::null) {
    bool is_null = false;
    return !v.is_null().get(is_null) && is_null;
  }
  if (type != od::json_type::number) return false;
  std::int64_t n = 0;
  if (v.get_int64().get(n)) return false;
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

// dim_hint: the length of the vector read last, which the next one most likely has too.
bool ReadChunk(od::object object, VectorStore::ChunkEntry& e, std::size_t& dim_hint) {
  for (auto field_result : object) {
    od::field field;
    if (std::move(field_result).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value v = field.value();
    od::json_type type;
    if (v.type().get(type)) return false;
    if (key == "ChunkId") {
      if (!ReadOptionalString(v, type, e.ChunkId)) return false;
    } else if (key == "ChunkIndex") {
      if (!ReadInt32(v, type, e.ChunkIndex)) return false;
    } else if (key == "Text") {
      std::optional<std::string> text;
      if (!ReadOptionalString(v, type, text)) return false;
      e.Text = text ? std::move(*text) : std::string();
    } else if (key == "Vector") {
      e.Vector.clear();
      if (type == od::json_type::null) {
        bool is_null = false;
        if (v.is_null().get(is_null) || !is_null) return false;
        continue;
      }
      if (type != od::json_type::array) return false;
      od::array array;
      if (v.get_array().get(array)) return false;
      e.Vector.reserve(dim_hint);
      for (auto element : array) {
        double d = 0;
        if (element.get_double().get(d)) return false;
        e.Vector.push_back(static_cast<float>(d));
      }
      dim_hint = e.Vector.size();
    } else if (key == "EmbeddingModel") {
      if (!ReadOptionalString(v, type, e.EmbeddingModel)) return false;
    } else if (key == "EmbeddingVersion") {
      if (!ReadInt32(v, type, e.EmbeddingVersion)) return false;
    }
    // Other members are skipped.
  }
  return true;
}

bool ReadItems(od::object items, const std::function<void(std::string, VectorStore::ChunkList)>& on_record) {
  std::size_t dim_hint = 0;
  for (auto field_result : items) {
    od::field field;
    if (std::move(field_result).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    std::string record_id(key);
    od::array array;
    if (field.value().get_array().get(array)) return false;
    VectorStore::ChunkList list;
    for (auto element_result : array) {
      od::value element;
      if (std::move(element_result).get(element)) return false;
      od::json_type type;
      if (element.type().get(type)) return false;
      if (type == od::json_type::null) {
        bool is_null = false;
        if (element.is_null().get(is_null) || !is_null) return false;
        list.emplace_back();
        continue;
      }
      od::object object;
      if (element.get_object().get(object)) return false;
      VectorStore::ChunkEntry e;
      if (!ReadChunk(object, e, dim_hint)) return false;
      list.emplace_back(std::move(e));
    }
    on_record(std::move(record_id), std::move(list));
  }
  return true;
}

// Reads a vectors file, handing over each record as it is read (of a repeated record id the
// later one comes later). Only the members of the format are looked at; any other shape
// where they stand makes it not a store.
ParseResult ParseStore(simdjson::padded_string_view json,
                       const std::function<void(std::string, VectorStore::ChunkList)>& on_record) {
  if (json.length() > simdjson::SIMDJSON_MAXSIZE_BYTES) return ParseResult::kTooLarge;
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(json).get(doc)) {
    return err == simdjson::MEMALLOC || err == simdjson::CAPACITY ? ParseResult::kTooLarge : ParseResult::kNotAStore;
  }
  od::json_type type;
  if (doc.type().get(type)) return ParseResult::kNotAStore;
  if (type == od::json_type::null) {
    bool is_null = false;
    if (doc.is_null().get(is_null) || !is_null) return ParseResult::kNotAStore;  // trailing content included
    return ParseResult::kNullRoot;
  }
  od::object root;
  if (doc.get_object().get(root)) return ParseResult::kNotAStore;
  for (auto field_result : root) {
    od::field field;
    if (std::move(field_result).get(field)) return ParseResult::kNotAStore;
    std::string_view key;
    if (field.unescaped_key().get(key)) return ParseResult::kNotAStore;
    if (key != "Items") continue;
    od::value v = field.value();
    od::json_type items_type;
    if (v.type().get(items_type)) return ParseResult::kNotAStore;
    if (items_type != od::json_type::object) continue;  // not a record map: ignored like an unknown member
    od::object items;
    if (v.get_object().get(items) || !ReadItems(items, on_record)) return ParseResult::kNotAStore;
  }
  // Past the root object the reader is out of bounds, unless something follows it.
  const char* trailing = nullptr;
  if (!doc.current_location().get(trailing)) return ParseResult::kNotAStore;
  return ParseResult::kStore;
}

// Gives the chunks without an id the id, index and version 0 that Normalize gives them.
void NormalizeList(const std::string& record_id, VectorStore::ChunkList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& e = list[i];
    if (!e || (e->ChunkId && !IsBlank(*e->ChunkId))) continue;
    e->ChunkId = ChunkIdFor(record_id, i);
    e->ChunkIndex = static_cast<std::int32_t>(i);
    e->EmbeddingVersion = 0;
  }
}

}  // namespace

std::string VectorStore::Serialize(const StoreFile& store) {
  std::string all;
  SerializeTo(store, [&](std::string_view piece) { all.append(piece); });
  return all;
}

std::optional<VectorStore::StoreFile> VectorStore::Parse(std::string_view json) {
  simdjson::padded_string padded(json);
  StoreFile store;
  auto result = ParseStore(padded, [&](std::string rid, ChunkList list) { store.Items[std::move(rid)] = std::move(list); });
  if (result == ParseResult::kNullRoot) return StoreFile{};
  if (result != ParseResult::kStore) return std::nullopt;
  return store;
}

void VectorStore::Normalize(StoreFile& store) {
  for (auto& [rid, list] : store.Items) NormalizeList(rid, list);
}

// ---- Files ----

namespace {

std::shared_ptr<const VectorStore::Snapshot> EmptySnapshot() {
  static const auto empty = std::make_shared<const VectorStore::Snapshot>();
  return empty;
}

}  // namespace

std::shared_ptr<const VectorStore::Snapshot> VectorStore::LoadSnapshot(const std::string& workspace) {
  const auto path = VectorsPath(workspace);
  Space& space = SpaceFor(workspace);
  std::unique_lock lock(space.m);
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ThrowIo("cannot read", path, errno);
      if (!space.durable || !space.durable_absent) {
        space.durable = EmptySnapshot();
        space.durable_absent = true;
      }
      return space.durable;
    }
    if (space.durable && !space.durable_absent && space.durable_id == IdOf(st)) return space.durable;
    // A save of ours renames its file into place before it records which file that is; until
    // it ends, readers keep the version before it instead of parsing the new one again.
    if (space.durable && space.saving) return space.durable;
    if (space.loading) {
      space.cv.wait(lock);
      continue;
    }
    space.loading = true;
    ++space.loads;
    lock.unlock();

    std::shared_ptr<const Snapshot> loaded;
    FileId id;
    try {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT) ThrowIo("cannot open", path, errno);
      } else {
        // Not zero-filled: read() fills what is used, and the reader's look past the end
        // finds the zeros put there below.
        std::unique_ptr<char[]> data;
        std::size_t capacity = 0, got = 0;
        int err = 0;
        // The identity of the very file read (a save may rename another one into place meanwhile).
        if (::fstat(fd, &st) != 0) {
          err = errno;
        } else if (!S_ISREG(st.st_mode)) {
          err = EISDIR;
        } else {
          // One byte more than announced, so that the end shows as a read of 0 without growing.
          capacity = static_cast<std::size_t>(st.st_size) + 1;
          data.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
          for (;;) {
            if (got == capacity) {
              std::unique_ptr<char[]> bigger(new char[capacity * 2 + simdjson::SIMDJSON_PADDING]);
              std::memcpy(bigger.get(), data.get(), got);
              data = std::move(bigger);
              capacity *= 2;
            }
            ssize_t n = ::read(fd, data.get() + got, capacity - got);
            if (n < 0) {
              if (errno == EINTR) continue;
              err = errno;
              break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (!err) std::memset(data.get() + got, 0, simdjson::SIMDJSON_PADDING);
        }
        ::close(fd);
        if (err) ThrowIo("cannot read", path, err);
        id = IdOf(st);

        auto snapshot = std::make_shared<Snapshot>();
        auto result = ParseStore(simdjson::padded_string_view(data.get(), got, got + simdjson::SIMDJSON_PADDING),
                                 [&](std::string rid, ChunkList list) {
                                   NormalizeList(rid, list);
                                   snapshot->Put(rid, list);
                                 });
        data.reset();
        if (result == ParseResult::kTooLarge) throw std::runtime_error("cannot read " + path.string() + ": too large");
        if (result == ParseResult::kNotAStore) {
          TraceWarning("vector store: " + path.filename().string() + " is not a vector file; it counts as empty");
          snapshot = std::make_shared<Snapshot>();
        } else if (result == ParseResult::kNullRoot) {
          snapshot = std::make_shared<Snapshot>();
        }
        snapshot->CompactIfSparse();  // repeated record ids leave dead rows
        loaded = std::move(snapshot);
      }
    } catch (...) {
      lock.lock();
      space.loading = false;
      space.cv.notify_all();
      throw;
    }
    lock.lock();
    space.loading = false;
    space.cv.notify_all();
    if (!loaded) continue;  // removed meanwhile: look again
    space.durable = loaded;
    space.durable_id = id;
    space.durable_absent = false;
    return loaded;
  }
}

std::shared_ptr<const VectorStore::StoreFile> VectorStore::LoadAsync(const std::string& workspace) {
  auto snapshot = LoadSnapshot(workspace);
  auto store = std::make_shared<StoreFile>();
  for (const auto& [rid, rec] : snapshot->records) store->Items.emplace(rid, snapshot->Materialize(*rec));
  return store;
}

std::future<void> VectorStore::PreloadAsync(const std::string& workspace) {
  VectorsPath(workspace);  // a bad id fails here, not on the pool
  {
    std::lock_guard lock(preload_mutex_);
    ++preloads_;
  }
  return Executor::Shared().Submit([this, workspace] {
    try {
      LoadSnapshot(workspace);
    } catch (const std::exception& e) {
      TraceWarning(std::string("vector store: loading ahead failed: ") + e.what());
    }
    std::lock_guard lock(preload_mutex_);
    --preloads_;
    preload_cv_.notify_all();  // under the lock: the destructor may end the instance right after
  });
}

std::optional<std::string> VectorStore::ActiveSource(const std::string& workspace) const {
  auto path = MetaPath(workspace);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowIo("cannot read", path, errno);
  }
  auto data = ReadFileBytes(path);
  if (!data) throw std::runtime_error("cannot read " + path.string());
  auto doc = TryParseJson(*data);
  if (!doc || !doc->is_object()) throw std::runtime_error("The vector meta file " + path.filename().string() + " is not a JSON object");
  const Json* v = Member(*doc, "active_source");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw std::runtime_error("The vector meta file " + path.filename().string() + " has a malformed active_source");
  return v->get<std::string>();
}

void VectorStore::WriteFiles(const std::string& workspace, const Snapshot& s,
                             const std::optional<std::string>& active_source) {
  WriteFileAtomicStreamed(VectorsPath(workspace), [&](const std::function<void(std::string_view)>& write) {
    SerializeRecords(
        s.records,
        [&](PieceWriter& out, const std::shared_ptr<const Snapshot::Record>& rec) {
          for (std::size_t i = 0; i < rec->chunks.size(); ++i) {
            if (i) out.Put(',');
            const auto& c = rec->chunks[i];
            if (!c) {
              out.Put("null");
              continue;
            }
            const Snapshot::Block& block = *s.tables.at(c->dim).blocks[c->slot / kLanes];
            const float* v = block.v.data() + c->slot % kLanes;
            PutChunk(out, c->id, c->index, c->text, c->dim, [&](std::size_t j) { return v[j * kLanes]; }, c->model,
                     c->version);
          }
        },
        write);
  });
  Json meta = Json::object();
  meta["active_source"] = active_source ? *active_source : std::string(kDefaultActiveSource);
  WriteFileAtomic(MetaPath(workspace), DumpJson(meta));
}

void VectorStore::SaveAsync(const std::string& workspace, const StoreFile& store,
                            const std::optional<std::string>& active_source) {
  Space& space = SpaceFor(workspace);
  {
    // Whatever happens below, what is held of the workspace no longer speaks for the file.
    std::lock_guard lock(space.m);
    space.durable.reset();
    if (space.queued.empty() && !space.saving) space.head.reset();
  }
  auto path = VectorsPath(workspace);
  WriteFileAtomicStreamed(path, [&](const std::function<void(std::string_view)>& write) { SerializeTo(store, write); });
  Json meta = Json::object();
  meta["active_source"] = active_source ? *active_source : std::string(kDefaultActiveSource);
  WriteFileAtomic(MetaPath(workspace), DumpJson(meta));
}

// ---- Writing: one change at a time in memory, many at a time to disk ----

std::shared_ptr<const VectorStore::Snapshot> VectorStore::HeadLocked(const std::string& workspace, Space& space) {
  {
    std::lock_guard lock(space.m);
    if (space.head && (!space.queued.empty() || space.saving)) return space.head;
  }
  // Nothing waits for a save, so the file is the newest state (and may be another writer's).
  auto durable = LoadSnapshot(workspace);
  std::lock_guard lock(space.m);
  if (space.head && (!space.queued.empty() || space.saving)) return space.head;
  space.head = durable;
  return durable;
}

std::shared_ptr<VectorStore::Ticket> VectorStore::CommitLocked(Space& space, std::shared_ptr<const Snapshot> head,
                                                             Change change) {
  auto next = std::make_shared<Snapshot>(*head);
  change.ApplyTo(*next);
  auto ticket = std::make_shared<Ticket>();
  std::lock_guard lock(space.m);
  if (space.head != head) {
    // A failed save put the head back meanwhile; the change goes on top of what is there now.
    next = std::make_shared<Snapshot>(*space.head);
    change.ApplyTo(*next);
  }
  space.head = std::move(next);
  for (const auto& [rid, list] : change.puts) space.unsaved[rid] = ticket;
  space.queued.emplace_back(std::move(change), ticket);
  return ticket;
}

void VectorStore::WaitSaved(const std::string& workspace, Space& space, const std::shared_ptr<Ticket>& ticket) {
  std::unique_lock lock(space.m);
  while (!ticket->done) {
    if (space.saving) {
      space.cv.wait(lock);
      continue;
    }
    // No save runs: this caller writes every change that waits, its own among them.
    space.saving = true;
    auto snapshot = space.head;
    auto batch = std::move(space.queued);
    space.queued.clear();
    ++space.saves;
    space.changes += batch.size();
    lock.unlock();

    std::exception_ptr error;
    FileId id;
    try {
      WriteFiles(workspace, *snapshot, ActiveSource(workspace));  // a malformed meta file fails the save
      struct stat st {};
      if (::stat(VectorsPath(workspace).c_str(), &st) != 0) ThrowIo("cannot read", VectorsPath(workspace), errno);
      id = IdOf(st);
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    if (error) {
      // The file holds what it held before: so does the head, with the changes that came
      // after this save began on top.
      auto base = space.durable ? space.durable : EmptySnapshot();
      if (space.queued.empty()) {
        space.head = base;
      } else {
        auto next = std::make_shared<Snapshot>(*base);
        for (const auto& [change, t] : space.queued) change.ApplyTo(*next);
        space.head = std::move(next);
      }
    } else {
      space.durable = snapshot;
      space.durable_id = id;
      space.durable_absent = false;
    }
    for (auto& [change, t] : batch) {
      t->done = true;
      t->error = error;
      for (const auto& [rid, list] : change.puts) {
        auto it = space.unsaved.find(rid);
        if (it != space.unsaved.end() && it->second == t) space.unsaved.erase(it);
      }
    }
    space.saving = false;
    space.cv.notify_all();
  }
  if (ticket->error) std::rethrow_exception(ticket->error);
}

// ---- Operations ----

namespace {

// The embedding of a writer or a search. A cancellation ends it as OperationCancelled,
// whatever the client made of it on its way out.
AiService::Vectors Embed(const AiService& ai, const std::vector<std::string>& texts, const CancellationToken& token) {
  try {
    return ai.EmbedAsync(texts, token);
  } catch (...) {
    if (token.IsCancellationRequested()) throw OperationCancelled();
    throw;
  }
}

// The chunks a write stores for one record.
VectorStore::ChunkList MakeChunkList(const std::string& record_id, std::vector<std::string> chunks,
                                     std::vector<std::vector<float>> vectors,
                                     const std::optional<std::string>& embedding_model, std::int32_t embedding_version) {
  VectorStore::ChunkList list;
  list.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    VectorStore::ChunkEntry e;
    e.ChunkId = ChunkIdFor(record_id, i);
    e.ChunkIndex = static_cast<std::int32_t>(i);
    e.Text = std::move(chunks[i]);
    e.Vector = std::move(vectors[i]);
    e.EmbeddingModel = embedding_model;
    e.EmbeddingVersion = embedding_version;
    list.push_back(std::move(e));
  }
  return list;
}

// The skip test: the stored chunks have exactly these texts, this model and this version.
bool Unchanged(const VectorStore::Snapshot::Record* rec, const std::vector<std::string>& chunks,
               const std::optional<std::string>& embedding_model, std::int32_t embedding_version) {
  if (!rec || rec->chunks.size() != chunks.size()) return false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = rec->chunks[i];
    if (!c || c->text != chunks[i] || c->model != embedding_model || c->version != embedding_version) return false;
  }
  return true;
}

const VectorStore::Snapshot::Record* Find(const VectorStore::Snapshot& s, const std::string& record_id) {
  auto it = s.records.find(record_id);
  return it == s.records.end() ? nullptr : it->second.get();
}

}  // namespace

void VectorStore::UpsertAsync(const AiService& ai, const std::string& workspace, const std::string& record_id,
                              std::string_view text, const CancellationToken& token,
                              const std::optional<std::string>& embedding_model, std::int32_t embedding_version,
                              const RecordCheck& wanted) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) {
    DeleteAsync(workspace, record_id, token);
    return;
  }
  auto chunks = SplitIntoChunks(trimmed);
  Space& space = SpaceFor(workspace);

  bool unchanged = false;
  std::shared_ptr<Ticket> unsaved;
  {
    GateLock gate(LockFor(workspace), token);
    auto head = HeadLocked(workspace, space);
    unchanged = Unchanged(Find(*head, record_id), chunks, embedding_model, embedding_version);
    std::lock_guard lock(space.m);
    if (auto it = space.unsaved.find(record_id); unchanged && it != space.unsaved.end()) unsaved = it->second;
  }
  if (unchanged) {
    // Unchanged, maybe by a change that no save has carried yet: done once that one is.
    if (unsaved) WaitSaved(workspace, space, unsaved);
    return;
  }

  auto vectors = Embed(ai, chunks, token);
  if (vectors.empty()) throw InvalidOperation("The embedding service returned no vectors");
  if (vectors.size() < chunks.size())
    throw InvalidOperation("The embedding service returned fewer vectors than chunks");
  Change change;
  change.puts.emplace_back(record_id,
                           MakeChunkList(record_id, std::move(chunks), std::move(vectors), embedding_model,
                                         embedding_version));

  std::shared_ptr<Ticket> ticket;
  {
    GateLock gate(LockFor(workspace), token);
    if (wanted && !wanted(record_id)) return;
    // The newest state: other writers may have changed other records while the embedding ran.
    ticket = CommitLocked(space, HeadLocked(workspace, space), std::move(change));
  }
  WaitSaved(workspace, space, ticket);
}

void VectorStore::DeleteAsync(const std::string& workspace, const std::string& record_id,
                              const CancellationToken& token) {
  Space& space = SpaceFor(workspace);
  std::shared_ptr<Ticket> ticket;
  {
    GateLock gate(LockFor(workspace), token);
    auto head = HeadLocked(workspace, space);
    if (!head->records.contains(record_id)) return;
    Change change;
    change.puts.emplace_back(record_id, std::nullopt);
    ticket = CommitLocked(space, std::move(head), std::move(change));
  }
  WaitSaved(workspace, space, ticket);
}

int VectorStore::PruneOrphansAsync(const std::string& workspace, const std::function<bool(const std::string&)>& exists,
                                   const CancellationToken& token) {
  Space& space = SpaceFor(workspace);
  std::shared_ptr<Ticket> ticket;
  int removed = 0;
  {
    GateLock gate(LockFor(workspace), token);
    auto head = HeadLocked(workspace, space);
    Change change;
    for (const auto& [rid, rec] : head->records)
      if (!exists(rid)) change.puts.emplace_back(rid, std::nullopt);
    if (change.puts.empty()) return 0;
    removed = static_cast<int>(change.puts.size());
    ticket = CommitLocked(space, std::move(head), std::move(change));
  }
  WaitSaved(workspace, space, ticket);
  return removed;
}

void VectorStore::UpsertManyAsync(const AiService& ai, const std::string& workspace,
                                  const std::vector<UpsertRequest>& records, const CancellationToken& token,
                                  const std::optional<std::string>& embedding_model, std::int32_t embedding_version,
                                  const UpsertOutcome& on_outcome, BatchLimits limits,
                                  const RecordCheck& wanted) {
  CheckedWorkspace(workspace);
  Space& space = SpaceFor(workspace);
  const std::size_t max_records = std::max<std::size_t>(1, limits.MaxRecords);

  struct Pending {
    std::string record_id;
    std::uint64_t seen = 0;         // stamp of the record when it was read; 0 when absent
    std::optional<ChunkList> next;  // what to store; nothing removes the record
  };
  std::vector<Pending> pending;
  auto oldest = std::chrono::steady_clock::time_point{};

  // Writes the waiting records in one save. The gate is waited for without cancellation, so
  // that work already paid for is never thrown away.
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<Pending> batch = std::move(pending);
    pending.clear();
    std::exception_ptr error;
    try {
      std::shared_ptr<Ticket> ticket;
      {
        GateLock gate(LockFor(workspace), CancellationToken::None());
        auto head = HeadLocked(workspace, space);
        Change change;
        for (auto& p : batch) {
          const auto* rec = Find(*head, p.record_id);
          if ((rec ? rec->stamp : 0) != p.seen) continue;  // another writer was here after us; its version stays
          if (p.next && wanted && !wanted(p.record_id)) continue;
          change.puts.emplace_back(p.record_id, std::move(p.next));
        }
        if (!change.puts.empty()) ticket = CommitLocked(space, std::move(head), std::move(change));
      }
      if (ticket) WaitSaved(workspace, space, ticket);
    } catch (...) {
      error = std::current_exception();
    }
    for (const auto& p : batch) on_outcome(p.record_id, error);
  };
  auto add = [&](Pending p) {
    if (pending.empty()) oldest = std::chrono::steady_clock::now();
    pending.push_back(std::move(p));
    if (pending.size() >= max_records || std::chrono::steady_clock::now() - oldest >= limits.MaxDelay) flush();
  };

  for (const auto& record : records) {
    if (token.IsCancellationRequested()) {
      flush();
      throw OperationCancelled();
    }
    std::exception_ptr error;
    try {
      std::string trimmed = Trim(record.Text);
      auto chunks = SplitIntoChunks(trimmed);
      std::uint64_t seen = 0;
      bool unchanged = false;
      {
        GateLock gate(LockFor(workspace), token);
        auto head = HeadLocked(workspace, space);
        const auto* rec = Find(*head, record.RecordId);
        seen = rec ? rec->stamp : 0;
        unchanged = trimmed.empty() ? !rec : Unchanged(rec, chunks, embedding_model, embedding_version);
      }
      if (unchanged) {
        on_outcome(record.RecordId, nullptr);
        continue;
      }
      if (trimmed.empty()) {
        add({record.RecordId, seen, std::nullopt});
        continue;
      }
      auto vectors = Embed(ai, chunks, token);
      if (vectors.empty()) throw InvalidOperation("The embedding service returned no vectors");
      if (vectors.size() < chunks.size())
        throw InvalidOperation("The embedding service returned fewer vectors than chunks");
      add({record.RecordId, seen,
           MakeChunkList(record.RecordId, std::move(chunks), std::move(vectors), embedding_model, embedding_version)});
      continue;
    } catch (const OperationCancelled&) {
      flush();
      throw;
    } catch (...) {
      error = std::current_exception();
    }
    on_outcome(record.RecordId, error);
  }
  flush();
}

bool VectorStore::DeleteWorkspaceAsync(const std::string& workspace, const CancellationToken& token) {
  const std::string vectors_name = VectorsFileName(workspace);
  const std::string meta_name = MetaFileName(workspace);
  Space& space = SpaceFor(workspace);
  GateLock gate(LockFor(workspace), token);
  {
    // Changes already handed over are written first; then nothing of the workspace is held.
    std::unique_lock lock(space.m);
    space.cv.wait(lock, [&] { return !space.saving && space.queued.empty() && !space.loading; });
    space.durable.reset();
    space.head.reset();
  }
  // Besides the two files, the temporary copies that an interrupted save may have left
  // (".<name>.tmp-..."): they hold the same text.
  std::vector<std::filesystem::path> doomed{dir_ / vectors_name, dir_ / meta_name};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const auto& base : {vectors_name, meta_name}) {
      std::string prefix = "." + base + ".tmp-";
      if (name.compare(0, prefix.size(), prefix) == 0) doomed.push_back(it->path());
    }
  }
  bool removed = false;
  for (const auto& path : doomed) {
    std::error_code rm;
    auto status = std::filesystem::symlink_status(path, rm);
    if (rm || std::filesystem::is_directory(status)) continue;  // missing; a folder is never removed
    if (std::filesystem::remove(path, rm)) removed = true;
    if (rm) throw std::runtime_error("cannot remove " + path.string() + ": " + rm.message());
  }
  return removed;
}

std::vector<VectorStore::SearchHit> VectorStore::SearchAsync(const AiService& ai, const std::string& workspace,
                                                             std::string_view query, int k,
                                                             const CancellationToken& token,
                                                             const RecordFilter& accept) {
  std::string trimmed = Trim(query);
  if (trimmed.empty() || k <= 0) return {};
  std::shared_ptr<const Snapshot> snapshot;
  try {
    snapshot = LoadSnapshot(workspace);
  } catch (const std::runtime_error& e) {
    TraceWarning(std::string("vector search: ") + e.what());
    return {};
  }
  if (snapshot->records.empty()) return {};
  AiService::Vectors vectors;
  try {
    vectors = ai.EmbedAsync({trimmed}, token);
  } catch (const std::exception& e) {
    TraceWarning(std::string("vector search: embedding the query failed: ") + e.what());
    return {};
  }
  if (vectors.empty()) return {};

  // Scored against the version loaded above: a write that lands meanwhile is seen by the
  // next search.
  return Score(*snapshot, vectors[0], k, accept);
}

std::vector<VectorStore::SearchHit> VectorStore::SearchVector(const std::string& workspace,
                                                              const std::vector<float>& query, int k,
                                                              const RecordFilter& accept) {
  return Score(*LoadSnapshot(workspace), query, k, accept);
}

std::vector<VectorStore::SearchHit> VectorStore::Score(const Snapshot& s, const std::vector<float>& q, int k,
                                                       const RecordFilter& accept) {
  std::vector<SearchHit> hits;
  if (k <= 0) return hits;
  auto table = s.tables.find(static_cast<std::uint32_t>(q.size()));
  if (table == s.tables.end() || q.size() != table->first) return hits;
  const std::size_t dim = q.size();
  // Cosine as the static function forms it, with the query's and each row's sums of
  // squares computed once.
  const double sqrt_na = std::sqrt(SumOfSquares(q.data(), dim));
  struct Scored {
    double score;
    const Snapshot::Block* block;
    std::size_t lane;
  };
  std::vector<Scored> scored;
  scored.reserve(table->second.live);
  // The filter's answer for the record met last: a record's rows mostly lie side by side.
  const Snapshot::Record* last_owner = nullptr;
  bool last_taken = true;
  auto taken = [&](const Snapshot::Record* owner) {
    if (!accept) return true;
    if (owner != last_owner) {
      last_owner = owner;
      last_taken = accept(owner->id);
    }
    return last_taken;
  };
  double dots[kLanes] = {};
  for (const auto& block_ptr : table->second.blocks) {
    const Snapshot::Block& b = *block_ptr;
    std::uint32_t lanes = b.live;
    for (std::size_t lane = 0; lane < kLanes && accept; ++lane) {
      if ((lanes & (1u << lane)) && !taken(b.owner[lane].get())) lanes &= ~(1u << lane);
    }
    if (!lanes) continue;
    if (dim) DotBlock(q.data(), b.v.data(), dim, dots);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      if (!(lanes & (1u << lane))) continue;
      double score = dim ? dots[lane] / (sqrt_na * b.root[lane] + 1e-9) : 0.0;
      scored.push_back({score, &b, lane});
    }
  }
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(k), scored.size());
  auto by_score = [](const Scored& x, const Scored& y) { return x.score > y.score; };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take), scored.end(), by_score);
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const auto& row = scored[i];
    const Snapshot::Record& rec = *row.block->owner[row.lane];
    const std::uint32_t position = row.block->pos[row.lane];
    const auto& c = *rec.chunks[position];
    SearchHit h;
    h.RecordId = rec.id;
    h.ChunkId = c.id ? *c.id : ChunkIdFor(rec.id, position);
    h.ChunkIndex = c.index;
    h.Text = c.text;
    h.Score = row.score;
    h.EmbeddingModel = c.model.value_or("");
    h.EmbeddingVersion = c.version;
    hits.push_back(std::move(h));
  }
  return hits;
}

VectorStore::Stats VectorStore::StatsOf(const std::string& workspace) {
  Space& space = SpaceFor(workspace);
  std::lock_guard lock(space.m);
  return {space.loads, space.saves, space.changes, space.queued.size(), space.saving};
}

bool VectorStore::IsEmptyAsync(const std::string& workspace) { return LoadSnapshot(workspace)->records.empty(); }

}  // namespace engram
