#pragma once
// The QUIC library's heap, counted: every block the library allocates carries
// its size, so that what the library holds at any time (what an ended relay
// stream still costs, say) can be read as one figure.
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace kestrix::quic_client {

// The allocator to hand to the library; one for the whole process.
const ngtcp2_mem* counted_mem();

// Bytes the library holds now, over all connections.
int64_t library_heap_bytes();

}  // namespace kestrix::quic_client
