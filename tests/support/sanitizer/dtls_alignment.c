/* Linked into the simulated desktop (a library the programs dlopen) in
 * AddressSanitizer builds only.
 *
 * glibc gives a dlopened library's thread-local block to each thread with
 * malloc. The leak checker of GCC 12's sanitizer runtime takes any such
 * block that begins 16 bytes past a page boundary for glibc's own mmapped
 * block with a header in front, reads a size from that "header" and crashes
 * at exit ("Tracer caught signal 11"). Whether malloc puts the block there
 * depends on every allocation before it, so any change anywhere could end a
 * passing test that way. With the library's thread-local data aligned to 64
 * bytes glibc aligns the block itself, and it never begins there. */
__attribute__((used)) _Alignas(64) _Thread_local char bw_dtls_alignment;
