#pragma once
// A table being filled, column by column: the rows of one row group of one
// output file. The writers (Parquet, CSV) take a whole buffer at a time; the
// exporter appends one row at a time. Columns are declared once per table
// (their order is the files' column order); a new column goes at the end of
// its table's list in tables.cpp and needs nothing else here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::exporter {

enum class ColumnKind : uint8_t {
  Bool,
  Int32,
  Int64,
  Double,
  String,     // UTF-8 text
  Timestamp,  // INT64 nanoseconds since 1970 UTC
};

struct ColumnDef {
  std::string name;
  ColumnKind kind;
  bool nullable = false;
};

// One column's values. A null keeps a placeholder in the value vector (0,
// empty text) so that row i is always at index i; `defined` tells which.
struct Column {
  ColumnKind kind = ColumnKind::Int64;
  bool nullable = false;
  std::vector<int64_t> ints;     // Bool (0/1), Int32, Int64, Timestamp
  std::vector<double> doubles;   // Double
  std::string bytes;             // String: every value, one after another
  std::vector<uint32_t> ends;    // String: end offset of value i in bytes
  std::vector<uint8_t> defined;  // nullable columns: 1 per defined row

  std::size_t size() const {
    switch (kind) {
      case ColumnKind::Double: return doubles.size();
      case ColumnKind::String: return ends.size();
      default: return ints.size();
    }
  }
  std::string_view text(std::size_t i) const {
    const uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
  bool is_null(std::size_t i) const { return nullable && defined[i] == 0; }
  void clear() {
    ints.clear();
    doubles.clear();
    bytes.clear();
    ends.clear();
    defined.clear();
  }
};

class Table {
 public:
  Table(std::string name, std::vector<ColumnDef> defs) : name_(std::move(name)), defs_(std::move(defs)) {
    columns_.resize(defs_.size());
    for (std::size_t i = 0; i < defs_.size(); ++i) {
      columns_[i].kind = defs_[i].kind;
      columns_[i].nullable = defs_[i].nullable;
    }
  }

  const std::string& name() const { return name_; }
  const std::vector<ColumnDef>& defs() const { return defs_; }
  const std::vector<Column>& columns() const { return columns_; }
  std::size_t rows() const { return rows_; }
  // The bytes the buffered values take (for the memory bound).
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& c : columns_)
      n += c.ints.size() * 8 + c.doubles.size() * 8 + c.bytes.size() + c.ends.size() * 4 + c.defined.size();
    return n;
  }

  // Row building: one call per column, in order, then end_row().
  void put_int(std::size_t col, int64_t v) {
    Column& c = columns_[col];
    c.ints.push_back(v);
    if (c.nullable) c.defined.push_back(1);
  }
  void put_double(std::size_t col, double v) {
    Column& c = columns_[col];
    c.doubles.push_back(v);
    if (c.nullable) c.defined.push_back(1);
  }
  void put_text(std::size_t col, std::string_view v) {
    Column& c = columns_[col];
    c.bytes.append(v);
    c.ends.push_back(static_cast<uint32_t>(c.bytes.size()));
    if (c.nullable) c.defined.push_back(1);
  }
  void put_null(std::size_t col) {
    Column& c = columns_[col];
    switch (c.kind) {
      case ColumnKind::Double: c.doubles.push_back(0.0); break;
      case ColumnKind::String: c.ends.push_back(static_cast<uint32_t>(c.bytes.size())); break;
      default: c.ints.push_back(0); break;
    }
    c.defined.push_back(0);
  }
  void put_double(std::size_t col, std::optional<double> v) {
    if (v) put_double(col, *v);
    else put_null(col);
  }
  void put_int(std::size_t col, std::optional<int64_t> v) {
    if (v) put_int(col, *v);
    else put_null(col);
  }
  void put_opt_text(std::size_t col, const std::optional<std::string>& v) {
    if (v) put_text(col, std::string_view(*v));
    else put_null(col);
  }
  void end_row() { ++rows_; }

  // Room for `rows` rows, so that filling a row group never doubles a
  // vector past it (untouched capacity takes address space, not memory).
  void reserve(std::size_t rows) {
    for (auto& c : columns_) {
      switch (c.kind) {
        case ColumnKind::Double: c.doubles.reserve(rows); break;
        case ColumnKind::String:
          c.ends.reserve(rows);
          c.bytes.reserve(rows * 4);
          break;
        default: c.ints.reserve(rows); break;
      }
      if (c.nullable) c.defined.reserve(rows);
    }
  }

  void clear() {
    for (auto& c : columns_) c.clear();
    rows_ = 0;
  }

 private:
  std::string name_;
  std::vector<ColumnDef> defs_;
  std::vector<Column> columns_;
  std::size_t rows_ = 0;
};

}  // namespace kestrix::exporter
