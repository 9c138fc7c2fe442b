#pragma once
// Exports one recording: reads it with the recording reader and runs every
// record through the replay's path (RelayDispatch, the six channels, the
// depth forwarder's book, ladder and statistics on the replay's 100 ms
// market-time grid), without a window or an event loop, and writes the
// tables of docs/export-format.md. Synchronous; one recording per call, any
// number of calls in parallel (nothing is shared between them).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrix::exporter {

enum class Format { Parquet, Csv };

struct ExportOptions {
  std::filesystem::path out = "kestrix-export";
  Format format = Format::Parquet;
  bool compress = false;  // CSV: .csv.zst
  std::size_t levels = 10;
  bool report = false;
  // A table's buffer is written out (one Parquet row group) at this many rows,
  // or earlier when the job's tables together hold 128 MiB of values (the largest goes).
  std::size_t row_group_rows = 1 << 20;
};

struct ExportOutcome {
  std::string file;
  // The damage that ended the walk (or made the file unreadable), as
  // "<file>: <problem> at byte <offset>", and its offset.
  std::optional<std::string> damage;
  std::optional<uint64_t> damage_offset;
  bool unreadable = false;  // not even the header could be read: nothing written
  std::optional<std::string> write_error;
  uint64_t records = 0;
  uint64_t frames = 0;  // binary and text frames
  std::map<std::string, uint64_t> rows;   // per table
  std::map<std::string, uint64_t> bytes;  // per table file
  nlohmann::ordered_json report;          // when asked for
  std::string summary;                    // the report's human lines
};

// `frames_done` (may be null) grows as frames are exported, for a progress line.
ExportOutcome export_recording(const std::filesystem::path& file, const ExportOptions& options,
                               std::atomic<uint64_t>* frames_done);

// The table names, in the order they are written.
const std::vector<std::string>& table_names();

// A symbol as a Hive partition value that is one safe path component:
// bytes outside [A-Za-z0-9._-] (and a leading '.') as %XX.
std::string partition_value(std::string_view symbol);

}  // namespace kestrix::exporter
