// A 64-bit value that differs between calls and between processes: pairing
// nonces, device identifiers and generated machine ids. Stateless; any thread.
#pragma once

#include <cstdint>

namespace bw {

// Drawn from the system random source (getentropy). Only if that source fails
// does it fall back to SHA-256 of the wall-clock time in nanoseconds, the
// process id and the function's own address.
std::uint64_t entropy_u64();

// The fallback on its own, exposed for tests.
std::uint64_t entropy_u64_from_clock();

}  // namespace bw
