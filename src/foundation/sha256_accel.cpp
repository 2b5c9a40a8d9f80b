// The SHA-256 block function on the CPU's own SHA instructions: the SHA
// extensions on x86-64, the ARMv8 SHA-2 instructions on 64-bit Arm. Each is
// compiled with a per-function target attribute, so the rest of the build needs
// no special flags and the code is only entered after the run-time check in
// sha256_accelerated_available() said yes. Elsewhere there is no acceleration
// and sha256_compress_blocks uses the portable code.
#include "foundation/sha256.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BW_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__) && (defined(__linux__) || defined(__APPLE__)) && \
    (defined(__ARM_FEATURE_SHA2) || (defined(__GNUC__) && !defined(__clang__)))
// GCC can switch the SHA-2 instructions on for one function; Clang's arm_neon.h
// offers them only when the whole build targets them, as every Apple arm64
// build does.
#define BW_SHA256_ARM 1
#include <arm_neon.h>
#if defined(__linux__)
#include <sys/auxv.h>
#ifndef HWCAP_SHA2
#define HWCAP_SHA2 (1UL << 6)  // asm/hwcap.h of arm64 Linux
#endif
#endif
#endif

namespace bw {

#if defined(BW_SHA256_X86)

namespace {

bool cpu_has_sha_ni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return sse41 && ssse3 && sha;
}

// The state lives in two registers in the order sha256rnds2 wants: ABEF and
// CDGH (highest lane first). Each sha256rnds2 does two rounds with the two
// low lanes of its message-plus-constant operand; the message schedule for
// the block is built four words at a time with sha256msg1/sha256msg2 while the
// rounds run.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_sha_ni(Sha256State& state, const std::uint8_t* blocks,
                                                              std::size_t count) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i w[4];  // w[j % 4] holds the schedule words 4j .. 4j+3 while they are needed
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j < 4) {
        w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * j)), byte_swap);
      }
      __m128i wk = _mm_add_epi32(w[j % 4],
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_round_constants + 4 * j)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      if (j >= 3 && j <= 14) {
        // Finish words 4(j+1) .. 4(j+1)+3: add W[t-7] and run sigma1.
        __m128i& next = w[(j + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[j % 4], w[(j + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[j % 4]);
      }
      wk = _mm_shuffle_epi32(wk, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
      if (j >= 1 && j <= 12) {
        // Start words 4(j+3) .. 4(j+3)+3: W[t-16] plus sigma0 of W[t-15].
        w[(j + 3) % 4] = _mm_sha256msg1_epu32(w[(j + 3) % 4], w[j % 4]);
      }
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

bool sha256_accelerated_available() {
  static const bool available = cpu_has_sha_ni();
  return available;
}

void sha256_compress_blocks_accelerated(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  blocks_sha_ni(state, blocks, count);
}

#elif defined(BW_SHA256_ARM)

namespace {

bool cpu_has_sha2() {
#if defined(__APPLE__)
  return true;  // every 64-bit Arm Mac has the SHA-2 instructions
#else
  return (getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
#endif
}

#if defined(__ARM_FEATURE_SHA2)
#define BW_SHA2_TARGET
#else
// GCC wraps its SHA-2 intrinsics in "+crypto"; the caller needs at least that.
#define BW_SHA2_TARGET __attribute__((target("+crypto")))
#endif

// ABCD and EFGH stay in two registers; sha256h/sha256h2 do four rounds each
// step, and sha256su0/sha256su1 extend the schedule four words at a time.
BW_SHA2_TARGET void blocks_armv8(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  uint32x4_t abcd = vld1q_u32(&state[0]);
  uint32x4_t efgh = vld1q_u32(&state[4]);

  for (; count > 0; --count, blocks += 64) {
    const uint32x4_t abcd_in = abcd;
    const uint32x4_t efgh_in = efgh;
    uint32x4_t w[4];
    for (int j = 0; j < 4; ++j) w[j] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(blocks + 16 * j)));
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      const uint32x4_t wk = vaddq_u32(w[j % 4], vld1q_u32(sha256_round_constants + 4 * j));
      if (j < 12) {
        w[j % 4] = vsha256su1q_u32(vsha256su0q_u32(w[j % 4], w[(j + 1) % 4]), w[(j + 2) % 4], w[(j + 3) % 4]);
      }
      const uint32x4_t abcd_before = abcd;
      abcd = vsha256hq_u32(abcd, efgh, wk);
      efgh = vsha256h2q_u32(efgh, abcd_before, wk);
    }
    abcd = vaddq_u32(abcd, abcd_in);
    efgh = vaddq_u32(efgh, efgh_in);
  }

  vst1q_u32(&state[0], abcd);
  vst1q_u32(&state[4], efgh);
}

}  // namespace

bool sha256_accelerated_available() {
  static const bool available = cpu_has_sha2();
  return available;
}

void sha256_compress_blocks_accelerated(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  blocks_armv8(state, blocks, count);
}

#else

bool sha256_accelerated_available() { return false; }

// Never chosen here; kept correct all the same for a caller that skips the check.
void sha256_compress_blocks_accelerated(Sha256State& state, const std::uint8_t* blocks, std::size_t count) {
  sha256_compress_blocks_portable(state, blocks, count);
}

#endif

}  // namespace bw
