/* Empty coverage callbacks for the programs of a coverage-instrumented tree
 * that are not fuzz targets (unit tests, the application, the test hosts).
 *
 * The sanitize tree compiles every C++ source with
 * -fsanitize-coverage=trace-pc,trace-cmp so the fuzz targets can share its
 * libraries. The sanitizer runtimes already define the trace-cmp family; these
 * three are the ones g++ emits that nothing else defines. They are weak, so a
 * fuzz target's coverage shim (coverage_shim.c) takes their place.
 *
 * Compiled without instrumentation: a callback must not call itself. */
__attribute__((weak)) void __sanitizer_cov_trace_pc(void) {}
__attribute__((weak)) void __sanitizer_cov_trace_cmpf(float a, float b) { (void)a; (void)b; }
__attribute__((weak)) void __sanitizer_cov_trace_cmpd(double a, double b) { (void)a; (void)b; }
