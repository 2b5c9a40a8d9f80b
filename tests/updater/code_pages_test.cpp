/*
 * Checks the Mach-O code-page verifier against fixture binaries from make_macho. check() folds the
 * result into one string, "ok" plus the number of verified pages, or the error text, so each case
 * is one comparison. The tests cover a signed file with a short last page, altered bytes counted
 * per page, and one edit per structural field that must give its own reason.
 */
#include <gtest/gtest.h>

#include "support/macho_fixture.h"
#include "updater/code_pages.h"

namespace bw {
namespace {

using test::make_macho;
using test::MachoSpec;
using test::put_be32;
using test::put_le32;

std::string check(const std::string& bytes) {
  auto r = verify_code_pages(bytes);
  // Success gives the page count, not a flag, so a test can tell a file with zero slots from one
  // with four.
  return r ? "ok " + std::to_string(*r) : r.error();
}

TEST(CodePages, SignedFilePassesWithAShortLastPage) {
  const auto f = make_macho();
  // The default fixture has four pages of 4096 bytes, the last one short.
  EXPECT_EQ(f.slots, 4u);
  EXPECT_EQ(check(f.bytes), "ok 4");
  // Other page sizes, a code limit on a page boundary.
  EXPECT_EQ(check(make_macho({.code_limit = 8192, .page_shift = 10}).bytes), "ok 8");
  EXPECT_EQ(check(make_macho({.no_slots = true}).bytes), "ok 0");
}

TEST(CodePages, AlteredBytesAreCountedPerPage) {
  auto f = make_macho();
  // Byte 5000 lies in page 1 (4096 to 8191), so exactly one page mismatches.
  f.bytes[5000] ^= 1;
  EXPECT_EQ(check(f.bytes), "1/4 页内容与签名对不上");
  // Byte 100 is in page 0; with the byte below in page 3 that makes three altered pages of four.
  f.bytes[100] ^= 1;
  f.bytes[3 * 4096 + 999] ^= 1;  // the last byte of the short last page
  EXPECT_EQ(check(f.bytes), "3/4 页内容与签名对不上");
  // A byte past the code limit (inside the signature) is not hashed.
  auto g = make_macho();
  g.bytes[g.directory_offset + 44] ^= 1;  // the identifier
  EXPECT_EQ(check(g.bytes), "ok 4");
  // A hash size other than 32 makes every page a mismatch.
  auto h = make_macho({.hash_size = 20});
  EXPECT_EQ(check(h.bytes), "4/4 页内容与签名对不上");
}

TEST(CodePages, EachBrokenStructureHasItsReason) {
  const auto base = make_macho();
  const std::size_t blob = base.blob_offset;
  const std::size_t cd = base.directory_offset;
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases;
  auto edited = [&](auto edit) {
    std::string b = base.bytes;
    edit(b);
    return b;
  };
  // 31 bytes is one short of a 64-bit Mach-O header.
  cases.push_back({"short file", base.bytes.substr(0, 31), "不是有效的 Mac 应用文件"});
  cases.push_back({"universal magic", edited([](std::string& b) { put_be32(b, 0, 0xCAFEBABE); }), "不是有效的 Mac 应用文件"});
  cases.push_back({"no commands", edited([](std::string& b) { put_le32(b, 16, 0); }), "没有找到代码签名"});
  cases.push_back({"unsigned", make_macho({.with_signature = false}).bytes, "没有找到代码签名"});
  // The first command's size claims far more bytes than the file holds.
  cases.push_back({"command past the end", edited([](std::string& b) { put_le32(b, 36, 0x7FFFFFF0); }), "加载命令不完整"});
  cases.push_back({"zero cmdsize", edited([](std::string& b) { put_le32(b, 36, 0); }), "加载命令长度为 0"});
  // Cuts the file at 90 bytes and claims two commands, so the second, signature, command is
  // incomplete.
  cases.push_back({"signature command cut", [&] {
                     std::string b = base.bytes.substr(0, 90);
                     put_le32(b, 16, 2);
                     return b;
                   }(), "签名位置缺失"});
  cases.push_back({"dataoff 0", edited([](std::string& b) { put_le32(b, 88, 0); }), "没有找到代码签名"});
  cases.push_back({"blob past the end", edited([](std::string& b) { put_le32(b, 92, 0xFFFFFFFF); }), "没有找到代码签名"});
  cases.push_back({"blob magic", edited([&](std::string& b) { put_be32(b, blob, 0xFADE0C00); }), "签名结构不对"});
  cases.push_back({"blob of 8 bytes", edited([](std::string& b) { put_le32(b, 92, 8); }), "签名结构不完整"});
  // The index count of 3 needs 12 header bytes plus three 8-byte entries, 36 in all, but the
  // blob's size is cut to 28.
  cases.push_back({"index past the end", edited([&](std::string& b) {
                     put_be32(b, blob + 8, 3);
                     put_be32(b, blob + 20, 7);
                     put_le32(b, 92, 28);
                   }), "签名目录不完整"});
  cases.push_back({"no directory entry", edited([&](std::string& b) { put_be32(b, blob + 8, 1); }),
                   "签名里没有 CodeDirectory"});
  cases.push_back({"directory offset past the end", edited([&](std::string& b) { put_be32(b, blob + 24, 0xFFFFFF00); }),
                   "签名里没有 CodeDirectory"});
  cases.push_back({"directory magic", edited([&](std::string& b) { put_be32(b, cd, 0xFADE0C01); }), "CodeDirectory 结构不对"});
  cases.push_back({"directory too short", edited([&](std::string& b) {
                     // Leaves the blob 39 bytes past the directory's start, one short of the 40
                     // that the page-shift byte at cd + 39 needs.
                     put_le32(b, 92, static_cast<std::uint32_t>(cd - blob + 39));
                   }), "CodeDirectory 不完整"});
  cases.push_back({"sha-1", make_macho({.hash_type = 1}).bytes, "签名不是 SHA-256"});
  cases.push_back({"slot past the directory", edited([&](std::string& b) { put_be32(b, cd + 16, 0xFFFFFFF0); }),
                   "签名哈希表不完整"});
  // A slot whose page would start after the code limit.
  cases.push_back({"page after the code limit", make_macho({.extra_slots = 1}).bytes, "文件比签名覆盖范围短"});
  cases.push_back({"code limit past the file", edited([&](std::string& b) { put_be32(b, cd + 32, 0xFFFFFFFF); put_be32(b, cd + 28, 0x1000000); }),
                   "文件比签名覆盖范围短"});
  // A huge page shift: page i=1 starts beyond any size (saturated, no wrap).
  cases.push_back({"page shift 63", edited([&](std::string& b) { b[cd + 39] = 63; }), "文件比签名覆盖范围短"});
  // Every case must fail with exactly its reason; the case name is printed on mismatch.
  for (const Case& c : cases) EXPECT_EQ(check(c.bytes), c.reason) << c.what;
}

}  // namespace
}  // namespace bw
