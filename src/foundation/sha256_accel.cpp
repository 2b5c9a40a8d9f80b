// The accelerated SHA-256 block function. Until a CPU-specific version is in
// place this reports no acceleration, and sha256_compress uses the portable code.
#include "foundation/sha256.h"

namespace bw {

bool sha256_accelerated_available() { return false; }

void sha256_compress_blocks_accelerated(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  sha256_compress_blocks_portable(state, blocks, count);
}

}  // namespace bw
