// Builds small 64-bit Mach-O files with an embedded code signature (a
// SuperBlob indexing a CodeDirectory with SHA-256 page hashes), so the page
// check and the update helper are tested on files made here and nowhere else.
//
// Layout: the 32-byte header, a padding command and the signature command,
// code bytes up to `code_limit`, then the SuperBlob (a requirements entry
// first, then the CodeDirectory entry), whose directory hashes each page of
// [0, code_limit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/sha256.h"

namespace bw::test {

struct MachoSpec {
  std::uint32_t code_limit = 3 * 4096 + 1000;  // the last page is short
  std::uint8_t page_shift = 12;
  std::uint8_t hash_type = 2;
  std::uint8_t hash_size = 32;
  bool with_signature = true;
  // Slots beyond those the code needs (their pages would lie past the file).
  std::uint32_t extra_slots = 0;
  // nCodeSlots written as 0 (nothing to compare).
  bool no_slots = false;
};

struct MachoFile {
  std::string bytes;
  std::uint32_t slots = 0;
  std::size_t blob_offset = 0;       // file offset of the SuperBlob
  std::size_t directory_offset = 0;  // file offset of the CodeDirectory
  std::size_t hashes_offset = 0;     // file offset of hash slot 0
  std::size_t sig_command_offset = 0;  // file offset of the signature command
};

inline void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put_be32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

inline MachoFile make_macho(const MachoSpec& spec = {}) {
  MachoFile f;
  const std::uint32_t page = 1u << spec.page_shift;
  const std::uint32_t code_pages = (spec.code_limit + page - 1) / page;
  f.slots = spec.no_slots ? 0 : code_pages + spec.extra_slots;

  std::string& b = f.bytes;
  b.assign(spec.code_limit, '\0');
  // Code bytes that differ from page to page.
  for (std::size_t i = 96; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  put_le32(b, 0, 0xFEEDFACF);
  put_le32(b, 4, 0x0100000C);  // arm64
  put_le32(b, 12, 2);          // executable
  put_le32(b, 16, spec.with_signature ? 2 : 1);
  put_le32(b, 20, 48 + (spec.with_signature ? 16 : 0));
  // A padding command (cmd 0x19, segment) of 48 bytes.
  put_le32(b, 32, 0x19);
  put_le32(b, 36, 48);
  for (std::size_t i = 40; i < 80; ++i) b[i] = 0;
  if (!spec.with_signature) return f;

  f.sig_command_offset = 80;
  const std::string ident = "app.brindlewave";
  const std::uint32_t cd_header = 44;
  const std::uint32_t hash_offset = cd_header + static_cast<std::uint32_t>(ident.size()) + 1;
  const std::uint32_t cd_length = hash_offset + f.slots * spec.hash_size;
  const std::uint32_t blob_header = 12 + 2 * 8;
  const std::uint32_t requirements = 12;
  const std::uint32_t blob_length = blob_header + requirements + cd_length;
  f.blob_offset = spec.code_limit;
  f.directory_offset = f.blob_offset + blob_header + requirements;
  f.hashes_offset = f.directory_offset + hash_offset;
  put_le32(b, 80, 29);
  put_le32(b, 84, 16);
  put_le32(b, 88, static_cast<std::uint32_t>(f.blob_offset));
  put_le32(b, 92, blob_length);

  std::string blob(blob_length, '\0');
  put_be32(blob, 0, 0xFADE0CC0);
  put_be32(blob, 4, blob_length);
  put_be32(blob, 8, 2);
  put_be32(blob, 12, 2);  // requirements entry
  put_be32(blob, 16, blob_header);
  put_be32(blob, 20, 0);  // the CodeDirectory entry
  put_be32(blob, 24, blob_header + requirements);
  put_be32(blob, blob_header, 0xFADE0C01);
  put_be32(blob, blob_header + 4, requirements);
  const std::size_t cd = blob_header + requirements;
  put_be32(blob, cd + 0, 0xFADE0C02);
  put_be32(blob, cd + 4, cd_length);
  put_be32(blob, cd + 8, 0x20001);
  put_be32(blob, cd + 16, hash_offset);
  put_be32(blob, cd + 20, cd_header);
  put_be32(blob, cd + 28, f.slots);
  put_be32(blob, cd + 32, spec.code_limit);
  blob[cd + 36] = static_cast<char>(spec.hash_size);
  blob[cd + 37] = static_cast<char>(spec.hash_type);
  blob[cd + 39] = static_cast<char>(spec.page_shift);
  blob.replace(cd + cd_header, ident.size(), ident);
  // Page hashes over the finished code part (the header included).
  for (std::uint32_t i = 0; i < f.slots && spec.hash_size == 32; ++i) {
    const std::size_t start = std::size_t{i} * page;
    if (start >= spec.code_limit) break;
    const std::size_t end = std::min<std::size_t>(spec.code_limit, start + page);
    const Digest d = sha256_digest(std::string_view(b).substr(start, end - start));
    blob.replace(cd + hash_offset + i * 32, 32, reinterpret_cast<const char*>(d.data()), 32);
  }
  b += blob;
  return f;
}

}  // namespace bw::test
