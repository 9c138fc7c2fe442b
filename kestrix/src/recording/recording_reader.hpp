#pragma once
// Reads a recording (docs/recording-format.md): validates the header, walks
// the records in order, and seeks to a market time through the seek index
// (or, when the file has none, a scan of the chunk headers). Damage anywhere
// ends the walk at the last good record with an error naming the file and
// the byte offset; nothing before it is lost and no input crashes the reader.
// Plain C++ and zstd: no event loop, no threads.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "recording_format.hpp"

namespace kestrix::recording {

class RecordingError : public std::runtime_error {
 public:
  // what(): "<file>: <problem> at byte <offset>"
  RecordingError(std::string file, uint64_t offset, const std::string& problem);
  const std::string& file() const { return file_; }
  uint64_t offset() const { return offset_; }

 private:
  std::string file_;
  uint64_t offset_;
};

enum class RecordType : uint8_t { Frame, Connection, Checkpoint };

// One record, as a view into the reader's buffer: valid until the next call
// that moves the reader.
struct Record {
  RecordType type = RecordType::Frame;
  int64_t time_ns = 0;  // UTC; never less than the previous record's
  Connection connection = Connection::MarketData;
  FrameKind kind = FrameKind::Binary;              // frames
  ConnectionEvent event = ConnectionEvent::Connect;  // connection records
  // A frame's exact bytes, a connection record's reason text, or a
  // checkpoint's body (RecordingReader::checkpoint decodes it).
  std::span<const uint8_t> bytes;
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

class RecordingReader {
 public:
  // Throws RecordingError when the file cannot be opened, is not a
  // recording, has a format version this program does not read, or a
  // damaged header.
  static RecordingReader open(const std::filesystem::path& path);
  // The same over bytes in memory; `name` stands for the file in errors.
  static RecordingReader from_bytes(std::vector<uint8_t> bytes, std::string name);

  RecordingReader(RecordingReader&&) noexcept;
  RecordingReader& operator=(RecordingReader&&) noexcept;
  ~RecordingReader();

  const FileHeader& header() const { return header_; }
  // The chunks that can be played, in file order. From the seek index when it
  // was intact (sizes are then read with each chunk), from a scan otherwise.
  const std::vector<ChunkInfo>& chunks() const { return chunks_; }
  bool indexed() const { return indexed_; }

  // The next record; false at the end of the recording or at damage (then error() says where).
  bool next(Record& out);
  const std::optional<RecordingError>& error() const { return error_; }

  // Decodes a checkpoint record; nothing (and error() set) when its body is malformed.
  std::optional<Checkpoint> checkpoint(const Record& record);

  // Positions the reader for market time `time_ns`: returns the last
  // checkpoint at or before it, and next() then gives the records after that
  // checkpoint. Applying those up to `time_ns` gives the state a replay from
  // the start reaches. A checkpoint that cannot be read gives way to an
  // earlier one; without any, returns nothing and starts from the first
  // record (error() stays clear: playing on reports damage where it is).
  std::optional<Checkpoint> seek(int64_t time_ns);
  void rewind();

 private:
  struct Source;
  RecordingReader(std::unique_ptr<Source> source, std::string name);
  void read_header();
  bool read_index();
  void scan();
  bool load_chunk(std::size_t i);
  // One try of seek(): `tried_ns` is the earliest checkpoint time it looked at.
  std::optional<Checkpoint> seek_once(int64_t time_ns, int64_t& tried_ns);
  bool parse(Record& out);
  bool damaged(uint64_t offset, const std::string& problem);

  std::unique_ptr<Source> source_;
  std::string name_;
  uint64_t size_ = 0;
  uint64_t data_start_ = 0;
  FileHeader header_;
  std::vector<ChunkInfo> chunks_;
  bool indexed_ = false;
  uint8_t max_event_ = 3;  // the connection events the file's version knows
  std::optional<RecordingError> tail_error_;  // damage the scan found after the last good chunk

  void* dctx_ = nullptr;
  std::vector<uint8_t> compressed_;
  std::vector<uint8_t> raw_;
  std::size_t next_chunk_ = 0;  // to load when the current one is done
  ChunkInfo current_;
  // The current chunk's two sections: record heads, and record bodies.
  const uint8_t* pos_ = nullptr;
  const uint8_t* end_ = nullptr;
  const uint8_t* body_ = nullptr;
  const uint8_t* body_end_ = nullptr;
  int64_t prev_time_ns_ = 0;
  uint32_t records_left_ = 0;
  std::optional<RecordingError> error_;
};

}  // namespace kestrix::recording
