// The pre-authorisation store: reading preauth.json tolerantly, appending
// without duplicates, and never losing stored entries to a damaged file.
#include "account/preauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "foundation/file_io.h"
#include "support/temp_dir.h"

namespace bw::test {
namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

class Preauth : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp.path() / "config"; }
  std::filesystem::path file() const { return dir() / "preauth.json"; }
  std::string content() const { return read_text_file(file()).value_or("<missing>"); }
  void put(std::string_view text) {
    ASSERT_TRUE(create_dir_all(dir()).has_value());
    ASSERT_TRUE(write_text_file(file(), text).has_value());
  }
  TempDir tmp;
  // Lines the store logs go to the engine log of this folder.
  ScopedEnv config_env{"BRINDLEWAVE_CONFIG_DIR", (tmp.path() / "config").string()};
};

TEST_F(Preauth, FirstAdditionCreatesTheFolderAndAnOwnerOnlyFile) {
  EXPECT_TRUE(load_preauth(dir()).empty());
  auto added = save_preauth(dir(), {"dev1", kDigestA, "Phone"});
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_TRUE(*added);
  EXPECT_EQ(content(),
            "{\n  \"grants\": [\n    {\n      \"device_id\": \"dev1\",\n      \"digest\": \"" + kDigestA +
                "\",\n      \"name\": \"Phone\"\n    }\n  ]\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_preauth(dir()), (std::vector<PreauthEntry>{{"dev1", kDigestA, "Phone"}}));
}

TEST_F(Preauth, AnEntryWithAStoredDigestIsNotAddedAndTheFileIsUntouched) {
  ASSERT_TRUE(save_preauth(dir(), {"dev1", kDigestA, "Phone"}).has_value());
  const std::string before = content();
  auto again = save_preauth(dir(), {"dev2", kDigestA, "Other"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_EQ(content(), before);
  // A digest differing only in case is another digest (byte for byte).
  auto upper = save_preauth(dir(), {"dev3", std::string(64, 'A'), "Upper"});
  ASSERT_TRUE(upper.has_value());
  EXPECT_TRUE(*upper);
  EXPECT_EQ(load_preauth(dir()).size(), 2u);
}

TEST_F(Preauth, ReadingSkipsUnusableElementsAndAdditionDropsThem) {
  put(R"({"grants": [
        {"device_id": "dev1", "digest": ")" + kDigestA + R"(", "name": "Phone"},
        {"device_id": "dev2", "digest": "x"},
        {"device_id": 3, "digest": "y", "name": "n"},
        "text",
        {"name": "Tablet", "digest": ")" + kDigestB + R"(", "device_id": "dev4", "extra": true}
      ]})");
  EXPECT_EQ(load_preauth(dir()),
            (std::vector<PreauthEntry>{{"dev1", kDigestA, "Phone"}, {"dev4", kDigestB, "Tablet"}}));
  ASSERT_TRUE(save_preauth(dir(), {"dev5", std::string(64, 'c'), "Laptop"}).value_or(false));
  EXPECT_EQ(load_preauth(dir()), (std::vector<PreauthEntry>{{"dev1", kDigestA, "Phone"},
                                                            {"dev4", kDigestB, "Tablet"},
                                                            {"dev5", std::string(64, 'c'), "Laptop"}}));
  EXPECT_EQ(content().find("dev2"), std::string::npos);
}

TEST_F(Preauth, FilesWithoutAUsableListReadAsEmpty) {
  for (const char* text : {"", "{", "[]", "{}", R"({"grants": 5})", R"({"grants": {}})", "null"}) {
    put(text);
    EXPECT_TRUE(load_preauth(dir()).empty()) << text;
  }
}

// A file that is there but cannot be parsed may hold entries a later version
// (or a careful user) can still recover: an addition sets it aside under a
// new name, unchanged, and stores the grant in a fresh file, so one damaged
// file does not block every later grant.
TEST_F(Preauth, ADamagedFileIsSetAsideAndTheGrantStored) {
  const std::string torn = R"({"grants": [{"device_id": "dev1", "digest": ")" + kDigestA + R"(", "na)";
  for (const std::string& damaged : {torn, std::string()}) {
    SCOPED_TRACE(damaged.empty() ? "empty" : "torn");
    std::filesystem::remove_all(dir());
    put(damaged);
    auto result = save_preauth(dir(), {"dev2", kDigestB, "New"});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_TRUE(*result);
    EXPECT_EQ(load_preauth(dir()), (std::vector<PreauthEntry>{{"dev2", kDigestB, "New"}}));
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir())) {
      if (e.path().filename().string().starts_with("preauth.json.damaged-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text_file(aside[0]).value_or("<missing>"), damaged);
    const std::string log = read_text_file(dir() / "logs" / "engine.log").value_or("");
    EXPECT_NE(log.find("preauth.json could not be parsed"), std::string::npos) << log;
  }
}

TEST_F(Preauth, AnUnreadableFileIsNeverOverwrittenByAnAddition) {
  // A folder where the file should be cannot be read as a file.
  ASSERT_TRUE(create_dir_all(file()).has_value());
  auto result = save_preauth(dir(), {"dev2", kDigestB, "New"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text.rfind("预授权记录保存失败：", 0), 0u) << result.error().text;
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}

TEST_F(Preauth, AFolderThatCannotBeCreatedGivesTheFolderText) {
  put("");  // makes dir()
  const std::filesystem::path blocked = dir() / "not-a-folder";
  ASSERT_TRUE(write_text_file(blocked, "x").has_value());
  auto result = save_preauth(blocked / "config", {"dev1", kDigestA, "Phone"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text.rfind("配置目录创建失败：", 0), 0u) << result.error().text;
}

TEST_F(Preauth, ConcurrentAdditionsInOneProcessAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      const std::string digest(64, static_cast<char>('0' + i));
      EXPECT_TRUE(save_preauth(dir(), {"dev" + std::to_string(i), digest, "n"}).value_or(false));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_preauth(dir()).size(), 8u);
}

}  // namespace
}  // namespace bw::test
