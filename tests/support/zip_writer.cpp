/*
 * Builds an uncompressed zip archive in memory. Each entry's local header, name and data go
 * straight into the output, while its central-directory record is built in a second string. That
 * directory is appended after all entries, followed by an end record that points back at it. All
 * multi-byte fields are written little-endian through the two byte helpers.
 */
#include "support/zip_writer.h"

#include <array>

namespace bw::test {
namespace {

std::uint32_t crc32(const std::string& data) {
  // The table is built once, on the first call; starting from all ones and inverting at the end
  // gives the CRC-32 that zip headers carry.
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void u32(std::string& out, std::uint32_t v) {
  u16(out, v & 0xFFFF);
  u16(out, v >> 16);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    // Taken before the local header is appended, so the central record points at that header's
    // first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(e.data);
    const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
    std::uint32_t type = 0100000;  // regular file
    if (e.kind == ZipEntry::Kind::Directory) type = 0040000;
    if (e.kind == ZipEntry::Kind::Symlink) type = 0120000;
    // The Unix type and permission bits go in the high half, so a File with mode 0755 gives
    // 0100755 << 16; the low 0x10 flags directories.
    const std::uint32_t external = ((type | (e.mode & 07777)) << 16) | (e.kind == ZipEntry::Kind::Directory ? 0x10 : 0);

    u32(out, 0x04034b50);
    u16(out, 20);  // version needed
    u16(out, 0);   // flags
    u16(out, 0);   // stored
    u16(out, 0);   // time
    u16(out, 0x21);  // date: 1980-01-01
    u32(out, crc);
    u32(out, size);
    // Stored data, so the compressed and uncompressed sizes are the same.
    u32(out, size);
    u16(out, static_cast<std::uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20);  // made by: Unix
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<std::uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, external);
    u32(central, offset);
    central += e.name;
  }
  // Taken before the directory is appended, so the end record can locate it.
  const std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

}  // namespace bw::test
