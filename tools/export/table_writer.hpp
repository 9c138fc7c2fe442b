#pragma once
// Writers of one table file: Parquet (parquet_writer.cpp) or CSV
// (csv_writer.cpp). Each writes to a temporary name beside the final one and
// renames it into place in finish(), so a reader never sees half a file and
// an export that stops early leaves no file behind (the destructor removes
// the temporary). Equal tables give equal bytes: nothing in a file depends on
// the clock, the host or the run.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "table.hpp"

namespace kestrix::exporter {

class TableWriter {
 public:
  virtual ~TableWriter() = default;
  // Writes the buffered rows (one Parquet row group) and leaves `rows` to be cleared by the caller.
  virtual void write(const Table& rows) = 0;
  // Completes the file and renames it to its final name; the bytes written.
  virtual uint64_t finish() = 0;
};

// Parquet: ZSTD-compressed PLAIN data pages (dictionary pages for the
// string columns whose values repeat), min/max statistics per column chunk,
// logical types. `created_by` goes into the footer.
std::unique_ptr<TableWriter> make_parquet_writer(const std::filesystem::path& final_path, const Table& schema,
                                                 std::string created_by);

// CSV (RFC 4180): a header row of the column names, CRLF line ends, fields
// quoted when they hold a comma, a quote, CR or LF; nulls empty; timestamps
// as integers of nanoseconds. `zstd`: the whole file as one zstd frame.
std::unique_ptr<TableWriter> make_csv_writer(const std::filesystem::path& final_path, const Table& schema, bool zstd);

// The temporary name a writer uses for `final_path` (same folder, so the
// rename is atomic).
std::filesystem::path temporary_path(const std::filesystem::path& final_path);

// Shortest text that reads back as the same double (std::to_chars);
// "nan", "inf", "-inf" for the others.
void append_double(std::string& out, double v);

}  // namespace kestrix::exporter
