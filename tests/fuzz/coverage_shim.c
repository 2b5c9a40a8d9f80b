/* Hands g++'s coverage callbacks to libFuzzer.
 *
 * g++ instruments with -fsanitize-coverage=trace-pc (a call to
 * __sanitizer_cov_trace_pc at every basic block) and trace-cmp; the libFuzzer
 * runtime we link no longer reads trace-pc, but it does read any bytes placed
 * in the __libfuzzer_extra_counters section. So each call here hashes the
 * edge from the previous block to this one into a byte counter there.
 *
 * This file must be compiled without coverage instrumentation (it would call
 * itself) and without sanitizers (it runs on every block). */
#include <stdint.h>

#define BW_FUZZ_COUNTERS (1u << 16)

__attribute__((section("__libfuzzer_extra_counters"), used))
static uint8_t bw_fuzz_counters[BW_FUZZ_COUNTERS];

static __thread uintptr_t bw_fuzz_previous;

void __sanitizer_cov_trace_pc(void) {
  uintptr_t here = (uintptr_t)__builtin_return_address(0);
  here = (here ^ (here >> 17)) * 0x9E3779B97F4A7C15ull;
  here >>= 40;
  uint32_t slot = (uint32_t)((here ^ bw_fuzz_previous) & (BW_FUZZ_COUNTERS - 1));
  bw_fuzz_previous = here >> 1;
  uint8_t count = bw_fuzz_counters[slot];
  bw_fuzz_counters[slot] = (uint8_t)(count + (count != 255));
}

/* g++ also reports floating-point comparisons, which libFuzzer has no hook
 * for; they carry nothing worth guiding on. */
void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }
void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }
