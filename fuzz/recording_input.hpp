#pragma once
// The recording fuzz targets' input: the first byte picks how the rest is used.
//   even: the rest is a recording file, as found on disk;
//   odd:  the rest is one chunk's decompressed contents, wrapped in a valid
//         header, chunk header (count and times from the first 20 bytes) and
//         zstd frame, so that mutations reach the record parsers (and what
//         consumes records) instead of stopping at the chunk checksum.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "recording_format.hpp"

namespace kestrix::fuzz {

using namespace kestrix::recording;

inline std::vector<uint8_t> wrap_chunk(const uint8_t* data, std::size_t size) {
  FileHeader header{kFormatVersion, 1'797'000'000'000'000'000, "FUZZ", "fuzz"};
  std::vector<uint8_t> file = encode_file_header(header);
  if (size < 20) return file;
  ChunkInfo info;
  info.record_count = get_u32(data);
  info.first_time_ns = static_cast<int64_t>(get_u64(data + 4) >> 2);
  info.last_time_ns = info.first_time_ns + static_cast<int64_t>(get_u32(data + 12));
  info.checkpoint_time_ns = (data[16] & 1) ? info.first_time_ns + data[17] : kNoCheckpoint;
  data += 20;
  size -= 20;
  std::vector<uint8_t> compressed(ZSTD_compressBound(size));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  const std::size_t n = ZSTD_compress2(cctx, compressed.data(), compressed.size(), data, size);
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) std::abort();
  info.offset = file.size();
  info.compressed_size = static_cast<uint32_t>(n);
  info.raw_size = static_cast<uint32_t>(size);
  uint8_t head[kChunkHeaderSize];
  encode_chunk_header(info, head);
  file.insert(file.end(), head, head + kChunkHeaderSize);
  file.insert(file.end(), compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(n));
  return file;
}

inline std::vector<uint8_t> recording_input(const uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return (data[0] & 1) ? wrap_chunk(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
}

}  // namespace kestrix::fuzz
