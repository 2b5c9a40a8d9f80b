// The embedded page table as the windowed shell serves it: every file of the
// pages folder comes back unpacked byte for byte under "/<path>"; anything
// else is not found.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/gtk/page_table.h"

namespace bw::test {
namespace {

// Reads the whole file as raw bytes. Binary mode keeps the bytes exactly as they are on disk, so
// the comparison with the served page is exact.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageTable, ServesEveryFileUnpackedAndNothingElse) {
  const std::filesystem::path root = BW_SMOKE_PAGES_DIR;
  const PageTable table(embedded_pages());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The key is the path relative to the pages folder, with forward slashes and a leading slash:
    // a file at "assets/app-icon.png" is read as "/assets/app-icon.png".
    const std::string key = "/" + std::filesystem::relative(entry.path(), root).generic_string();
    auto served = table.read(key);
    ASSERT_TRUE(served.has_value()) << key;
    EXPECT_EQ(*served, file_bytes(entry.path())) << key;
  }
  ASSERT_GT(files, 0u);
  // Since every folder file was found, equal counts mean the table holds no extra entries.
  EXPECT_EQ(embedded_pages().size(), files);
  // Stored compressed: the table is smaller than what it serves.
  for (const EmbeddedFile& f : embedded_pages()) {
    // Only files over 512 bytes must shrink when stored; smaller ones may not gain from
    // compression.
    if (f.size > 512) {
      EXPECT_LT(f.stored.size(), f.size) << f.path;
    }
  }
  // Keys are exact: no root, no empty key, no missing leading slash or extra trailing slash, no
  // ".." and no case folding.
  for (const char* missing : {"/", "", "/nope.html", "shell.html", "/shell.html/", "/../shell.html", "/SHELL.HTML"}) {
    EXPECT_FALSE(table.read(missing).has_value()) << missing;
  }
}

TEST(PageTable, DamagedStoredBytesAreAnErrorNotAPage) {
  const std::uint8_t junk[] = {0xff, 0xfe, 0x00, 0x12};
  // The entry claims 40 unpacked bytes from four bytes that do not unpack, so read must give no
  // value.
  const EmbeddedFile files[] = {{"/broken.html", junk, 40}};
  EXPECT_FALSE(PageTable(files).read("/broken.html").has_value());
}

TEST(PageTable, ContentTypes) {
  EXPECT_EQ(PageTable::content_type("/shell.html"), "text/html; charset=utf-8");
  EXPECT_EQ(PageTable::content_type("/bridge.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(PageTable::content_type("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(PageTable::content_type("/assets/app-icon.png"), "image/png");
  EXPECT_EQ(PageTable::content_type("/assets/icons/x.svg"), "image/svg+xml");
  EXPECT_EQ(PageTable::content_type("/README"), "application/octet-stream");
}

TEST(AppIcon, IsOurOwn1024SquarePng) {
  const auto png = app_icon_png();
  // The header's width and height fields end at byte 24, so a shorter buffer could not be checked
  // below.
  ASSERT_GT(png.size(), 24u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // Reads a big-endian 32-bit number. Bytes 16 and 20 are the width and height in the header
  // chunk, which follows the 8-byte signature and that chunk's length and type.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(png[at]) << 24) | (std::uint32_t(png[at + 1]) << 16) | (std::uint32_t(png[at + 2]) << 8) |
           png[at + 3];
  };
  EXPECT_EQ(be32(16), 1024u);  // width
  EXPECT_EQ(be32(20), 1024u);  // height
  EXPECT_EQ(png[25], 6);       // RGBA
}

}  // namespace
}  // namespace bw::test
