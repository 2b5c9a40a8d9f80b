// The receive side of file and image transfer driven by a peer that sends
// any sequence of file and image frames: names, ids, sizes, chunk lengths and
// digests all come from the input. Large chunks (made by repeating input
// bytes) fill the receive blocks, so the writing and hashing workers run
// under starts, replacements, failures and ends of interleaved files. Files go
// to a private temporary folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/transfer/file_receive.h"
#include "foundation/sha256.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool empty() const { return at >= size; }
  std::uint8_t byte() { return at < size ? data[at++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size - std::min(at, size));
    std::string_view out(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    return out;
  }
  std::uint64_t number() {
    std::uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v << (byte() & 7);
  }
};

const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bwfuzz-recv-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) abort();
    return std::filesystem::path(tmpl) / "Downloads" / "Brindlewave";
  }();
  return dir;
}

}  // namespace

BW_FUZZ_TARGET(transfer_receive) {
  Reader in{data, size};
  bw::FileReceiveState files(folder());
  bw::BlobReceive blob;
  std::string written;  // what the last chunks held, for a matching digest
  std::size_t big_left = 8u << 20;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const std::uint32_t id = in.byte() % 6;
    switch (op % 8) {
      case 0: bw::recv_file_batch(files, in.byte() % 5); break;
      case 1: {
        const std::string_view name = in.bytes(in.byte() % 40);
        (void)bw::sanitize_received_name(name);
        (void)bw::numbered_name(name, in.byte());
        bw::recv_file_start(files, id, name, in.number());
        written.clear();
        break;
      }
      case 2: {
        const std::string_view chunk = in.bytes(in.byte());
        written += chunk;
        bw::recv_file_chunk(files, id, {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        break;
      }
      case 3: {
        const bw::Digest digest = (in.byte() & 1) ? bw::sha256_digest(written) : bw::Digest{};
        (void)bw::recv_file_end(files, id, digest);
        break;
      }
      case 4: bw::recv_blob_start(blob, in.number()); break;
      case 5: {
        const std::string_view chunk = in.bytes(in.byte());
        bw::recv_blob_chunk(blob, {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        break;
      }
      case 6: (void)bw::recv_blob_end(blob, bw::sha256_digest(in.bytes(in.byte()))); break;
      default: {
        // Up to 16 blocks' worth: the seed bytes repeated (8 MiB in all per input).
        const std::string_view seed = in.bytes(1 + in.byte() % 16);
        const std::size_t size = (std::size_t{in.byte()} + 1) * (bw::RECEIVE_BLOCK / 16) + in.byte();
        if (size > big_left) break;
        big_left -= size;
        std::string chunk(size, '\0');
        for (std::size_t i = 0; i < size && !seed.empty(); ++i) chunk[i] = seed[i % seed.size()];
        written += chunk;
        bw::recv_file_chunk(files, id, {reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        break;
      }
    }
  }
  // Keep the folder small between runs.
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  return 0;
}
