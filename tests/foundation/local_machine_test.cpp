/*
 * Checks how a host-name buffer becomes the local machine's display name, and how
 * local_machine_info pairs that name with the fixed os "macos" and a size from a replaceable
 * display-size provider.
 */
#include "foundation/local_machine.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace bw {
namespace {

TEST(LocalNameFromHost, Cases) {
  struct Case {
    std::string buffer;
    std::string want;
  };
  // The cases show these rules: the buffer ends at its first NUL, and one trailing lowercase
  // ".local" is removed. An empty, blank or non-UTF-8 result falls back to one fixed name.
  // Otherwise spaces, case and full length are kept.
  const Case cases[] = {
      {std::string("studio.local\0\0\0", 15), "studio"},
      {std::string("mac\0garbage", 11), "mac"},
      {"studio", "studio"},
      {"a.local.local", "a.local"},
      {"Studio.LOCAL", "Studio.LOCAL"},
      {"办公室的Mac.local", "办公室的Mac"},
      {" studio ", " studio "},
      {".local", "本机"},
      {"", "本机"},
      {std::string(256, '\0'), "本机"},
      {" \t.local", "本机"},
      {"\xe3\x80\x80", "本机"},  // ideographic space
      {"bad\xff.local", "本机"},
      {std::string(256, 'x'), std::string(256, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(local_name_from_host(c.buffer), c.want) << c.buffer;
}

TEST(LocalMachineInfo, NameFromHostOsMacosSizeFromProvider) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf), 0);
  // The whole zeroed 256-byte buffer is passed, so the cut at the first NUL does the trimming.
  const std::string host_name = local_name_from_host(std::string_view(buf, sizeof buf));

  set_display_size_provider({});
  EXPECT_EQ(local_machine_info(), (LocalMachineInfo{host_name, "macos", 0, 0}));

  set_display_size_provider([] { return DisplaySize{3024, 1964}; });
  EXPECT_EQ(local_machine_info(), (LocalMachineInfo{host_name, "macos", 3024, 1964}));

  // Half a size is no size.
  set_display_size_provider([] { return DisplaySize{3024, 0}; });
  EXPECT_EQ(local_machine_info().width, 0u);
  set_display_size_provider([] { return DisplaySize{0, 1964}; });
  EXPECT_EQ(local_machine_info().height, 0u);

  // A provider that throws counts as no size.
  set_display_size_provider([]() -> DisplaySize { throw std::runtime_error("display gone"); });
  EXPECT_EQ(local_machine_info().width, 0u);
  set_display_size_provider({});
}

}  // namespace
}  // namespace bw
