// The CSV writer (RFC 4180), plain or as one zstd frame.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <zstd.h>

#include "table_writer.hpp"

namespace kestrix::exporter {

namespace fs = std::filesystem;

// The shortest text that reads back as the same double, so 0.1 is written as 0.1. That takes at
// most 24 characters, so buf can't run out and r.ec goes unchecked. NaN is written without its
// sign.
void append_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

void append_int(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b,c becomes "a""b,c".
void append_field(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (const char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// Fills a temporary file that takes the final name only in finish(), so the final path never shows
// a half-written table. After finish() the object takes no more rows.
class CsvWriter final : public TableWriter {
 public:
  CsvWriter(const fs::path& final_path, const Table& schema, bool zstd)
      : final_(final_path), temp_(temporary_path(final_path)) {
    fs::create_directories(final_.parent_path());
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) throw std::runtime_error(temp_.string() + ": " + std::strerror(errno));
    if (zstd) {
      cctx_ = ZSTD_createCCtx();
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    }
    std::string head;
    for (std::size_t i = 0; i < schema.defs().size(); ++i) {
      if (i) head.push_back(',');
      append_field(head, schema.defs()[i].name);
    }
    head.append("\r\n");
    emit(head, false);
  }
  ~CsvWriter() override {
    // file_ is still set only when finish() did not get as far as closing it, so the partial file
    // goes. The error_code overload keeps the destructor from throwing.
    if (file_) {
      std::fclose(file_);
      std::error_code ec;
      fs::remove(temp_, ec);
    }
    ZSTD_freeCCtx(cctx_);
  }

  void write(const Table& rows) override {
    std::string out;
    const auto& cols = rows.columns();
    for (std::size_t r = 0; r < rows.rows(); ++r) {
      for (std::size_t c = 0; c < cols.size(); ++c) {
        if (c) out.push_back(',');
        const Column& col = cols[c];
        // A null leaves nothing between its commas, as an empty string does: 1, null, 2 gives
        // 1,,2.
        if (col.is_null(r)) continue;
        switch (col.kind) {
          case ColumnKind::Bool: out.append(col.ints[r] ? "true" : "false"); break;
          case ColumnKind::Int32:
          case ColumnKind::Int64:
          case ColumnKind::Timestamp: append_int(out, col.ints[r]); break;
          case ColumnKind::Double: append_double(out, col.doubles[r]); break;
          case ColumnKind::String: append_field(out, col.text(r)); break;
        }
      }
      out.append("\r\n");
      if (out.size() > (1 << 20)) {
        emit(out, false);
        out.clear();
      }
    }
    emit(out, false);
  }

  // Ends the zstd frame, then checks flush and close, since a full disk may show only there. file_
  // is cleared before the throw so that the destructor doesn't close it twice. Returns the bytes
  // written, after compression.
  uint64_t finish() override {
    emit({}, true);
    const bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok || !closed) {
      std::error_code ec;
      fs::remove(temp_, ec);
      throw std::runtime_error(temp_.string() + ": write failed");
    }
    fs::rename(temp_, final_);
    return written_;
  }

 private:
  void put(const void* data, std::size_t n) {
    if (n != 0 && std::fwrite(data, 1, n, file_) != n) throw std::runtime_error(temp_.string() + ": write failed");
    written_ += n;
  }
  void emit(std::string_view text, bool last) {
    if (!cctx_) {
      put(text.data(), text.size());
      return;
    }
    ZSTD_inBuffer in{text.data(), text.size(), 0};
    const ZSTD_EndDirective mode = last ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      buffer_.resize(ZSTD_CStreamOutSize());
      ZSTD_outBuffer o{buffer_.data(), buffer_.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx_, &o, &in, mode);
      if (ZSTD_isError(left)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(left));
      put(buffer_.data(), o.pos);
      // Ending the frame takes as many rounds as zstd needs to empty its own buffers (left reaches
      // 0). Otherwise it is enough that the input is consumed; output may stay in the context
      // until a later call.
      if (last ? left == 0 : in.pos == in.size) break;
    }
  }

  fs::path final_;
  fs::path temp_;
  std::FILE* file_ = nullptr;
  ZSTD_CCtx* cctx_ = nullptr;
  std::vector<char> buffer_;
  uint64_t written_ = 0;
};

}  // namespace

std::unique_ptr<TableWriter> make_csv_writer(const fs::path& final_path, const Table& schema, bool zstd) {
  return std::make_unique<CsvWriter>(final_path, schema, zstd);
}

}  // namespace kestrix::exporter
