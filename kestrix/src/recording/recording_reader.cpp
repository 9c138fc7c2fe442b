#include "recording_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestrix::recording {

RecordingError::RecordingError(std::string file, uint64_t offset, const std::string& problem)
    : std::runtime_error(fmt::format("{}: {} at byte {}", file, problem, offset)),
      file_(std::move(file)),
      offset_(offset) {}

// Bytes of the file: read at an offset, from a descriptor or memory.
struct RecordingReader::Source {
  int fd = -1;
  std::vector<uint8_t> memory;
  ~Source() {
    if (fd >= 0) ::close(fd);
  }
  // Reads up to n bytes at `offset`; how many were read.
  std::size_t read(uint64_t offset, uint8_t* dst, std::size_t n) {
    if (fd < 0) {
      if (offset >= memory.size() || n == 0) return 0;
      n = std::min<std::size_t>(n, memory.size() - offset);
      std::memcpy(dst, memory.data() + offset, n);
      return n;
    }
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<std::size_t>(r);
    }
    return done;
  }
};

RecordingReader RecordingReader::open(const std::filesystem::path& path) {
  auto source = std::make_unique<Source>();
  // Non-blocking so that a FIFO given as the file cannot hang the open; it is
  // then refused as not a regular file (pread ignores the flag on files).
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source->fd < 0) throw RecordingError(path.string(), 0, std::string("cannot open: ") + std::strerror(errno));
  return RecordingReader(std::move(source), path.string());
}

RecordingReader RecordingReader::from_bytes(std::vector<uint8_t> bytes, std::string name) {
  auto source = std::make_unique<Source>();
  source->memory = std::move(bytes);
  return RecordingReader(std::move(source), std::move(name));
}

RecordingReader::RecordingReader(std::unique_ptr<Source> source, std::string name)
    : source_(std::move(source)), name_(std::move(name)) {
  if (source_->fd >= 0) {
    struct stat st {};
    if (::fstat(source_->fd, &st) != 0) throw RecordingError(name_, 0, "cannot read its size");
    if (!S_ISREG(st.st_mode)) throw RecordingError(name_, 0, "not a regular file");
    size_ = static_cast<uint64_t>(st.st_size);
  } else {
    size_ = source_->memory.size();
  }
  read_header();
  if (!read_index()) scan();
  dctx_ = ZSTD_createDCtx();
  if (!dctx_) throw RecordingError(name_, 0, "out of memory");
}

RecordingReader::RecordingReader(RecordingReader&& o) noexcept { *this = std::move(o); }

RecordingReader& RecordingReader::operator=(RecordingReader&& o) noexcept {
  if (this == &o) return *this;
  if (dctx_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
  source_ = std::move(o.source_);
  name_ = std::move(o.name_);
  size_ = o.size_;
  data_start_ = o.data_start_;
  header_ = std::move(o.header_);
  chunks_ = std::move(o.chunks_);
  indexed_ = o.indexed_;
  max_event_ = o.max_event_;
  tail_error_ = std::move(o.tail_error_);
  dctx_ = std::exchange(o.dctx_, nullptr);
  compressed_ = std::move(o.compressed_);
  // The record cursor points into raw_; a moved reader starts over.
  raw_.clear();
  next_chunk_ = 0;
  pos_ = end_ = body_ = body_end_ = nullptr;
  records_left_ = 0;
  error_.reset();
  o.pos_ = o.end_ = nullptr;
  return *this;
}

RecordingReader::~RecordingReader() {
  if (dctx_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

void RecordingReader::read_header() {
  uint8_t fixed[kFileHeaderFixed];
  const std::size_t got = source_->read(0, fixed, sizeof fixed);
  if (got < sizeof kFileMagic || std::memcmp(fixed, kFileMagic, sizeof kFileMagic) != 0) {
    throw RecordingError(name_, 0, "not a Kestrix recording (no recording header)");
  }
  if (got < kFileHeaderFixed) throw RecordingError(name_, got, "truncated header");
  header_.version = get_u16(fixed + 8);
  if (header_.version < kOldestFormatVersion || header_.version > kFormatVersion) {
    throw RecordingError(name_, 8,
                         fmt::format("unknown format version {} (this program reads versions {} to {})",
                                     header_.version, kOldestFormatVersion, kFormatVersion));
  }
  const uint32_t body_len = get_u32(fixed + 12);
  if (body_len > kMaxHeaderBody) throw RecordingError(name_, 12, "corrupt header (length)");
  std::vector<uint8_t> all(kFileHeaderFixed + body_len + 4);
  std::memcpy(all.data(), fixed, kFileHeaderFixed);
  const std::size_t rest = source_->read(kFileHeaderFixed, all.data() + kFileHeaderFixed, body_len + 4);
  if (rest < body_len + 4) throw RecordingError(name_, kFileHeaderFixed + rest, "truncated header");
  const std::size_t crc_at = kFileHeaderFixed + body_len;
  if (crc32({all.data(), crc_at}) != get_u32(all.data() + crc_at)) {
    throw RecordingError(name_, crc_at, "corrupt header (checksum mismatch)");
  }
  ByteCursor in({all.data() + kFileHeaderFixed, body_len});
  uint64_t start = 0;
  if (!in.u64(start) || !in.string(header_.symbol, kMaxHeaderBody) ||
      !in.string(header_.program_version, kMaxHeaderBody)) {
    throw RecordingError(name_, kFileHeaderFixed, "corrupt header (fields)");
  }
  header_.start_time_ns = static_cast<int64_t>(start);
  header_.transport = Transport::WebSocket;
  max_event_ = header_.version >= 2 ? 4 : 3;
  if (header_.version >= 2) {
    uint8_t transport = 0;
    if (!in.u8(transport) || transport > 1) throw RecordingError(name_, kFileHeaderFixed, "corrupt header (fields)");
    header_.transport = static_cast<Transport>(transport);
    if (in.left() != 0) throw RecordingError(name_, kFileHeaderFixed, "corrupt header (fields)");
  }
  data_start_ = all.size();
}

bool RecordingReader::read_index() {
  if (size_ < data_start_ + kFooterSize + 12) return false;
  uint8_t footer[kFooterSize];
  if (source_->read(size_ - kFooterSize, footer, kFooterSize) != kFooterSize) return false;
  if (std::memcmp(footer + 12, kFooterMagic, 4) != 0 || crc32({footer, 8}) != get_u32(footer + 8)) return false;
  const uint64_t index_at = get_u64(footer);
  if (index_at < data_start_ || index_at > size_ - kFooterSize - 12) return false;
  // The index's head first: its length follows from its count, and the count
  // is bounded by the chunks the bytes before the index can hold (each takes
  // at least a header and one byte). Nothing is allocated on the footer's
  // word alone: a sparse file whose footer points into a hole would
  // otherwise ask for its whole apparent size (4 GiB for a 200 KB file).
  uint8_t head[8];
  if (source_->read(index_at, head, sizeof head) != sizeof head || std::memcmp(head, kIndexMagic, 4) != 0) {
    return false;
  }
  const uint64_t count = get_u32(head + 4);
  // An empty index says nothing about the chunks: the scan finds them.
  if (count == 0 || count > (index_at - data_start_) / (kChunkHeaderSize + 1)) return false;
  const uint64_t len = 12 + count * kIndexEntrySize;
  if (len != size_ - kFooterSize - index_at) return false;
  std::vector<uint8_t> index(len);
  if (source_->read(index_at, index.data(), len) != len) return false;
  if (crc32({index.data(), len - 4}) != get_u32(index.data() + len - 4)) return false;
  std::vector<ChunkInfo> chunks(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = index.data() + 8 + i * kIndexEntrySize;
    ChunkInfo& c = chunks[i];
    c.offset = get_u64(e);
    c.first_time_ns = static_cast<int64_t>(get_u64(e + 8));
    c.last_time_ns = static_cast<int64_t>(get_u64(e + 16));
    c.checkpoint_time_ns = static_cast<int64_t>(get_u64(e + 24));
    const uint64_t min_offset = i == 0 ? data_start_ : chunks[i - 1].offset + kChunkHeaderSize + 1;
    const int64_t min_time = i == 0 ? INT64_MIN : chunks[i - 1].last_time_ns;
    if (c.offset < min_offset || c.offset >= index_at || index_at - c.offset < kChunkHeaderSize || c.last_time_ns < c.first_time_ns ||
        c.first_time_ns < min_time) {
      return false;
    }
  }
  // The index must describe the chain of chunks as it is: the first starts
  // where the header ends, each ends where the next begins, the last where
  // the index begins, and each header agrees with its entry. An index that
  // leaves chunks out (or lists what is not there) is set aside for a scan,
  // which finds every chunk. One 44-byte read a chunk: ~3,600 for an hour.
  // A header that does not decode cannot say where its chunk ends: the
  // index's next entry is taken for it, and reading the chunk reports the
  // damage where it is (as a scan would stop there).
  uint64_t expect = data_start_;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ChunkInfo& c = chunks[i];
    uint8_t chunk_head[kChunkHeaderSize];
    if (c.offset != expect || source_->read(c.offset, chunk_head, kChunkHeaderSize) != kChunkHeaderSize) return false;
    const auto found = decode_chunk_header(chunk_head, c.offset);
    if (!found) {
      expect = i + 1 < chunks.size() ? chunks[i + 1].offset : index_at;
      continue;
    }
    if (found->first_time_ns != c.first_time_ns || found->last_time_ns != c.last_time_ns ||
        found->checkpoint_time_ns != c.checkpoint_time_ns || found->end() > index_at) {
      return false;
    }
    c = *found;
    expect = found->end();
  }
  if (expect != index_at) return false;
  chunks_ = std::move(chunks);
  indexed_ = true;
  return true;
}

void RecordingReader::scan() {
  uint64_t offset = data_start_;
  uint8_t head[kChunkHeaderSize];
  while (offset < size_) {
    const std::size_t got = source_->read(offset, head, kChunkHeaderSize);
    // The seek index follows the last chunk of a cleanly closed file.
    if (got >= 4 && std::memcmp(head, kIndexMagic, 4) == 0) return;
    if (got < kChunkHeaderSize) {
      tail_error_.emplace(name_, offset, "truncated chunk header");
      return;
    }
    auto chunk = decode_chunk_header(head, offset);
    if (!chunk) {
      tail_error_.emplace(name_, offset, "corrupt chunk header");
      return;
    }
    if (!chunks_.empty() && chunk->first_time_ns < chunks_.back().last_time_ns) {
      tail_error_.emplace(name_, offset, "corrupt chunk header (time runs backwards)");
      return;
    }
    if (chunk->end() > size_) {
      tail_error_.emplace(name_, offset,
                          fmt::format("truncated chunk ({} of {} bytes)", size_ - offset,
                                      kChunkHeaderSize + chunk->compressed_size));
      return;
    }
    chunks_.push_back(*chunk);
    offset = chunk->end();
  }
}

bool RecordingReader::damaged(uint64_t offset, const std::string& problem) {
  error_.emplace(name_, offset, problem);
  pos_ = end_ = body_ = body_end_ = nullptr;
  records_left_ = 0;
  next_chunk_ = chunks_.size();
  return false;
}

bool RecordingReader::load_chunk(std::size_t i) {
  const uint64_t offset = chunks_[i].offset;
  uint8_t head[kChunkHeaderSize];
  const std::size_t got = source_->read(offset, head, kChunkHeaderSize);
  if (got < kChunkHeaderSize) return damaged(offset, "truncated chunk header");
  auto chunk = decode_chunk_header(head, offset);
  if (!chunk) return damaged(offset, "corrupt chunk header");
  if (indexed_ && (chunk->first_time_ns != chunks_[i].first_time_ns || chunk->last_time_ns != chunks_[i].last_time_ns ||
                   chunk->checkpoint_time_ns != chunks_[i].checkpoint_time_ns)) {
    return damaged(offset, "chunk header disagrees with the seek index");
  }
  compressed_.resize(chunk->compressed_size);
  const std::size_t body = source_->read(offset + kChunkHeaderSize, compressed_.data(), compressed_.size());
  if (body < compressed_.size()) {
    return damaged(offset, fmt::format("truncated chunk ({} of {} bytes)", kChunkHeaderSize + body,
                                       kChunkHeaderSize + chunk->compressed_size));
  }
  // Every chunk carries zstd's content checksum (XXH64), which decompression verifies.
  // (Frame_Header_Descriptor bit 2: Content_Checksum_flag, after the 4-byte magic.)
  if (compressed_.size() < 5 || get_u32(compressed_.data()) != ZSTD_MAGICNUMBER || !(compressed_[4] & 0x04) ||
      ZSTD_getFrameContentSize(compressed_.data(), compressed_.size()) != chunk->raw_size) {
    return damaged(offset, "corrupt chunk (frame header)");
  }
  raw_.resize(chunk->raw_size);
  const std::size_t n = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), raw_.data(), raw_.size(),
                                            compressed_.data(), compressed_.size());
  if (ZSTD_isError(n)) {
    return damaged(offset, fmt::format("corrupt chunk ({})", ZSTD_getErrorName(n)));
  }
  if (n != chunk->raw_size) return damaged(offset, "corrupt chunk (size mismatch)");
  if (n < 4) return damaged(offset, "corrupt chunk (section sizes)");
  const uint32_t heads = get_u32(raw_.data());
  if (heads > n - 4 || (heads == 0) != (chunk->record_count == 0)) {
    return damaged(offset, "corrupt chunk (section sizes)");
  }
  current_ = *chunk;
  pos_ = raw_.data() + 4;
  end_ = pos_ + heads;
  body_ = end_;
  body_end_ = raw_.data() + n;
  prev_time_ns_ = chunk->first_time_ns;
  records_left_ = chunk->record_count;
  next_chunk_ = i + 1;
  return true;
}

namespace {

// A LEB128 varint from [p, end); nullptr when it runs past the end or past 64 bits.
inline const uint8_t* read_varint(const uint8_t* p, const uint8_t* end, uint64_t& v) {
  if (p != end && *p < 0x80) [[likely]] {
    v = *p;
    return p + 1;
  }
  v = 0;
  for (int shift = 0; shift < 64 && p != end; shift += 7) {
    const uint8_t b = *p++;
    if (shift == 63 && b > 1) return nullptr;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return p;
  }
  return nullptr;
}

}  // namespace

bool RecordingReader::parse(Record& out) {
  const uint8_t* p = pos_;
  uint64_t dt = 0, len = 0;
  bool ok = p != end_;
  const uint8_t tag = ok ? *p++ : 0;
  ok = ok && (p = read_varint(p, end_, dt)) != nullptr &&
       dt <= static_cast<uint64_t>(current_.last_time_ns) - static_cast<uint64_t>(prev_time_ns_);
  if (ok) {
    if ((tag & 0xFC) == kTagFrame) [[likely]] {
      out.type = RecordType::Frame;
      out.connection = static_cast<Connection>((tag >> 1) & 1);
      out.kind = static_cast<FrameKind>(tag & 1);
    } else if (tag == kTagConnection) {
      ok = end_ - p >= 2 && p[0] <= 1 && p[1] >= 1 && p[1] <= max_event_;
      if (ok) {
        out.type = RecordType::Connection;
        out.connection = static_cast<Connection>(p[0]);
        out.event = static_cast<ConnectionEvent>(p[1]);
        p += 2;
      }
    } else if (tag == kTagCheckpoint) {
      out.type = RecordType::Checkpoint;
    } else {
      ok = false;
    }
  }
  ok = ok && (p = read_varint(p, end_, len)) != nullptr && len <= static_cast<uint64_t>(body_end_ - body_);
  if (!ok) return damaged(current_.offset, "corrupt chunk (malformed record)");
  prev_time_ns_ = static_cast<int64_t>(static_cast<uint64_t>(prev_time_ns_) + dt);
  out.time_ns = prev_time_ns_;
  out.bytes = {body_, static_cast<std::size_t>(len)};
  body_ += len;
  pos_ = p;
  --records_left_;
  if (records_left_ == 0 && (pos_ != end_ || body_ != body_end_ || prev_time_ns_ != current_.last_time_ns)) {
    return damaged(current_.offset, "corrupt chunk (records disagree with its header)");
  }
  return true;
}

bool RecordingReader::next(Record& out) {
  while (records_left_ == 0) {
    if (error_) return false;
    if (pos_ != end_ || body_ != body_end_) {
      return damaged(current_.offset, "corrupt chunk (bytes after its last record)");
    }
    if (next_chunk_ >= chunks_.size()) {
      if (tail_error_ && !error_) error_ = tail_error_;
      return false;
    }
    if (!load_chunk(next_chunk_)) return false;
  }
  return parse(out);
}

std::optional<Checkpoint> RecordingReader::checkpoint(const Record& record) {
  if (record.type != RecordType::Checkpoint) return std::nullopt;
  Checkpoint cp;
  cp.time_ns = record.time_ns;
  if (!decode_checkpoint_body(record.bytes, header_.symbol, cp)) {
    damaged(current_.offset, "corrupt checkpoint");
    return std::nullopt;
  }
  return cp;
}

void RecordingReader::rewind() {
  error_.reset();
  next_chunk_ = 0;
  pos_ = end_ = body_ = body_end_ = nullptr;
  records_left_ = 0;
}

std::optional<Checkpoint> RecordingReader::seek(int64_t time_ns) {
  // The last checkpoint at or before time_ns that reads; a damaged one (or a
  // damaged chunk holding it) gives way to the one before it, and without
  // any the walk starts from the first record. Damage met this way is not an
  // error of the seek: playing on reaches it and reports it there.
  int64_t limit = time_ns;
  for (;;) {
    int64_t found_at = kNoCheckpoint;
    if (auto cp = seek_once(limit, found_at)) return cp;
    if (found_at == kNoCheckpoint || found_at == INT64_MIN) break;
    limit = found_at - 1;
  }
  rewind();
  return std::nullopt;
}

std::optional<Checkpoint> RecordingReader::seek_once(int64_t time_ns, int64_t& tried_ns) {
  rewind();
  tried_ns = kNoCheckpoint;
  std::size_t k = chunks_.size();
  for (std::size_t i = chunks_.size(); i-- > 0;) {
    if (chunks_[i].checkpoint_time_ns != kNoCheckpoint && chunks_[i].checkpoint_time_ns <= time_ns) {
      k = i;
      break;
    }
  }
  if (k == chunks_.size()) return std::nullopt;
  // Whatever goes wrong from here, the next try looks before this chunk's first checkpoint.
  tried_ns = chunks_[k].checkpoint_time_ns;
  if (!load_chunk(k)) return std::nullopt;
  // The chunk's last checkpoint at or before time_ns; the cursor goes just after it.
  std::span<const uint8_t> body;
  int64_t body_time = 0;
  const uint8_t* after = nullptr;
  const uint8_t* after_body = nullptr;
  uint32_t after_left = 0;
  Record r;
  while (records_left_ > 0) {
    if (!parse(r)) return std::nullopt;
    if (r.time_ns > time_ns) break;
    if (r.type == RecordType::Checkpoint) {
      body = r.bytes;
      body_time = r.time_ns;
      after = pos_;
      after_body = body_;
      after_left = records_left_;
    }
  }
  if (!after) {
    // The header promised a checkpoint at or before time_ns that is not there.
    damaged(chunks_[k].offset, "corrupt chunk (checkpoint missing)");
    return std::nullopt;
  }
  pos_ = after;
  body_ = after_body;
  records_left_ = after_left;
  prev_time_ns_ = body_time;
  r.type = RecordType::Checkpoint;
  r.time_ns = body_time;
  r.bytes = body;
  auto found = checkpoint(r);
  // A later checkpoint of the same chunk that fails leaves the earlier ones
  // of the chunk to the next try.
  if (!found && body_time > chunks_[k].checkpoint_time_ns) tried_ns = body_time;
  return found;
}

}  // namespace kestrix::recording
