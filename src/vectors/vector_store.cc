#include "vectors/vector_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>

#include "ai/ai_service.h"
#include "util/error.h"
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

// Builds a StoreFile straight from the parser's events, so a large file never becomes a
// JSON tree. Any shape other than the format's fails the parse.
class StoreSax : public nlohmann::json_sax<Json> {
 public:
  explicit StoreSax(VectorStore::StoreFile& out) : out_(out) {}
  bool root_is_null = false;

  bool null() override {
    if (skip_) return Primitive();
    switch (state_) {
      case State::kStart:
        root_is_null = true;
        state_ = State::kDone;
        return true;
      case State::kRoot:
        return true;  // a null member of the root: ignored like any unknown value
      case State::kList:
        list_->push_back(std::nullopt);
        return true;
      case State::kChunk:
        // Null for a field means its default.
        if (field_ == Field::kVector) chunk_.Vector.clear();
        if (field_ == Field::kChunkId) chunk_.ChunkId.reset();
        if (field_ == Field::kEmbeddingModel) chunk_.EmbeddingModel.reset();
        if (field_ == Field::kText) chunk_.Text.clear();
        return true;
      default:
        return false;
    }
  }
  bool boolean(bool) override { return skip_ ? Primitive() : Unknown(); }
  bool number_integer(std::int64_t v) override { return Integer(static_cast<double>(v), v); }
  bool number_unsigned(std::uint64_t v) override {
    return Integer(static_cast<double>(v), v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                               ? std::nullopt
                                               : std::optional<std::int64_t>(static_cast<std::int64_t>(v)));
  }
  bool number_float(double v, const std::string&) override {
    if (skip_) return Primitive();
    if (state_ == State::kVector) {
      vector_.push_back(static_cast<float>(v));
      return true;
    }
    return Unknown();
  }
  bool string(std::string& s) override {
    if (skip_) return Primitive();
    if (state_ != State::kChunk) return Unknown();
    switch (field_) {
      case Field::kChunkId:
        chunk_.ChunkId = std::move(s);
        return true;
      case Field::kText:
        chunk_.Text = std::move(s);
        return true;
      case Field::kEmbeddingModel:
        chunk_.EmbeddingModel = std::move(s);
        return true;
      case Field::kOther:
        return true;
      default:
        return false;
    }
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skip_) return Enter();
    switch (state_) {
      case State::kStart:
        state_ = State::kRoot;
        return true;
      case State::kRoot:
        if (!root_key_is_items_) return Enter();
        state_ = State::kItems;
        return true;
      case State::kList:
        chunk_ = VectorStore::ChunkEntry{};
        state_ = State::kChunk;
        field_ = Field::kNone;
        return true;
      case State::kChunk:
        if (field_ == Field::kOther) return Enter();
        return false;
      default:
        return false;
    }
  }
  bool key(std::string& k) override {
    if (skip_) return true;
    switch (state_) {
      case State::kRoot:
        root_key_is_items_ = k == "Items";
        return true;
      case State::kItems:
        record_id_ = std::move(k);
        return true;
      case State::kChunk:
        if (k == "ChunkId") field_ = Field::kChunkId;
        else if (k == "ChunkIndex") field_ = Field::kChunkIndex;
        else if (k == "Text") field_ = Field::kText;
        else if (k == "Vector") field_ = Field::kVector;
        else if (k == "EmbeddingModel") field_ = Field::kEmbeddingModel;
        else if (k == "EmbeddingVersion") field_ = Field::kEmbeddingVersion;
        else field_ = Field::kOther;
        return true;
      default:
        return false;
    }
  }
  bool end_object() override {
    if (skip_) return Leave();
    switch (state_) {
      case State::kRoot:
        state_ = State::kDone;
        return true;
      case State::kItems:
        state_ = State::kRoot;
        return true;
      case State::kChunk:
        list_->push_back(std::move(chunk_));
        state_ = State::kList;
        return true;
      default:
        return false;
    }
  }
  bool start_array(std::size_t) override {
    if (skip_) return Enter();
    switch (state_) {
      case State::kRoot:
        return Enter();
      case State::kItems:
        list_ = &out_.Items[record_id_];
        list_->clear();  // of a repeated record id the last one wins
        state_ = State::kList;
        return true;
      case State::kChunk:
        if (field_ == Field::kVector) {
          vector_.clear();
          state_ = State::kVector;
          return true;
        }
        if (field_ == Field::kOther) return Enter();
        return false;
      default:
        return false;
    }
  }
  bool end_array() override {
    if (skip_) return Leave();
    switch (state_) {
      case State::kList:
        state_ = State::kItems;
        return true;
      case State::kVector:
        chunk_.Vector = std::move(vector_);
        vector_ = {};
        state_ = State::kChunk;
        return true;
      default:
        return false;
    }
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class State { kStart, kRoot, kItems, kList, kChunk, kVector, kDone };
  enum class Field { kNone, kChunkId, kChunkIndex, kText, kVector, kEmbeddingModel, kEmbeddingVersion, kOther };

  bool Integer(double as_double, std::optional<std::int64_t> v) {
    if (skip_) return Primitive();
    if (state_ == State::kVector) {
      vector_.push_back(static_cast<float>(as_double));
      return true;
    }
    if (state_ == State::kChunk && (field_ == Field::kChunkIndex || field_ == Field::kEmbeddingVersion)) {
      if (!v || *v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
        return false;
      (field_ == Field::kChunkIndex ? chunk_.ChunkIndex : chunk_.EmbeddingVersion) = static_cast<std::int32_t>(*v);
      return true;
    }
    return Unknown();
  }
  // A primitive value where only unknown members may hold one.
  bool Unknown() { return state_ == State::kRoot || (state_ == State::kChunk && field_ == Field::kOther); }
  bool Enter() {
    ++skip_;
    return true;
  }
  bool Leave() {
    --skip_;
    return true;
  }
  bool Primitive() { return true; }

  VectorStore::StoreFile& out_;
  State state_ = State::kStart;
  Field field_ = Field::kNone;
  bool root_key_is_items_ = false;
  int skip_ = 0;  // depth inside a value that is ignored
  std::string record_id_;
  VectorStore::ChunkList* list_ = nullptr;
  VectorStore::ChunkEntry chunk_;
  std::vector<float> vector_;
};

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
struct VectorStore::Cached {
  FileId id;
  std::shared_ptr<const StoreFile> store;

  struct Row {
    const std::string* record_id;
    const ChunkEntry* entry;
    std::size_t position;
    double norm;  // sum of squares of the vector, as Cosine forms it
  };
  std::once_flag rows_once;
  std::vector<Row> rows;

  const std::vector<Row>& Rows() {
    std::call_once(rows_once, [this] {
      for (const auto& [rid, list] : store->Items) {
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!list[i]) continue;
          double nb = 0;
          for (float x : list[i]->Vector) nb += static_cast<double>(x * x);
          rows.push_back({&rid, &*list[i], i, nb});
        }
      }
    });
    return rows;
  }
};

VectorStore::VectorStore(const std::string& data_dir) : dir_(DirectoryIn(data_dir)) { EnsurePrivateDirectory(dir_); }

VectorStore::~VectorStore() = default;

VectorStore::Gate& VectorStore::LockFor(const std::string& workspace) {
  std::lock_guard lock(gates_mutex_);
  auto& slot = gates_[workspace];
  if (!slot) slot = std::make_unique<Gate>();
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

void VectorStore::Normalize(StoreFile& store) {
  for (auto& [rid, list] : store.Items) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto& e = list[i];
      if (!e || (e->ChunkId && !IsBlank(*e->ChunkId))) continue;
      e->ChunkId = ChunkIdFor(rid, i);
      e->ChunkIndex = static_cast<std::int32_t>(i);
      e->EmbeddingVersion = 0;
    }
  }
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

void SerializeTo(const VectorStore::StoreFile& store, const std::function<void(std::string_view)>& sink) {
  PieceWriter out(sink);
  out.Put("{\"Items\":{");
  bool first_record = true;
  for (const auto& [rid, list] : store.Items) {
    if (!first_record) out.Put(',');
    first_record = false;
    out.PutJsonString(rid);
    out.Put(":[");
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.Put(',');
      const auto& e = list[i];
      if (!e) {
        out.Put("null");
        continue;
      }
      out.Put("{\"ChunkId\":");
      if (e->ChunkId) out.PutJsonString(*e->ChunkId);
      else out.Put("null");
      out.Put(",\"ChunkIndex\":");
      out.PutInt(e->ChunkIndex);
      out.Put(",\"Text\":");
      out.PutJsonString(e->Text);
      out.Put(",\"Vector\":[");
      for (std::size_t j = 0; j < e->Vector.size(); ++j) {
        if (j) out.Put(',');
        out.PutFloat(e->Vector[j]);
      }
      out.Put("],\"EmbeddingModel\":");
      if (e->EmbeddingModel) out.PutJsonString(*e->EmbeddingModel);
      else out.Put("null");
      out.Put(",\"EmbeddingVersion\":");
      out.PutInt(e->EmbeddingVersion);
      out.Put('}');
      out.FlushIfFull();
    }
    out.Put(']');
  }
  out.Put("}}");
  out.Flush();
}

}  // namespace

std::string VectorStore::Serialize(const StoreFile& store) {
  std::string all;
  SerializeTo(store, [&](std::string_view piece) { all.append(piece); });
  return all;
}

std::optional<VectorStore::StoreFile> VectorStore::Parse(std::string_view json) {
  StoreFile store;
  StoreSax sax(store);
  bool ok = false;
  try {
    ok = Json::sax_parse(json.begin(), json.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  if (sax.root_is_null) return StoreFile{};
  return store;
}

// ---- Files ----

std::shared_ptr<VectorStore::Cached> VectorStore::LoadCached(const std::string& workspace) {
  auto path = VectorsPath(workspace);
  auto empty = [&] {
    auto c = std::make_shared<Cached>();
    c->store = std::make_shared<const StoreFile>();
    return c;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) ThrowIo("cannot read", path, errno);
    std::lock_guard lock(cache_mutex_);
    cache_.erase(workspace);
    return empty();
  }
  {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(workspace);
    if (it != cache_.end() && it->second->id == IdOf(st)) return it->second;
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return empty();
    ThrowIo("cannot open", path, errno);
  }
  std::string data;
  int err = 0;
  // The identity of the very file read (a save may rename another one into place meanwhile).
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EISDIR;
  } else {
    // One byte more than announced, so that the end shows as a read of 0 without growing.
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
      if (got == data.size()) data.resize(data.size() * 2);
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
  }
  ::close(fd);
  if (err) ThrowIo("cannot read", path, err);

  auto parsed = Parse(data);
  if (!parsed) {
    TraceWarning("vector store: " + path.filename().string() + " is not a vector file; it counts as empty");
    parsed.emplace();
  }
  Normalize(*parsed);
  auto cached = std::make_shared<Cached>();
  cached->id = IdOf(st);
  cached->store = std::make_shared<const StoreFile>(std::move(*parsed));
  std::lock_guard lock(cache_mutex_);
  cache_[workspace] = cached;
  return cached;
}

std::shared_ptr<const VectorStore::StoreFile> VectorStore::LoadAsync(const std::string& workspace) {
  return LoadCached(workspace)->store;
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

void VectorStore::SaveAsync(const std::string& workspace, const StoreFile& store,
                            const std::optional<std::string>& active_source) {
  auto path = VectorsPath(workspace);
  {
    // Whatever happens below, the cached version no longer speaks for the file.
    std::lock_guard lock(cache_mutex_);
    cache_.erase(workspace);
  }
  WriteFileAtomicStreamed(path, [&](const std::function<void(std::string_view)>& write) { SerializeTo(store, write); });
  Json meta = Json::object();
  meta["active_source"] = active_source ? *active_source : std::string(kDefaultActiveSource);
  WriteFileAtomic(MetaPath(workspace), DumpJson(meta));
}

void VectorStore::SaveLocked(const std::string& workspace, std::shared_ptr<const StoreFile> store) {
  auto active = ActiveSource(workspace);  // a malformed meta file fails the write here
  SaveAsync(workspace, *store, active);
  struct stat st {};
  if (::stat(VectorsPath(workspace).c_str(), &st) != 0) return;
  auto cached = std::make_shared<Cached>();
  cached->id = IdOf(st);
  cached->store = std::move(store);
  std::lock_guard lock(cache_mutex_);
  cache_[workspace] = std::move(cached);
}

// ---- Operations ----

void VectorStore::UpsertAsync(const AiService& ai, const std::string& workspace, const std::string& record_id,
                              std::string_view text, const CancellationToken& token,
                              const std::optional<std::string>& embedding_model, std::int32_t embedding_version) {
  std::string trimmed = Trim(text);
  if (trimmed.empty()) {
    DeleteAsync(workspace, record_id, token);
    return;
  }
  auto chunks = SplitIntoChunks(trimmed);

  {
    GateLock gate(LockFor(workspace), token);
    auto store = LoadAsync(workspace);
    auto it = store->Items.find(record_id);
    if (it != store->Items.end() && it->second.size() == chunks.size()) {
      bool same = true;
      for (std::size_t i = 0; same && i < chunks.size(); ++i) {
        const auto& e = it->second[i];
        same = e && e->Text == chunks[i] && e->EmbeddingModel == embedding_model &&
               e->EmbeddingVersion == embedding_version;
      }
      if (same) return;
    }
  }

  auto vectors = ai.EmbedAsync(chunks, token);
  if (vectors.empty()) throw InvalidOperation("The embedding service returned no vectors");
  if (vectors.size() < chunks.size())
    throw InvalidOperation("The embedding service returned fewer vectors than chunks");

  ChunkList list;
  list.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ChunkEntry e;
    e.ChunkId = ChunkIdFor(record_id, i);
    e.ChunkIndex = static_cast<std::int32_t>(i);
    e.Text = std::move(chunks[i]);
    e.Vector = std::move(vectors[i]);
    e.EmbeddingModel = embedding_model;
    e.EmbeddingVersion = embedding_version;
    list.push_back(std::move(e));
  }

  GateLock gate(LockFor(workspace), token);
  // Reloaded: other writers may have changed other records while the embedding ran.
  auto next = std::make_shared<StoreFile>(*LoadAsync(workspace));
  next->Items[record_id] = std::move(list);
  SaveLocked(workspace, std::move(next));
}

void VectorStore::DeleteAsync(const std::string& workspace, const std::string& record_id,
                              const CancellationToken& token) {
  GateLock gate(LockFor(workspace), token);
  auto store = LoadAsync(workspace);
  if (!store->Items.contains(record_id)) return;
  auto next = std::make_shared<StoreFile>(*store);
  next->Items.erase(record_id);
  SaveLocked(workspace, std::move(next));
}

int VectorStore::PruneOrphansAsync(const std::string& workspace, const std::function<bool(const std::string&)>& exists,
                                   const CancellationToken& token) {
  GateLock gate(LockFor(workspace), token);
  auto store = LoadAsync(workspace);
  std::vector<std::string> orphans;
  for (const auto& [rid, list] : store->Items)
    if (!exists(rid)) orphans.push_back(rid);
  if (orphans.empty()) return 0;
  auto next = std::make_shared<StoreFile>(*store);
  for (const auto& rid : orphans) next->Items.erase(rid);
  SaveLocked(workspace, std::move(next));
  return static_cast<int>(orphans.size());
}

namespace {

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

}  // namespace

void VectorStore::UpsertManyAsync(const AiService& ai, const std::string& workspace,
                                  const std::vector<UpsertRequest>& records, const CancellationToken& token,
                                  const std::optional<std::string>& embedding_model, std::int32_t embedding_version,
                                  const UpsertOutcome& on_outcome, BatchLimits limits) {
  CheckedWorkspace(workspace);
  const std::size_t max_records = std::max<std::size_t>(1, limits.MaxRecords);

  struct Pending {
    std::string record_id;
    std::optional<ChunkList> seen;  // the record's chunks when it was read; nothing when absent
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
      GateLock gate(LockFor(workspace), CancellationToken::None());
      auto current = LoadAsync(workspace);
      std::shared_ptr<StoreFile> next;
      for (auto& p : batch) {
        auto it = current->Items.find(p.record_id);
        bool untouched = it == current->Items.end() ? !p.seen : (p.seen && *p.seen == it->second);
        if (!untouched) continue;  // another writer was here after us; its version stays
        if (!next) next = std::make_shared<StoreFile>(*current);
        if (p.next) next->Items[p.record_id] = std::move(*p.next);
        else next->Items.erase(p.record_id);
      }
      if (next) SaveLocked(workspace, std::move(next));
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
      auto store = LoadAsync(workspace);
      auto it = store->Items.find(record.RecordId);
      std::optional<ChunkList> seen;
      if (it != store->Items.end()) seen = it->second;
      store.reset();

      std::string trimmed = Trim(record.Text);
      if (trimmed.empty()) {
        if (!seen) {
          on_outcome(record.RecordId, nullptr);
        } else {
          add({record.RecordId, std::move(seen), std::nullopt});
        }
        continue;
      }
      auto chunks = SplitIntoChunks(trimmed);
      if (seen && seen->size() == chunks.size()) {
        bool same = true;
        for (std::size_t i = 0; same && i < chunks.size(); ++i) {
          const auto& e = (*seen)[i];
          same = e && e->Text == chunks[i] && e->EmbeddingModel == embedding_model &&
                 e->EmbeddingVersion == embedding_version;
        }
        if (same) {
          on_outcome(record.RecordId, nullptr);
          continue;
        }
      }
      auto vectors = ai.EmbedAsync(chunks, token);
      if (vectors.empty()) throw InvalidOperation("The embedding service returned no vectors");
      if (vectors.size() < chunks.size())
        throw InvalidOperation("The embedding service returned fewer vectors than chunks");
      add({record.RecordId, std::move(seen),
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
  GateLock gate(LockFor(workspace), token);
  {
    std::lock_guard lock(cache_mutex_);
    cache_.erase(workspace);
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
                                                             const CancellationToken& token) {
  std::string trimmed = Trim(query);
  if (trimmed.empty() || k <= 0) return {};
  std::shared_ptr<Cached> cached;
  try {
    cached = LoadCached(workspace);
  } catch (const std::runtime_error& e) {
    TraceWarning(std::string("vector search: ") + e.what());
    return {};
  }
  if (cached->store->Items.empty()) return {};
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
  return Score(*cached, vectors[0], k);
}

std::vector<VectorStore::SearchHit> VectorStore::SearchVector(const std::string& workspace,
                                                              const std::vector<float>& query, int k) {
  return Score(*LoadCached(workspace), query, k);
}

std::vector<VectorStore::SearchHit> VectorStore::Score(Cached& cached, const std::vector<float>& q, int k) {
  std::vector<SearchHit> hits;
  if (k <= 0) return hits;
  // Cosine as the static function forms it, with the query's and each entry's sums of
  // squares computed once.
  double na = 0;
  for (float x : q) na += static_cast<double>(x * x);
  const double sqrt_na = std::sqrt(na);
  const auto& rows = cached.Rows();
  std::vector<std::pair<double, const Cached::Row*>> scored;
  scored.reserve(rows.size());
  for (const auto& row : rows) {
    const auto& v = row.entry->Vector;
    if (v.size() != q.size()) continue;
    double score = 0;
    if (!q.empty()) {
      double dot = 0;
      const float* a = q.data();
      const float* b = v.data();
      for (std::size_t i = 0; i < q.size(); ++i) dot += static_cast<double>(a[i] * b[i]);
      score = dot / (sqrt_na * std::sqrt(row.norm) + 1e-9);
    }
    scored.emplace_back(score, &row);
  }
  std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(k), scored.size());
  auto by_score = [](const auto& x, const auto& y) { return x.first > y.first; };
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take), scored.end(), by_score);
  hits.reserve(take);
  for (std::size_t i = 0; i < take; ++i) {
    const auto& row = *scored[i].second;
    const auto& e = *row.entry;
    SearchHit h;
    h.RecordId = *row.record_id;
    h.ChunkId = e.ChunkId ? *e.ChunkId : ChunkIdFor(*row.record_id, row.position);
    h.ChunkIndex = e.ChunkIndex;
    h.Text = e.Text;
    h.Score = scored[i].first;
    h.EmbeddingModel = e.EmbeddingModel.value_or("");
    h.EmbeddingVersion = e.EmbeddingVersion;
    hits.push_back(std::move(h));
  }
  return hits;
}

bool VectorStore::IsEmptyAsync(const std::string& workspace) { return LoadAsync(workspace)->Items.empty(); }

}  // namespace engram
