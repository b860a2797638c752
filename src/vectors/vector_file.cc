/*
 * Turns a workspace's vectors into JSON and back, and handles the files around them: their names,
 * identities, the meta file and removal. Writing sends records through PieceWriter to a sink.
 * Reading makes one forward pass with simdjson's on-demand parser, ParseStore calling ReadItems
 * and that ReadChunk, and hands over each record before the rest of the text has been checked. A
 * caller must therefore throw away what it collected unless the result is kStore. Parse collects
 * into a StoreFile; ReadLegacy fills a Snapshot directly, giving ids to chunks that have none.
 */
#include "vectors/vector_file.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "vectors/chunker.h"

namespace engram::vectors {

namespace {

// The error number is a parameter because calls made between the failure and the throw, such as
// close, may change errno.
[[noreturn]] void ThrowIo(const std::string& what, const std::filesystem::path& path, int err) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(err));
}

// Device, inode, size and modification time in nanoseconds: 2 s and 5 ns become 2000000005.
FileId IdOfStat(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string CheckedWorkspace(std::string_view workspace) {
  auto safe = SafePathComponent(workspace);
  // An id that SafePathComponent would alter is refused instead of altered, so two different ids
  // cannot end up sharing one file.
  if (!safe || *safe != workspace)
    throw std::invalid_argument("The workspace id is not a valid file name");
  return *safe;
}

// Collects output in a fixed buffer and hands it to the sink in pieces of about kPiece
// bytes, so that saving a large workspace needs no buffer of the whole file.
class PieceWriter {
 public:
  // Keeps a reference to the sink, which must outlive the writer.
  explicit PieceWriter(const std::function<void(std::string_view)>& sink)
      : sink_(sink), buf_(kPiece + kSlack) {}
  void Put(std::string_view s) {
    // What is buffered goes out first, so the order of the output holds. A string larger than the
    // whole buffer then goes straight to the sink, and a smaller one is copied into the emptied
    // buffer.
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
    // 32 bytes hold the longest text of a float or an int64 (20 characters), so the result of
    // to_chars needs no error check here or in PutInt.
    if (buf_.size() - pos_ < 32) Flush();
    auto res = std::to_chars(buf_.data() + pos_, buf_.data() + buf_.size(), f);
    pos_ = static_cast<std::size_t>(res.ptr - buf_.data());
  }
  void PutInt(std::int64_t v) {
    if (buf_.size() - pos_ < 32) Flush();
    auto res = std::to_chars(buf_.data() + pos_, buf_.data() + buf_.size(), v);
    pos_ = static_cast<std::size_t>(res.ptr - buf_.data());
  }
  // DumpJson supplies the quotes and the escapes.
  void PutJsonString(std::string_view s) { Put(DumpJson(Json(std::string(s)))); }
  // Called after each chunk, so a piece usually ends between two chunks; a chunk that overruns the
  // slack is cut wherever the buffer fills up.
  void FlushIfFull() {
    if (pos_ >= kPiece) Flush();
  }
  // The view points into the buffer, which is reused at once, so the sink must take what it needs
  // before it returns.
  void Flush() {
    if (pos_ > 0) sink_(std::string_view(buf_.data(), pos_));
    pos_ = 0;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 20;
  // Room beyond kPiece for the chunk that crosses the mark: the buffer has 1048576 + 65536 =
  // 1114112 bytes.
  static constexpr std::size_t kSlack = 1 << 16;
  const std::function<void(std::string_view)>& sink_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
};

// One chunk object of the file format; vector(i) gives float i of `dim`.
template <typename VectorAt>
void PutChunk(PieceWriter& out, const std::optional<std::string>& id, std::int32_t index,
              const std::string& text, std::size_t dim, VectorAt vector,
              const std::optional<std::string>& model, std::int32_t version) {
  out.Put("{\"ChunkId\":");
  // A missing id or model is written as null, not as an empty string, so that reading gives back
  // the same difference.
  if (id)
    out.PutJsonString(*id);
  else
    out.Put("null");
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
  if (model)
    out.PutJsonString(*model);
  else
    out.Put("null");
  out.Put(",\"EmbeddingVersion\":");
  out.PutInt(version);
  out.Put('}');
  out.FlushIfFull();
}

// The file format over records in id order; put_list writes one record's chunks.
template <typename Records, typename PutList>
void SerializeRecords(const Records& records, PutList put_list,
                      const std::function<void(std::string_view)>& sink) {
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
  // Sends the tail: what was put since the last full piece has not reached the sink yet.
  out.Flush();
}

void SerializeTo(const StoreFile& store, const std::function<void(std::string_view)>& sink) {
  SerializeRecords(
      store.Items,
      [](PieceWriter& out, const ChunkList& list) {
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (i) out.Put(',');
          const auto& e = list[i];
          // A null element is written out, since dropping it would shift the positions of the
          // chunks after it.
          if (!e) {
            out.Put("null");
            continue;
          }
          PutChunk(
              out, e->ChunkId, e->ChunkIndex, e->Text, e->Vector.size(),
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
    // type() goes by the first character, so a malformed word such as nope still counts as null
    // there; is_null() looks at the whole word.
    if (v.is_null().get(is_null) || !is_null) return false;
    out.reset();
    return true;
  }
  if (type != od::json_type::string) return false;
  std::string_view s;
  if (v.get_string().get(s)) return false;
  // The view points into the parser's string buffer, which is gone once ParseStore returns, so the
  // text is copied.
  out.emplace(s);
  return true;
}

// An int32 member from an integer number; null keeps the default.
bool ReadInt32(od::value& v, od::json_type type, std::int32_t& out) {
  if (type == od::json_type::null) {
    bool is_null = false;
    // On null the output is left alone, which in a new ChunkEntry means 0.
    return !v.is_null().get(is_null) && is_null;
  }
  if (type != od::json_type::number) return false;
  std::int64_t n = 0;
  // Accepts whole numbers without a fraction or exponent: 3 passes, 3.0 does not. The range test
  // after it turns away 2147483648, which fits an int64 but not an int32.
  if (v.get_int64().get(n)) return false;
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

// dim_hint: the length of the vector read last, which the next one most likely has too.
bool ReadChunk(od::object object, ChunkEntry& e, std::size_t& dim_hint) {
  // The on-demand parser moves forward through the text, so members are taken in the order they
  // stand in and may come in any order. A false return from here makes the whole file not a store.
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
      // Cleared first, so a repeated Vector member replaces the earlier one instead of extending
      // it. Null leaves the vector empty.
      e.Vector.clear();
      if (type == od::json_type::null) {
        bool is_null = false;
        if (v.is_null().get(is_null) || !is_null) return false;
        continue;
      }
      if (type != od::json_type::array) return false;
      od::array array;
      if (v.get_array().get(array)) return false;
      // Reserving the length of the previous vector avoids regrowth while reading; a wrong guess
      // costs time or memory but does not change the result.
      e.Vector.reserve(dim_hint);
      for (auto element : array) {
        double d = 0;
        // Integers are accepted as well, while a null or a string among the numbers fails the
        // chunk.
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

bool ReadItems(od::object items, const std::function<void(std::string, ChunkList)>& on_record) {
  // Lives across records, so the first vector of a record also profits from the last one of the
  // record before.
  std::size_t dim_hint = 0;
  for (auto field_result : items) {
    od::field field;
    if (std::move(field_result).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    std::string record_id(key);
    od::array array;
    if (field.value().get_array().get(array)) return false;
    ChunkList list;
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
      ChunkEntry e;
      if (!ReadChunk(object, e, dim_hint)) return false;
      list.emplace_back(std::move(e));
    }
    // The record leaves here although a later one may still fail; the caller has to undo it in
    // that case.
    on_record(std::move(record_id), std::move(list));
  }
  return true;
}

// Reads a vectors file, handing over each record as it is read (of a repeated record id the
// later one comes later). Only the members of the format are looked at; any other shape
// where they stand makes it not a store.
ParseResult ParseStore(simdjson::padded_string_view json,
                       const std::function<void(std::string, ChunkList)>& on_record) {
  if (json.length() > simdjson::SIMDJSON_MAXSIZE_BYTES) return ParseResult::kTooLarge;
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(json).get(doc)) {
    // Running out of memory or capacity says nothing about the content. It is kept apart from
    // kNotAStore so that ReadLegacy throws instead of taking a good file for an empty one.
    return err == simdjson::MEMALLOC || err == simdjson::CAPACITY ? ParseResult::kTooLarge
                                                                  : ParseResult::kNotAStore;
  }
  od::json_type type;
  if (doc.type().get(type)) return ParseResult::kNotAStore;
  if (type == od::json_type::null) {
    bool is_null = false;
    if (doc.is_null().get(is_null) || !is_null)
      return ParseResult::kNotAStore;  // trailing content included
    return ParseResult::kNullRoot;
  }
  od::object root;
  if (doc.get_object().get(root)) return ParseResult::kNotAStore;
  for (auto field_result : root) {
    od::field field;
    if (std::move(field_result).get(field)) return ParseResult::kNotAStore;
    std::string_view key;
    if (field.unescaped_key().get(key)) return ParseResult::kNotAStore;
    // If Items itself is repeated, each occurrence is read and their records add up.
    if (key != "Items") continue;
    od::value v = field.value();
    od::json_type items_type;
    if (v.type().get(items_type)) return ParseResult::kNotAStore;
    if (items_type != od::json_type::object)
      continue;  // not a record map: ignored like an unknown member
    od::object items;
    if (v.get_object().get(items) || !ReadItems(items, on_record)) return ParseResult::kNotAStore;
  }
  // Past the root object the reader is out of bounds, unless something follows it.
  const char* trailing = nullptr;
  // get() returns an error code, so success here means that text is left: {"Items":{}} x is
  // refused, while {"Items":{}} passes.
  if (!doc.current_location().get(trailing)) return ParseResult::kNotAStore;
  return ParseResult::kStore;
}

// Gives the chunks without an id the id, index and version 0 that Normalize gives them.
void NormalizeList(const std::string& record_id, ChunkList& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& e = list[i];
    // In a record "a", a chunk at position 2 with a blank id becomes "a:2" with index 2. Null
    // elements are left alone but still count towards the position.
    if (!e || (e->ChunkId && !IsBlank(*e->ChunkId))) continue;
    e->ChunkId = Chunker::ChunkId(record_id, i);
    e->ChunkIndex = static_cast<std::int32_t>(i);
    e->EmbeddingVersion = 0;
  }
}

}  // namespace

void VectorFile::WriteMeta(const std::filesystem::path& meta,
                           const std::optional<std::string>& active_source) {
  Json doc = Json::object();
  // Without a source the default name is written, so reading the file back gives that name and not
  // an empty optional.
  doc["active_source"] =
      active_source ? *active_source : std::string(VectorFile::kDefaultActiveSource);
  WriteFileAtomic(meta, DumpJson(doc));
}

std::string VectorFile::VectorsFileName(std::string_view workspace) {
  return CheckedWorkspace(workspace) + kVectorsSuffix;
}
std::string VectorFile::LegacyVectorsFileName(std::string_view workspace) {
  return CheckedWorkspace(workspace) + kLegacyVectorsSuffix;
}
std::string VectorFile::MetaFileName(std::string_view workspace) {
  return CheckedWorkspace(workspace) + kMetaSuffix;
}

std::string VectorFile::Serialize(const StoreFile& store) {
  std::string all;
  // Gathers the pieces in one string, so the whole text is in memory here, unlike when a sink
  // passes them on.
  SerializeTo(store, [&](std::string_view piece) { all.append(piece); });
  return all;
}

std::optional<StoreFile> VectorFile::Parse(std::string_view json) {
  // The parser may read some bytes past the end of its input, so it gets a copy with padding.
  simdjson::padded_string padded(json);
  StoreFile store;
  auto result = ParseStore(padded, [&](std::string rid, ChunkList list) {
    // Assignment lets the later of two records with the same id win. Chunks stay as they were
    // read; filling in ids is left to Normalize.
    store.Items[std::move(rid)] = std::move(list);
  });
  // A text of just null counts as an empty store. Anything else that is not a store, one too large
  // included, gives nothing.
  if (result == ParseResult::kNullRoot) return StoreFile{};
  if (result != ParseResult::kStore) return std::nullopt;
  return store;
}

void VectorFile::Normalize(StoreFile& store) {
  for (auto& [rid, list] : store.Items) NormalizeList(rid, list);
}

std::optional<FileId> VectorFile::IdIfPresent(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return IdOfStat(st);
  // A missing file is the one failure that counts as absence; others, such as a denied permission,
  // are thrown.
  if (errno != ENOENT) ThrowIo("cannot read", path, errno);
  return std::nullopt;
}

FileId VectorFile::IdOf(const std::filesystem::path& path) {
  struct stat st {};
  // Here a missing file is an error too, unlike in IdIfPresent.
  if (::stat(path.c_str(), &st) != 0) ThrowIo("cannot read", path, errno);
  return IdOfStat(st);
}

// Returns null when the file does not exist and an empty snapshot when it holds no store; other
// failures throw. The id is set once the bytes have been read without error.
std::shared_ptr<Snapshot> VectorFile::ReadLegacy(const std::filesystem::path& path, FileId& id) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) ThrowIo("cannot open", path, errno);
    return nullptr;
  }
  // Not zero-filled: read() fills what is used, and the reader's look past the end finds the
  // zeros put there below.
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0, got = 0;
  // Stat and read errors are kept here and thrown after the close, so the descriptor is released
  // first and close cannot overwrite the error.
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EISDIR;
  } else {
    // One byte more than announced, so that the end shows as a read of 0 without growing.
    capacity = static_cast<std::size_t>(st.st_size) + 1;
    data.reset(new char[capacity + simdjson::SIMDJSON_PADDING]);
    for (;;) {
      // Reached when the file grew after fstat. With 100 bytes announced the capacity is 101; if
      // 101 bytes arrive, it doubles to 202 and reading goes on.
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
    // The zeros start at the end of the data, not at the end of the capacity; the padding
    // allocated beyond the capacity makes room for them even when the buffer is full.
    if (!err) std::memset(data.get() + got, 0, simdjson::SIMDJSON_PADDING);
  }
  ::close(fd);
  if (err) ThrowIo("cannot read", path, err);
  // Taken from the open descriptor, so the id belongs to the file that was read even if another
  // one has been moved to the path meanwhile.
  id = IdOfStat(st);

  auto snapshot = std::make_shared<Snapshot>();
  auto result =
      ParseStore(simdjson::padded_string_view(data.get(), got, got + simdjson::SIMDJSON_PADDING),
                 [&](std::string rid, ChunkList list) {
                   // Ids are filled in before Put, which copies them into the record. Put also
                   // replaces an earlier record of the same id.
                   NormalizeList(rid, list);
                   snapshot->Put(rid, list);
                 });
  // The records hold copies, so the text can go before compaction, which may need memory for a
  // second set of tables.
  data.reset();
  if (result == ParseResult::kTooLarge)
    throw std::runtime_error("cannot read " + path.string() + ": too large");
  if (result == ParseResult::kNotAStore) {
    LogWarning("vector store: " + path.filename().string() +
               " is not a vector file; it counts as empty");
    // Drops the records that were handed over before the parser met the fault, so a half-read file
    // does not show as a smaller store.
    snapshot = std::make_shared<Snapshot>();
  } else if (result == ParseResult::kNullRoot) {
    snapshot = std::make_shared<Snapshot>();
  }
  snapshot->CompactIfSparse();  // repeated record ids leave dead rows
  return snapshot;
}

std::optional<std::string> VectorFile::ReadActiveSource(const std::filesystem::path& path) {
  struct stat st {};
  // The stat tells a missing file, which gives no source, from one that cannot be read, which
  // throws.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowIo("cannot read", path, errno);
  }
  auto data = ReadFileBytes(path);
  if (!data) throw std::runtime_error("cannot read " + path.string());
  auto doc = TryParseJson(*data);
  if (!doc || !doc->is_object())
    throw std::runtime_error("The vector meta file " + path.filename().string() +
                             " is not a JSON object");
  const Json* v = Member(*doc, "active_source");
  // An absent member and a null one both mean that no source is set; a value of another type
  // throws instead of being passed over.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw std::runtime_error("The vector meta file " + path.filename().string() +
                             " has a malformed active_source");
  return v->get<std::string>();
}

bool VectorFile::Remove(const std::filesystem::path& dir, std::string_view workspace) {
  // Building the names checks the workspace id, so a bad id throws before anything is removed.
  const std::string names[] = {VectorsFileName(workspace), LegacyVectorsFileName(workspace),
                               MetaFileName(workspace)};
  // Besides the files, the temporary copies that an interrupted save may have left
  // (".<name>.tmp-..."): they hold the same content.
  std::vector<std::filesystem::path> doomed;
  for (const auto& name : names) doomed.push_back(dir / name);
  std::error_code ec;
  // The folder is only listed here and the removal comes afterwards, so it does not change under
  // the iterator. If it cannot be listed, the loop ends and the three named files are still tried.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    for (const auto& base : names) {
      std::string prefix = "." + base + ".tmp-";
      if (name.compare(0, prefix.size(), prefix) == 0) doomed.push_back(it->path());
    }
  }
  bool removed = false;
  for (const auto& path : doomed) {
    std::error_code rm;
    // Looks at a link itself, not at its target, so a link to a folder is removed as a link.
    auto status = std::filesystem::symlink_status(path, rm);
    if (rm || std::filesystem::is_directory(status))
      continue;  // missing; a folder is never removed
    // Gives false without an error when the file has vanished since the check, which is not
    // counted as a removal.
    if (std::filesystem::remove(path, rm)) removed = true;
    // The first failure ends the work; files removed before it stay removed, and a further call
    // takes up the rest.
    if (rm) throw std::runtime_error("cannot remove " + path.string() + ": " + rm.message());
  }
  return removed;
}

}  // namespace engram::vectors
