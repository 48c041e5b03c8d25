/*
 * Tests file helpers in a fresh temporary directory per test. replace_file must write the whole
 * content and leave no extra file, and read_prefix must cap its read and refuse directories and
 * FIFOs. write_new_synced must create a file with the given mode and never overwrite one that
 * exists.
 */
#include "base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mirvel::file_io {
namespace {

namespace fs = std::filesystem;

class FileIo : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mirvel-file-io-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Sorted so that comparisons do not depend on directory iteration order; any leftover temporary
  // file would show up in this list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(FileIo, ReplaceWritesWholeContentAndLeavesNoTempFile) {
  fs::path p = dir_ / "table.bin";
  std::vector<uint8_t> first(100000, 7), second{1, 2, 3};
  ASSERT_TRUE(replace_file(p, first));
  EXPECT_EQ(*read_prefix(p, 1 << 20), first);
  bool in_place = false;
  // The fourth argument reports whether the replace happened in place. It is expected set after
  // replacing an existing file and cleared after a failure.
  ASSERT_TRUE(replace_file(p, second, 0666, &in_place));
  EXPECT_TRUE(in_place);
  EXPECT_EQ(*read_prefix(p, 1 << 20), second);
  EXPECT_EQ(names(), std::vector<std::string>{"table.bin"});
}

TEST_F(FileIo, FailedReplaceKeepsTheOldFileAndCleansUp) {
  fs::path p = dir_ / "table.bin";
  ASSERT_TRUE(replace_file(p, std::vector<uint8_t>{9}));
  // A directory in the way of the rename: the old content must survive.
  fs::path blocked = dir_ / "sub";
  fs::create_directories(blocked / "x");
  bool in_place = true;
  // Replacing a path that is a non-empty directory must fail. in_place starts true so the call is
  // seen to clear it, and the earlier file must keep its single byte.
  EXPECT_FALSE(replace_file(blocked, std::vector<uint8_t>{1}, 0666, &in_place));
  EXPECT_FALSE(in_place);
  EXPECT_EQ(*read_prefix(p, 10), std::vector<uint8_t>{9});
  EXPECT_EQ(names(), (std::vector<std::string>{"sub", "table.bin"}));
}

TEST_F(FileIo, ReadPrefixIsBoundedAndRefusesWhatIsNotAFile) {
  fs::path p = dir_ / "big";
  std::ofstream(p) << std::string(5000, 'a');
  EXPECT_EQ(read_prefix(p, 10)->size(), 10u);
  EXPECT_EQ(read_prefix(p, 1 << 20)->size(), 5000u);
  EXPECT_EQ(read_prefix(dir_ / "missing", 10).error().kind(), ErrorKind::NotFound);
  // Passing the directory itself must fail rather than return empty content.
  EXPECT_FALSE(read_prefix(dir_, 10));
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_prefix(fifo, 10));  // must not wait for a writer
  // procfs reports size 0 but has content.
  EXPECT_FALSE(read_prefix("/proc/self/mounts", 1 << 20)->empty());
}

TEST_F(FileIo, NewSyncedFileNeverReplacesAndHonoursMode) {
  fs::path p = dir_ / "key";
  ASSERT_TRUE(write_new_synced(p, std::vector<uint8_t>{1}, 0600));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(write_new_synced(p, std::vector<uint8_t>{2}, 0600).error().kind(),
            ErrorKind::AlreadyExists);
  EXPECT_EQ(*read_prefix(p, 10), std::vector<uint8_t>{1});
}

}  // namespace
}  // namespace mirvel::file_io
