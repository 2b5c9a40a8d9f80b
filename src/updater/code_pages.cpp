/*
 * Checks the code pages of a 64-bit Mach-O buffer against its embedded signature. It walks the
 * little-endian load commands for the signature's location, reads the big-endian signature blob's
 * index to find the code directory, and then hashes each page and compares it with that page's
 * slot. le32 and be32 return no value instead of reading past their span, and shifted saturates,
 * so a hostile offset or count ends in a reason text rather than an out-of-range read. Returns the
 * number of pages checked, or the reason.
 */
#include "updater/code_pages.h"

#include <limits>
#include <optional>

#include "foundation/sha256.h"

namespace bw {
namespace {

constexpr std::uint32_t MH_MAGIC_64 = 0xFEEDFACF;
constexpr std::uint32_t LC_CODE_SIGNATURE = 29;
constexpr std::uint32_t CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0;
constexpr std::uint32_t CSMAGIC_CODEDIRECTORY = 0xFADE0C02;
constexpr std::uint32_t CSSLOT_CODEDIRECTORY = 0;
constexpr std::uint8_t HASH_TYPE_SHA256 = 2;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using Bytes = std::span<const std::uint8_t>;

std::unexpected<std::string> reason(std::string_view text) { return std::unexpected(std::string(text)); }

// A u32 at `offset` when all four bytes lie inside.
std::optional<std::uint32_t> le32(Bytes b, std::uint64_t offset) {
  // Testing `offset > size` first keeps `size - offset` from wrapping; with size 10 and offset 8,
  // 10 - 8 = 2 < 4 gives no value.
  if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
  const std::uint8_t* p = b.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::optional<std::uint32_t> be32(Bytes b, std::uint64_t offset) {
  if (offset > b.size() || b.size() - offset < 4) return std::nullopt;
  const std::uint8_t* p = b.data() + offset;
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// x * 2^shift, saturated at the top of the range.
std::uint64_t shifted(std::uint64_t x, unsigned shift) {
  if (x == 0) return 0;
  // `x > U64_MAX >> shift` means bits would be shifted out: with shift 12, any x at or above 2^52
  // gives U64_MAX instead of a wrapped value.
  if (shift >= 64 || x > (U64_MAX >> shift)) return U64_MAX;
  return x << shift;
}

}  // namespace

std::expected<std::uint32_t, std::string> verify_code_pages(std::string_view bytes) {
  // Views the text's bytes without copying them and checks them the same way.
  return verify_code_pages(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::uint32_t, std::string> verify_code_pages(Bytes file) {
  const std::uint64_t length = file.size();
  // 32 bytes is the 64-bit header; a failed le32 compares unequal to the magic, and the length
  // check makes the read of ncmds at offset 16 below always succeed.
  if (length < 32 || le32(file, 0) != MH_MAGIC_64) return reason("不是有效的 Mac 应用文件");
  const std::uint32_t ncmds = *le32(file, 16);
  if (ncmds == 0) return reason("没有找到代码签名");

  // The load commands, bounded by the whole file rather than the header's
  // command area; a later signature command replaces an earlier one.
  std::uint64_t offset = 32;
  std::uint32_t dataoff = 0, datasize = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    const auto cmd = le32(file, offset);
    const auto cmdsize = le32(file, offset + 4);
    if (!cmd || !cmdsize) return reason("加载命令不完整");
    if (*cmd == LC_CODE_SIGNATURE) {
      const auto off = le32(file, offset + 8);
      const auto size = le32(file, offset + 12);
      if (!off || !size) return reason("签名位置缺失");
      dataoff = *off;
      datasize = *size;
    }
    if (*cmdsize == 0) return reason("加载命令长度为 0");
    offset += *cmdsize;  // at most 2^32 commands of under 2^32 bytes: no overflow
  }
  // dataoff stays 0 when no signature command was seen; the sum is done in 64 bits so a huge
  // datasize cannot wrap past the length check.
  if (dataoff == 0 || std::uint64_t{dataoff} + datasize > length) return reason("没有找到代码签名");

  const Bytes blob = file.subspan(dataoff, datasize);
  if (be32(blob, 0) != CSMAGIC_EMBEDDED_SIGNATURE) return reason("签名结构不对");
  const auto count = be32(blob, 8);
  if (!count) return reason("签名结构不完整");
  std::optional<std::uint32_t> directory_offset;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The blob header is 12 bytes (magic, length, count), followed by 8-byte index entries of type
    // then offset; the first code directory entry wins.
    const std::uint64_t entry = 12 + 8 * std::uint64_t{i};
    const auto type = be32(blob, entry);
    const auto at = be32(blob, entry + 4);
    if (!type || !at) return reason("签名目录不完整");
    if (*type == CSSLOT_CODEDIRECTORY) {
      directory_offset = *at;
      break;
    }
  }
  // An offset equal to the blob size leaves an empty directory, which the magic check below
  // rejects.
  if (!directory_offset || *directory_offset > blob.size()) return reason("签名里没有 CodeDirectory");

  const Bytes directory = blob.subspan(*directory_offset);
  if (be32(directory, 0) != CSMAGIC_CODEDIRECTORY) return reason("CodeDirectory 结构不对");
  // Every field read below lies within the first 40 bytes, so these dereferences cannot fail.
  if (directory.size() < 40) return reason("CodeDirectory 不完整");
  const std::uint32_t hash_offset = *be32(directory, 16);
  const std::uint32_t slots = *be32(directory, 28);
  const std::uint32_t code_limit = *be32(directory, 32);
  const std::uint8_t hash_size = directory[36];
  const std::uint8_t hash_type = directory[37];
  // A shift of 12 means 4096-byte pages; the modulo keeps the value below 64.
  const unsigned page_shift = directory[39] % 64;
  if (hash_type != HASH_TYPE_SHA256) return reason("签名不是 SHA-256");
  // With no slots there is nothing to hash; zero pages checked counts as success.
  if (slots == 0) return 0u;

  std::uint32_t mismatches = 0;
  for (std::uint32_t i = 0; i < slots; ++i) {
    const std::uint64_t slot_start = std::uint64_t{hash_offset} + std::uint64_t{i} * hash_size;
    const std::uint64_t slot_end = slot_start + hash_size;
    if (slot_end > directory.size()) return reason("签名哈希表不完整");
    const std::uint64_t page_start = shifted(i, page_shift);
    // Page i spans [i << shift, min(code_limit, (i + 1) << shift)); with shift 12 and code_limit
    // 10000, page 2 is 8192..10000, 1808 bytes.
    const std::uint64_t page_end = std::min<std::uint64_t>(code_limit, shifted(std::uint64_t{i} + 1, page_shift));
    // A code_limit below the page start makes the end precede the start; either case stops the
    // check before hashing.
    if (page_end < page_start || page_end > length) return reason("文件比签名覆盖范围短");
    // A hash of any other size cannot equal a SHA-256 digest, so it counts as a mismatch while
    // later slots are still bounds-checked.
    if (hash_size != 32) {
      ++mismatches;
      continue;
    }
    const Digest digest = sha256_digest(file.subspan(page_start, page_end - page_start));
    bool same = true;
    // slot_end was checked against the directory, so the 32 bytes compared here lie inside it.
    for (std::size_t k = 0; k < digest.size(); ++k) same = same && digest[k] == directory[slot_start + k];
    if (!same) ++mismatches;
  }
  // The text reports mismatched and total pages, e.g. "3/10".
  if (mismatches > 0) return reason(std::to_string(mismatches) + "/" + std::to_string(slots) + " 页内容与签名对不上");
  return slots;
}

}  // namespace bw
