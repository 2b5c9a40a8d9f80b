// SHA-256 (FIPS 180-4): the system's own digest. It proves sessions, derives
// the pairing code and the relay key, and checks transfers and updates.
//
// A Sha256Context belongs to one thread at a time; the free functions keep no
// state of their own. sha256_compress picks the CPU's SHA instructions when the
// processor has them (decided once, at first use) and the portable code
// otherwise; both give the same results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bw {

using Digest = std::array<std::uint8_t, 32>;
using Sha256State = std::array<std::uint32_t, 8>;

struct Sha256Context {
  Sha256State state{0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
  std::array<std::uint8_t, 64> buffer{};
  std::size_t buffered = 0;  // bytes waiting in buffer, 0..63
  std::uint64_t total = 0;   // bytes fed so far
};

void sha256_update(Sha256Context& ctx, std::span<const std::uint8_t> bytes);
void sha256_update(Sha256Context& ctx, std::string_view bytes);

// One 64-byte block into the state.
void sha256_compress(Sha256State& state, const std::uint8_t* block);

// `count` consecutive 64-byte blocks; what sha256_update uses for whole blocks
// so the dispatch is paid once per call, not once per block.
void sha256_compress_blocks(Sha256State& state, const std::uint8_t* blocks, std::size_t count);

// The two implementations behind the dispatch, exposed so tests can check each.
void sha256_compress_blocks_portable(Sha256State& state, const std::uint8_t* blocks, std::size_t count);
// True when this CPU has SHA instructions that sha256_compress_blocks_accelerated can use.
bool sha256_accelerated_available();
// Only valid when sha256_accelerated_available() is true.
void sha256_compress_blocks_accelerated(Sha256State& state, const std::uint8_t* blocks, std::size_t count);

// The 64 round constants K0..K63, shared by both implementations (16-byte aligned).
extern const std::uint32_t sha256_round_constants[64];

Digest sha256_finalize(Sha256Context& ctx);

Digest sha256_digest(std::span<const std::uint8_t> bytes);
Digest sha256_digest(std::string_view bytes);

// True when SHA-256(bytes) equals `expected`. Compares all 32 bytes without an
// early exit, so the time does not depend on where the digests differ.
bool sha256_matches(std::string_view bytes, const Digest& expected);

}  // namespace bw
