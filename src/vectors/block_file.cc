/*
 * Stores a snapshot of vector tables and their records in one binary file and reads it back
 * through a memory map. Write first plans each offset, then streams the header, the table
 * directory, the floats and roots, and last the records. Both readers map the file, test its
 * header and pass it to CheckRows, which checks the directory and walks the records; later passes
 * over the same bytes ignore the cursor's results because of that walk. Read goes on to build a
 * snapshot whose blocks point into the mapping, so the mapping is shared and lives as long as its
 * last user.
 */
#include "vectors/block_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/executor.h"
#include "util/files.h"
#include "util/log.h"
#include "vectors/chunker.h"

namespace engram::vectors {

namespace {

constexpr char kMagic[8] = {'E', 'G', 'V', 'B', 'L', 'K', '\0', '\1'};
// Written as a plain integer, so a machine of the other byte order reads 0x04030201 and GetHeader
// turns the file down.
constexpr std::uint32_t kByteOrder = 0x01020304;
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 128;
// Four 32-bit fields and three 64-bit ones, 16 + 24 bytes; it must agree with what Write puts and
// CheckRows gets for an entry.
constexpr std::size_t kTableEntrySize = 40;  // before the model's bytes
constexpr std::size_t kFloatAlign = 64;
// The flag tells a table without a model from one whose model name is empty, since both store a
// length of 0.
constexpr std::uint32_t kNoModel = 0, kHasModel = 1;

// Copied to and from the file as raw bytes, so the order and width of the fields are the format.
// The named fields take 88 bytes without padding, and the reserved tail fills the rest.
struct Header {
  char magic[8];
  std::uint32_t order;
  std::uint32_t version;
  std::uint32_t lanes;
  std::uint32_t tables;
  std::uint64_t file_size;
  std::uint64_t directory_offset;
  std::uint64_t records_offset;
  std::uint64_t records;
  std::uint64_t source_dev, source_ino;
  std::int64_t source_size, source_mtime_ns;
  char reserved[kHeaderSize - 88];
};
static_assert(sizeof(Header) == kHeaderSize);

// Rounds up to a multiple: AlignUp(13, 8) is 20 / 8 * 8 = 16, and 16 stays 16.
std::size_t AlignUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// The error number is a parameter because a close before the throw may change errno.
[[noreturn]] void ThrowIo(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// A file region mapped read-only; unmapped with the last block that points into it.
struct Mapping {
  // Stays MAP_FAILED when the file is too short to map; the destructor then has just the
  // descriptor to close.
  void* base = MAP_FAILED;
  std::size_t size = 0;
  int fd = -1;  // the file mapped, kept open for reads that bypass the mapping
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, size);
    if (fd >= 0) ::close(fd);
  }
};

// Reads numbers and strings from the mapped bytes, refusing to pass the end.
class Cursor {
 public:
  Cursor(const char* data, std::size_t size, std::size_t at) : data_(data), size_(size), at_(at) {}
  template <typename T>
  bool Get(T& out) {
    // The first test must come before the subtraction, which would wrap to a huge number if the
    // cursor started past the end.
    if (at_ > size_ || size_ - at_ < sizeof(T)) return false;
    // Copied rather than dereferenced, because strings of any length precede the numbers in a
    // record and leave them unaligned.
    std::memcpy(&out, data_ + at_, sizeof(T));
    at_ += sizeof(T);
    return true;
  }
  // Reads a 32-bit length and then that many bytes. The view points into the mapping and must not
  // outlive it.
  bool GetView(std::string_view& out) {
    std::uint32_t n = 0;
    if (!Get(n) || size_ - at_ < n) return false;  // Get leaves at_ <= size_
    out = std::string_view(data_ + at_, n);
    at_ += n;
    return true;
  }
  bool Skip(std::size_t n) {
    if (at_ > size_ || size_ - at_ < n) return false;
    at_ += n;
    return true;
  }
  std::size_t At() const { return at_; }

 private:
  const char* data_;
  std::size_t size_;
  std::size_t at_;
};

// Collects small pieces into larger writes.
class Output {
 public:
  // Keeps a reference to the sink, which must outlive this object. Nothing flushes on destruction,
  // so the user has to call Flush at the end.
  explicit Output(const std::function<void(std::string_view)>& sink) : sink_(sink) {
    buf_.reserve(kPiece);
  }
  template <typename T>
  void Put(const T& v) {
    Append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void PutString(std::string_view s) {
    Put(static_cast<std::uint32_t>(s.size()));
    Append(s.data(), s.size());
  }
  void Append(const char* p, std::size_t n) {
    if (n == 0) return;  // p may be null then
    // A piece of 1 MiB or more skips the buffer; what is buffered goes out first so that the bytes
    // keep their order.
    if (n >= kPiece) {
      Flush();
      sink_(std::string_view(p, n));
      written_ += n;
      return;
    }
    // Flushing before the append keeps the buffer within the capacity reserved for it.
    if (buf_.size() + n > kPiece) Flush();
    buf_.append(p, n);
  }
  // Writes zeros up to a file offset, and nothing when already there or past it. From 300 to 832
  // it appends 256, 256 and 20 bytes.
  void PadTo(std::size_t offset) {
    while (Written() < offset) {
      const std::size_t n = std::min<std::size_t>(offset - Written(), sizeof kZeros);
      Append(kZeros, n);
    }
  }
  // Counts the buffered bytes too, so it equals the file offset of the next byte put.
  std::size_t Written() const { return written_ + buf_.size(); }
  void Flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    written_ += buf_.size();
    buf_.clear();
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr char kZeros[256] = {};
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
  std::size_t written_ = 0;
};

// One table as it is written: its live rows in order, renumbered from 0.
struct TablePlan {
  // Both pointers lead into the snapshot being written, which must stay unchanged until the write
  // is done.
  const TableKey* key;
  const Snapshot::Table* table;
  std::vector<std::uint64_t> new_row;  // by old slot; only live slots are meaningful
  std::uint64_t rows = 0;
  std::size_t floats_offset = 0, roots_offset = 0;
  // Whole blocks, the last one filled up: with 8 lanes, 10 rows of 3 floats take 2 * 3 * 8 * 4 =
  // 192 bytes.
  std::size_t FloatBytes() const {
    return static_cast<std::size_t>((rows + kLanes - 1) / kLanes) * key->dim * kLanes *
           sizeof(float);
  }
};

// Reads one byte of every page of [from, to) of the mapping.
void TouchPages(const char* data, std::size_t from, std::size_t to) {
  // The volatile read below keeps the compiler from dropping a load whose value nobody uses.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t at = from; at < to; at += page)
    (void)*reinterpret_cast<const volatile char*>(data + at);
}

// One chunk of a record as the file holds it, its strings still in the mapping.
struct RawChunk {
  bool present = false;
  bool has_id = false;
  std::string_view id;
  std::int32_t index = 0;
  std::string_view text;
  std::int32_t version = 0;
  std::uint32_t table = 0;
  std::uint64_t row = 0;
};

// Reads the next chunk; false when the bytes are not one.
bool GetChunk(Cursor& at, RawChunk& c) {
  std::uint8_t present = 0, has_id = 0;
  if (!at.Get(present) || present > 1) return false;
  c.present = present == 1;
  // An absent chunk is this single byte. The other fields of c keep what the chunk before left in
  // them, so callers must look at present first.
  if (!c.present) return true;
  if (!at.Get(has_id) || has_id > 1 || !at.GetView(c.id) || !at.Get(c.index) ||
      !at.GetView(c.text) || !at.Get(c.version) || !at.Get(c.table) || !at.Get(c.row))
    return false;
  c.has_id = has_id == 1;
  // A chunk flagged as having no id must carry an empty one.
  return c.has_id || c.id.empty();
}

// The size of a present chunk as Write puts it, field by field; a change to either needs the same
// change in the other and in GetChunk. Without an id and with a text of 5 bytes it is 1 + 1 + 4 +
// 4 + 4 + 5 + 4 + 4 + 8 = 35.
std::size_t ChunkBytes(const Snapshot::Chunk& c) {
  return 1 + 1 + 4 + (c.id ? c.id->size() : 0) + 4 + 4 + c.text.size() + 4 + 4 + 8;
}

}  // namespace

// The first match is the sole one, as CheckRows refuses two tables with equal keys. The pointer is
// good as long as these rows are.
const BlockRows::Table* BlockRows::Find(const TableKey& key) const {
  for (const auto& t : tables_)
    if (t.key == key) return &t;
  return nullptr;
}

// The offset has to come from record_at, as nothing here checks that a record starts there. The
// view points into the mapping.
std::string_view BlockRows::RecordId(std::uint64_t at) const {
  Cursor c(data_, size_, static_cast<std::size_t>(at));
  std::string_view id;
  c.GetView(id);  // checked when the rows were made
  return id;
}

bool BlockRows::ReadBlocks(const Table& table, std::size_t from, std::size_t to, float* out) const {
  // A table of dimension 0 has null floats and is answered here, as is an empty range. Otherwise
  // out must have room for (to - from) * dim * kLanes floats.
  if (fd_ < 0 || !table.floats || to <= from) return false;
  const std::size_t block_bytes = std::size_t{table.key.dim} * kLanes * sizeof(float);
  // The mapping starts at file offset 0, so a distance within it is a file offset. With floats at
  // 192, a dimension of 2 and from = 3, a block is 64 bytes and the read starts at 384.
  const std::size_t at =
      static_cast<std::size_t>(reinterpret_cast<const char*>(table.floats) - data_) +
      from * block_bytes;
  const std::size_t n = (to - from) * block_bytes;
  return ReadAt(fd_, static_cast<std::int64_t>(at), reinterpret_cast<char*>(out), n) ==
         static_cast<std::int64_t>(n);
}

// Goes to the record through record_at and walks its chunks until one names this table and row.
// Chunks vary in length, so there is no jumping straight to it.
SearchHit BlockRows::Hit(const Table& table, std::size_t row, double score) const {
  Cursor at(data_, size_, static_cast<std::size_t>(table.record_at[row]));
  std::string_view id;
  std::uint32_t n_chunks = 0;
  at.GetView(id);
  at.Get(n_chunks);
  SearchHit h;
  h.RecordId = std::string(id);
  h.Score = score;
  RawChunk c;
  for (std::uint32_t i = 0; i < n_chunks && GetChunk(at, c); ++i) {
    if (!c.present || c.table != table.index || c.row != row) continue;
    // The position i counts absent chunks as well, which makes a derived id equal to the one
    // BlockScorer derives from the snapshot's pos.
    h.ChunkId = c.has_id ? std::string(c.id) : Chunker::ChunkId(h.RecordId, i);
    h.ChunkIndex = c.index;
    h.Text = std::string(c.text);
    h.EmbeddingModel = table.key.model.value_or("");
    h.EmbeddingVersion = c.version;
    break;
  }
  return h;
}

namespace {

// The file mapped whole and populated; nothing when there is none. Throws when it cannot be
// read. A file shorter than a header is not mapped.
std::optional<std::pair<FileId, std::shared_ptr<Mapping>>> MapFile(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowIo("cannot open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    ThrowIo("cannot read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    ThrowIo("cannot read", path, EISDIR);
  }
  // Taken from the open descriptor, not the path, so it names the mapped file even if another is
  // renamed over the path meanwhile.
  const FileId id{
      st.st_dev, st.st_ino, st.st_size,
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  auto mapping = std::make_shared<Mapping>();
  mapping->fd = fd;  // closed with the mapping from here on
  mapping->size = static_cast<std::size_t>(st.st_size);
  if (mapping->size >= kHeaderSize) {
    // Populated now, on the loading thread, so that the first search does not fault the
    // pages in one by one.
    mapping->base = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // The throw releases the mapping object, which closes the descriptor.
    if (mapping->base == MAP_FAILED) ThrowIo("cannot map", path, errno);
  }
  return std::make_pair(id, std::move(mapping));
}

// The header, when the mapping holds a block file's.
std::optional<Header> GetHeader(const Mapping& m) {
  if (m.base == MAP_FAILED) return std::nullopt;
  Header h;
  std::memcpy(&h, m.base, sizeof h);
  // An exact size match turns down a file that was cut short or grew. The bound on records_offset
  // keeps the directory cursor, which ends there, inside the mapping.
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.order != kByteOrder ||
      h.version != kVersion || h.lanes != kLanes || h.file_size != m.size ||
      h.directory_offset != kHeaderSize || h.records_offset > m.size)
    return std::nullopt;
  return h;
}

}  // namespace

// Checks the directory first, because the records are then tested against each table's row count.
// On false, rows may be partly filled and must be discarded.
bool BlockFile::CheckRows(const std::shared_ptr<const void>& mapping, int fd, const char* data,
                          std::size_t size, const Layout& h, BlockRows& rows, bool& offerable) {
  rows.tables_.resize(h.tables);
  // Ends at the records, so that no directory entry can run into them.
  Cursor dir(data, h.records_offset, h.directory_offset);
  for (std::uint32_t t = 0; t < h.tables; ++t) {
    std::uint32_t has_model = 0, model_len = 0, dim = 0, reserved = 0;
    std::uint64_t n_rows = 0, floats_offset = 0, roots_offset = 0;
    if (!dir.Get(has_model) || !dir.Get(model_len) || !dir.Get(dim) || !dir.Get(reserved) ||
        !dir.Get(n_rows) || !dir.Get(floats_offset) || !dir.Get(roots_offset))
      return false;
    if (has_model > kHasModel || (has_model == kNoModel && model_len != 0)) return false;
    BlockRows::Table& table = rows.tables_[t];
    table.key.dim = dim;
    if (has_model) {
      table.key.model.emplace();
      // The name's start is noted before Skip, which proves that the padded name lies in the
      // directory before any of it is copied.
      const std::size_t at = dir.At();
      if (!dir.Skip(AlignUp(model_len, 8))) return false;
      table.key.model->assign(data + at, model_len);
    }
    // The sum may wrap for a huge n_rows, but the first test below refuses such a count before
    // n_blocks is used.
    const std::uint64_t n_blocks = (n_rows + kLanes - 1) / kLanes;
    // Sizes that fit the file, checked without overflow.
    if (n_rows > size / sizeof(double) || roots_offset % alignof(double) != 0 ||
        roots_offset > size || (size - roots_offset) / sizeof(double) < n_rows)
      return false;
    // At most 2^32 * 8, so it cannot overflow. The test below divides the space left by it instead
    // of multiplying by n_blocks, which could; dimension 0 is excluded first, as it would divide
    // by zero.
    const std::uint64_t block_floats = std::uint64_t{dim} * kLanes;
    if (dim != 0 && (floats_offset % kFloatAlign != 0 || floats_offset > size ||
                     n_blocks > (size - floats_offset) / sizeof(float) / block_floats))
      return false;
    // Equal keys would fall together into one table in Read and hide the second from Find.
    for (std::uint32_t before = 0; before < t; ++before)
      if (rows.tables_[before].key == table.key) return false;
    table.index = t;
    table.rows = static_cast<std::size_t>(n_rows);
    table.floats = dim ? reinterpret_cast<const float*>(data + floats_offset) : nullptr;
    table.roots = reinterpret_cast<const double*>(data + roots_offset);
    table.record_at.assign(table.rows, 0);  // 0: no record (the header lies there)
  }

  bool ascending = true;
  Cursor rec(data, size, h.records_offset);
  std::string_view record_id, previous;
  RawChunk c;
  for (std::uint64_t r = 0; r < h.records; ++r) {
    const std::uint64_t at = rec.At();
    std::uint32_t n_chunks = 0;
    // Each chunk takes at least one byte, so a count above the file's size is false; this also
    // bounds the resize Read does later.
    if (!rec.GetView(record_id) || !rec.Get(n_chunks) || n_chunks > size) return false;
    // A repeated id clears the flag too, as it is not strictly greater. Unordered ids do not fail
    // the file, they just keep its rows from being offered.
    if (r > 0 && !(previous < record_id)) ascending = false;
    previous = record_id;
    for (std::uint32_t i = 0; i < n_chunks; ++i) {
      if (!GetChunk(rec, c)) return false;
      if (!c.present) continue;
      // Must precede the indexing below, as both numbers come straight from the file.
      if (c.table >= h.tables || c.row >= rows.tables_[c.table].rows) return false;
      std::uint64_t& owner = rows.tables_[c.table].record_at[c.row];
      if (owner != 0) return false;  // a row claimed twice
      owner = at;
    }
  }
  // The records have to end exactly at the end of the file, with no bytes left over.
  if (rec.At() != size) return false;

  // Each row needs a record as well: one left at offset 0 would make RecordId and Hit read the
  // header as a record.
  offerable = ascending && h.records > 0;
  for (const auto& t : rows.tables_)
    offerable =
        offerable && std::find(t.record_at.begin(), t.record_at.end(), 0) == t.record_at.end();
  rows.mapping_ = mapping;
  rows.fd_ = fd;
  rows.data_ = data;
  rows.size_ = size;
  rows.records_ = h.records;
  return true;
}

// Runs the same checks as Read but builds no snapshot and logs nothing.
std::shared_ptr<const BlockRows> BlockFile::ReadRows(const std::filesystem::path& path) {
  auto mapped = MapFile(path);
  if (!mapped) return nullptr;
  const auto& mapping = mapped->second;
  const auto h = GetHeader(*mapping);
  if (!h) return nullptr;
  auto rows = std::make_shared<BlockRows>();
  bool offerable = false;
  if (!CheckRows(mapping, mapping->fd, static_cast<const char*>(mapping->base), mapping->size,
                 {h->tables, h->directory_offset, h->records_offset, h->records}, *rows,
                 offerable) ||
      !offerable)
    return nullptr;
  return rows;
}

std::optional<BlockFile::Loaded> BlockFile::Read(const std::filesystem::path& path,
                                                 const RowsReady& rows_ready) {
  auto mapped = MapFile(path);
  if (!mapped) return std::nullopt;
  Loaded out;
  out.id = mapped->first;
  out.snapshot = std::make_shared<Snapshot>();
  // The forked page reads, the rows and each block hold references of their own, so an early
  // return here does not unmap bytes still in use.
  const std::shared_ptr<Mapping> mapping = std::move(mapped->second);

  auto not_a_store = [&] {
    LogWarning("vector store: " + path.filename().string() +
               " is not a vector block file; it counts as empty");
    // Starts afresh, as the snapshot may be half built by now. The id is kept, so the caller still
    // learns which file was judged.
    out.snapshot = std::make_shared<Snapshot>();
    out.source = {};
    return out;
  };
  const auto header = GetHeader(*mapping);
  if (!header) return not_a_store();
  const Header& h = *header;
  const char* data = static_cast<const char*>(mapping->base);
  const std::size_t size = mapping->size;
  out.source = {static_cast<dev_t>(h.source_dev), static_cast<ino_t>(h.source_ino),
                static_cast<off_t>(h.source_size), h.source_mtime_ns};
  // The first read of each page of a new mapping costs more than any later one (the page-table
  // entry is marked accessed; under a hypervisor that can take microseconds a page, a third of
  // a second for 100,000 vectors of 768 floats). The floats are read once here, on the pool
  // beside the record parsing below, so that the first search scans at the speed of later ones.
  ForkedWork<void> touched =
      Executor::Shared().Fork([data, to = static_cast<std::size_t>(h.records_offset),
                               keep = mapping] { TouchPages(data, kHeaderSize, to); });

  auto rows = std::make_shared<BlockRows>();
  bool offerable = false;
  if (!CheckRows(mapping, mapping->fd, data, size,
                 {h.tables, h.directory_offset, h.records_offset, h.records}, *rows, offerable))
    return not_a_store();
  // Strictly ascending ids rule out the repeated id that is the one reason left to reject the file
  // below, so rows handed out here are not taken back.
  if (rows_ready && offerable) rows_ready(rows);

  Snapshot& s = *out.snapshot;
  // Indexed by the table's number in the file, which is how chunks name it; the snapshot finds
  // tables by key.
  std::vector<Snapshot::Table*> tables(h.tables);
  for (std::uint32_t t = 0; t < h.tables; ++t)
    tables[t] = &s.tables.try_emplace(rows->tables_[t].key).first->second;

  // The snapshot: the blocks point into the mapping, and each record is built whole.
  std::vector<std::vector<std::shared_ptr<Snapshot::Block>>> blocks(h.tables);
  for (std::uint32_t t = 0; t < h.tables; ++t) {
    const BlockRows::Table& table = rows->tables_[t];
    const std::size_t n_blocks = (table.rows + kLanes - 1) / kLanes;
    const std::size_t block_floats = std::size_t{table.key.dim} * kLanes;
    auto& list = blocks[t];
    list.reserve(n_blocks);
    for (std::size_t b = 0; b < n_blocks; ++b) {
      auto block = std::make_shared<Snapshot::Block>();
      // For 768 dimensions a block is 6144 floats, so block 2 starts at float 12288.
      if (table.floats) block->v = table.floats + b * block_floats;
      block->mapped = mapping;
      // The second bound stops at the table's last row: of 10 rows, block 1 sets lanes 0 and 1.
      for (std::size_t lane = 0; lane < kLanes && b * kLanes + lane < table.rows; ++lane)
        block->root[lane] = table.roots[b * kLanes + lane];
      block->generation = s.generation;
      list.push_back(std::move(block));
    }
    // Counts the rows laid out, while live grows below as chunks claim them; a row that no chunk
    // names stays dead.
    tables[t]->used = table.rows;
  }

  Cursor rec(data, size, h.records_offset);
  std::string_view record_id;
  RawChunk raw;
  for (std::uint64_t r = 0; r < h.records; ++r) {
    std::uint32_t n_chunks = 0;
    rec.GetView(record_id);  // all checked above
    rec.Get(n_chunks);
    auto record = std::make_shared<Snapshot::Record>();
    record->id = record_id;
    record->stamp = Snapshot::NewStamp();
    // Absent chunks remain as empty entries, since a chunk's position in the list is what pos and
    // derived ids refer to.
    record->chunks.resize(n_chunks);
    for (std::uint32_t i = 0; i < n_chunks; ++i) {
      GetChunk(rec, raw);
      if (!raw.present) continue;
      const BlockRows::Table& table = rows->tables_[raw.table];
      Snapshot::Chunk c;
      if (raw.has_id) c.id.emplace(raw.id);
      c.index = raw.index;
      c.text = raw.text;
      c.version = raw.version;
      c.model = table.key.model;
      c.dim = table.key.dim;
      c.slot = static_cast<std::size_t>(raw.row);
      // Row 21 lies in block 2, lane 5, and sets bit 1 << 5 of live.
      Snapshot::Block& b = *blocks[raw.table][raw.row / kLanes];
      const std::size_t lane = raw.row % kLanes;
      b.live |= 1u << lane;
      b.owner[lane] = record;
      b.pos[lane] = i;
      ++tables[raw.table]->live;
      record->chunks[i] = std::move(c);
    }
    const std::string& key = record->id;
    s.records.emplace_hint(s.records.end(), key, record);
    // After record r the map holds r + 1 entries unless the id was there already. CheckRows lets
    // repeats pass, so they are caught here.
    if (s.records.size() != r + 1) return not_a_store();  // a record id twice
  }
  rows.reset();
  touched.Join();
  // Handed over after the record loop, which still had to set live, owner and pos in the blocks.
  for (std::uint32_t t = 0; t < h.tables; ++t)
    tables[t]->blocks.assign(blocks[t].begin(), blocks[t].end());
  // May remove tables that the pointers in tables lead to, so those must not be used from here on.
  std::erase_if(s.tables, [](const auto& entry) { return entry.second.live == 0; });
  s.CompactIfSparse();
  return out;
}

// Works in two passes that must agree byte for byte: the header and directory come first in the
// file yet hold offsets and sizes of what follows, so all of these are computed before the first
// byte goes out.
void BlockFile::Write(const std::filesystem::path& path, const Snapshot& s, const FileId& source) {
  // Where everything goes, before anything is written.
  std::vector<TablePlan> plans;
  plans.reserve(s.tables.size());
  // Gives each key its place in plans, which is the table number stored with every present chunk.
  std::map<TableKey, std::uint32_t> table_index;
  std::size_t offset = kHeaderSize;
  for (const auto& [key, table] : s.tables) {
    TablePlan p{&key, &table, std::vector<std::uint64_t>(table.used), 0, 0, 0};
    for (std::size_t slot = 0; slot < table.used; ++slot) {
      // Live slots are numbered without gaps: if slot 1 of 0 to 3 is dead, slots 0, 2 and 3 become
      // rows 0, 1 and 2.
      if (table.blocks[slot / kLanes]->live & (1u << (slot % kLanes))) p.new_row[slot] = p.rows++;
    }
    table_index.emplace(key, static_cast<std::uint32_t>(plans.size()));
    // An entry whose model name has 13 bytes takes 40 + 16 = 56.
    offset += kTableEntrySize + (key.model ? AlignUp(key.model->size(), 8) : 0);
    plans.push_back(std::move(p));
  }
  for (auto& p : plans) {
    offset = AlignUp(offset, kFloatAlign);
    p.floats_offset = offset;
    offset += p.FloatBytes();
    // Needs no rounding: the floats start at a multiple of 64 and fill whole blocks of 32 bytes
    // per dimension, which leaves the multiple of 8 that CheckRows requires for doubles.
    p.roots_offset = offset;
    offset += static_cast<std::size_t>(p.rows) * sizeof(double);
  }
  const std::size_t records_offset = offset;
  for (const auto& [rid, rec] : s.records) {
    offset += 4 + rid.size() + 4;
    for (const auto& c : rec->chunks) offset += c ? ChunkBytes(*c) : 1;
  }

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.order = kByteOrder;
  h.version = kVersion;
  h.lanes = kLanes;
  h.tables = static_cast<std::uint32_t>(plans.size());
  h.file_size = offset;
  h.directory_offset = kHeaderSize;
  h.records_offset = records_offset;
  h.records = s.records.size();
  h.source_dev = static_cast<std::uint64_t>(source.dev);
  h.source_ino = static_cast<std::uint64_t>(source.ino);
  h.source_size = static_cast<std::int64_t>(source.size);
  h.source_mtime_ns = source.mtime_ns;

  WriteFileAtomicStreamed(path, [&](const std::function<void(std::string_view)>& sink) {
    Output out(sink);
    out.Put(h);
    for (const auto& p : plans) {
      out.Put(p.key->model ? kHasModel : kNoModel);
      out.Put(static_cast<std::uint32_t>(p.key->model ? p.key->model->size() : 0));
      out.Put(p.key->dim);
      // Fills the field CheckRows reads as reserved and keeps the 64-bit fields after it on
      // multiples of 8.
      out.Put(std::uint32_t{0});
      out.Put(p.rows);
      out.Put(static_cast<std::uint64_t>(p.floats_offset));
      out.Put(static_cast<std::uint64_t>(p.roots_offset));
      if (p.key->model) {
        out.Append(p.key->model->data(), p.key->model->size());
        // Entries start at multiples of 8, so rounding the file offset matches the planned
        // rounding of the name's length: a 13-byte name at 168 ends at 181 and is padded to 184.
        out.PadTo(AlignUp(out.Written(), 8));
      }
    }
    std::vector<float> gathered;
    for (const auto& p : plans) {
      out.PadTo(p.floats_offset);
      const std::size_t dim = p.key->dim;
      const std::size_t block_floats = dim * kLanes;
      if (p.rows == p.table->used) {
        // No dead rows: the blocks go out as they are.
        for (const auto& b : p.table->blocks)
          out.Append(reinterpret_cast<const char*>(b->v), block_floats * sizeof(float));
      } else {
        // One block in which live rows are collected side by side, so that the file has no dead
        // lanes before the last row.
        gathered.assign(block_floats, 0.0f);
        std::size_t lane = 0;
        for (std::size_t slot = 0; slot < p.table->used; ++slot) {
          const auto& b = *p.table->blocks[slot / kLanes];
          const std::size_t from = slot % kLanes;
          if (!(b.live & (1u << from))) continue;
          // A row is spread over its block, float i of lane l at i * kLanes + l: float 3 of slot
          // 10 is read from block 1 at 3 * 8 + 2 = 26.
          for (std::size_t i = 0; i < dim; ++i)
            gathered[i * kLanes + lane] = b.v[i * kLanes + from];
          if (++lane == kLanes) {
            out.Append(reinterpret_cast<const char*>(gathered.data()),
                       block_floats * sizeof(float));
            // Cleared so that unused lanes of a last, partly filled block are written as zeros,
            // not as rows of the block before.
            std::fill(gathered.begin(), gathered.end(), 0.0f);
            lane = 0;
          }
        }
        if (lane)
          out.Append(reinterpret_cast<const char*>(gathered.data()), block_floats * sizeof(float));
      }
      out.PadTo(p.roots_offset);
      // Skips dead slots in the same order as new_row was numbered, so root n belongs to row n.
      for (std::size_t slot = 0; slot < p.table->used; ++slot) {
        const auto& b = *p.table->blocks[slot / kLanes];
        if (b.live & (1u << (slot % kLanes))) out.Put(b.root[slot % kLanes]);
      }
    }
    out.PadTo(records_offset);
    for (const auto& [rid, rec] : s.records) {
      out.PutString(rid);
      out.Put(static_cast<std::uint32_t>(rec->chunks.size()));
      for (const auto& c : rec->chunks) {
        if (!c) {
          out.Put(std::uint8_t{0});
          continue;
        }
        // Throws when the chunk's key has no table in the snapshot, rather than writing a wrong
        // number.
        const std::uint32_t t = table_index.at(c->Key());
        out.Put(std::uint8_t{1});
        out.Put(static_cast<std::uint8_t>(c->id ? 1 : 0));
        out.PutString(c->id ? std::string_view(*c->id) : std::string_view());
        out.Put(c->index);
        out.PutString(c->text);
        out.Put(c->version);
        out.Put(t);
        // The slot is translated to the compacted row. This holds for live slots; a dead one has
        // no meaningful entry.
        out.Put(plans[t].new_row[c->slot]);
      }
    }
    out.Flush();
    // Catches any disagreement between the planned sizes, ChunkBytes among them, and the bytes
    // put; a file with such a mismatch would be refused by GetHeader.
    if (out.Written() != h.file_size)
      throw std::logic_error("vector block file: the written size does not match its plan");
  });
}

}  // namespace engram::vectors
