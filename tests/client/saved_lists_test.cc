/*
 * Tests SavedLists, which keeps recents, favourites and seen replies in memory and mirrors each
 * list to its own file of fixed-size records under a data directory. Each test loads the lists
 * through the fixture and changes them. It then reads the files back after a flush, or reloads the
 * directory into a second instance to see what survives. The parameterised cases build damaged
 * files by hand and check how much loads, what is reported on stderr and whether the file may be
 * rewritten.
 */
#include "client/saved_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_io.h"

namespace mirvel::client {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// Puts the low 16 bits of place in bytes 1 and 2 and the heading in byte 17, which same_place
// ignores, so key(3) and key(3, 9) are the same place.
GestureKey key(uint32_t place, uint8_t heading = 0) {
  GestureKey k;
  k.bytes[0] = 0x20;
  k.bytes[1] = static_cast<uint8_t>(place);
  k.bytes[2] = static_cast<uint8_t>(place >> 8);
  k.bytes[17] = heading;
  return k;
}

// Distinct n give distinct digests, since the first four bytes hold n; the last byte is the same
// for every n.
schema::Digest digest(uint32_t n) {
  schema::Digest d{};
  std::memcpy(d.data(), &n, sizeof n);
  d[31] = 0xd1;
  return d;
}

class SavedListsTest : public testing::Test {
 protected:
  // Each test gets its own fresh directory under the system temp directory, named after a unique
  // temp sibling, so tests never see each other's files.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fs::path(file_io::unique_temp_sibling("saved-lists")).filename();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions come back first because one test leaves the directory without write
    // permission, and remove_all could not then delete its contents; errors are ignored.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path file(std::string_view name) const { return dir_ / name; }

  // What the file holds once the lists loaded last have written their changes.
  wire::Bytes read(std::string_view name) const {
    if (last_ && *last_) (*last_)->flush();
    // Reads at most 64 MiB (64 << 20 bytes); a missing or unreadable file fails the expectation
    // and yields empty bytes.
    auto bytes = file_io::read_prefix(file(name), size_t{64} << 20);
    EXPECT_TRUE(bytes) << name;
    return bytes ? *bytes : wire::Bytes{};
  }
  void write(std::string_view name, const wire::Bytes& bytes) const {
    ASSERT_TRUE(file_io::replace_file(file(name), bytes));
  }

  // Loads the lists, returning what they said on standard error.
  std::string load(std::optional<SavedLists>& out) {
    // The previous lists flush before the new ones load, so the new instance reads every change
    // the old one made rather than a file still waiting on a write.
    if (last_ && *last_) (*last_)->flush();
    testing::internal::CaptureStderr();
    // Remembered so read and the next load can flush these lists; out must outlive the test's
    // later reads.
    last_ = &out;
    out.emplace(dir_);
    return testing::internal::GetCapturedStderr();
  }

  // Names of leftover .tmp files in the directory; after a completed write there should be none.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
    return out;
  }

  fs::path dir_;
  // Null until the first load; read and load also check that the optional holds lists before
  // flushing.
  std::optional<SavedLists>* last_ = nullptr;
};

TEST_F(SavedListsTest, ListsComeBackAsSavedAndTheFilesHoldBareRecords) {
  std::optional<SavedLists> lists;
  EXPECT_EQ(load(lists), "");
  EXPECT_TRUE(lists->recents().empty());
  lists->note_recent(key(1));
  lists->note_recent(key(2));
  lists->toggle_favourite(key(7));
  lists->toggle_favourite(key(8));
  // The duplicate digest(1) counts once, so two new replies are reported.
  EXPECT_EQ(lists->mark_replies_seen(std::vector{digest(1), digest(2), digest(1)}), 2u);

  // Newest first, because key(2) was noted last; two bare 20-byte records make 40 bytes, with
  // nothing else in the file.
  EXPECT_EQ(read(kRecentsFileName), encode_keys(std::vector{key(2), key(1)}));
  EXPECT_EQ(read(kRecentsFileName).size(), 40u);
  EXPECT_EQ(read(kFavouritesFileName), encode_keys(std::vector{key(8), key(7)}));
  EXPECT_EQ(read(kSeenRepliesFileName), encode_digests(std::vector{digest(1), digest(2)}));
  EXPECT_TRUE(temp_files().empty());

  std::optional<SavedLists> again;
  EXPECT_EQ(load(again), "");
  EXPECT_EQ(again->recents(), (std::vector{key(2), key(1)}));
  EXPECT_EQ(again->favourites(), (std::vector{key(8), key(7)}));
  EXPECT_TRUE(again->is_reply_seen(digest(1)));
  EXPECT_TRUE(again->is_reply_seen(digest(2)));
  EXPECT_FALSE(again->is_reply_seen(digest(3)));
}

TEST_F(SavedListsTest, RecentsKeepOnePerPlaceNewestFirstAndAtMost24) {
  std::optional<SavedLists> lists;
  load(lists);
  for (uint32_t i = 0; i < 30; ++i)
    lists->note_recent(key(i));
  // With 30 notes and a cap of 24, keys 0 to 5 fall out: the newest is key(29) and the oldest kept
  // is key(29 - 23) = key(6).
  ASSERT_EQ(lists->recents().size(), kMaxRecents);
  EXPECT_EQ(lists->recents().front(), key(29));
  EXPECT_EQ(lists->recents().back(), key(6));

  // Another heading at a recent place: the same place, moved to the front with the new key.
  lists->note_recent(key(10, 0x33));
  // Place 10 was already among the 24, so the size stays at 24 and only the old entry is replaced.
  ASSERT_EQ(lists->recents().size(), kMaxRecents);
  EXPECT_EQ(lists->recents().front(), key(10, 0x33));
  EXPECT_EQ(std::count_if(lists->recents().begin(), lists->recents().end(),
                          [](const GestureKey& k) { return same_place(k, key(10)); }),
            1);
  EXPECT_EQ(read(kRecentsFileName), encode_keys(lists->recents()));
}

TEST_F(SavedListsTest, FavouriteToggledTwiceIsAsBeforeAndRewrittenBothTimes) {
  std::optional<SavedLists> lists;
  load(lists);
  lists->toggle_favourite(key(1));
  lists->toggle_favourite(key(2));
  const wire::Bytes before = read(kFavouritesFileName);

  // Favourites match by place, so key(3, 9) asks about the place of key(3).
  EXPECT_FALSE(lists->is_favourite(key(3, 9)));
  lists->toggle_favourite(key(3));
  EXPECT_TRUE(lists->is_favourite(key(3, 9)));
  EXPECT_EQ(read(kFavouritesFileName), encode_keys(std::vector{key(3), key(2), key(1)}));
  // Off again through a key of the same place drawn with another heading.
  lists->toggle_favourite(key(3, 9));
  EXPECT_FALSE(lists->is_favourite(key(3)));
  EXPECT_EQ(lists->favourites(), (std::vector{key(2), key(1)}));
  // Removing the newest favourite leaves the same bytes as before it was added.
  EXPECT_EQ(read(kFavouritesFileName), before);
}

// One damaged file: file must equal one of the list file name constants, since the test picks the
// list to check by comparing names; bytes is the file's length, which may end inside a record.
struct DamagedCase {
  std::string name;
  std::string file;
  size_t bytes;
  // Records that load, and what is said about the file.
  size_t loaded;
  std::string said;
  // Whether the list still writes its file this run.
  bool written;
};

class DamagedListFileTest : public SavedListsTest,
                            public testing::WithParamInterface<DamagedCase> {};

// A file is filled with records 1, 2, 3...: the loaded ones must be the first.
TEST_P(DamagedListFileTest, LoadsWhatIsWholeAndLeavesWhatItRefuses) {
  const DamagedCase& c = GetParam();
  const bool keys = c.file != kSeenRepliesFileName;
  // Key records and digest records differ in size: 20 and 32 bytes in the cases below.
  const size_t record = keys ? kKeyRecordBytes : kDigestRecordBytes;
  wire::Bytes bytes;
  // Whole records are appended until there are at least c.bytes. The resize then cuts off the
  // rest, leaving a partial record when c.bytes is not a multiple of the record size; 45 bytes of
  // keys, for example, are two whole records and 5 bytes of a third.
  for (uint32_t i = 0; bytes.size() < c.bytes; ++i) {
    wire::Bytes r =
        keys ? encode_keys(std::vector{key(i)}) : encode_digests(std::vector{digest(i)});
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  bytes.resize(c.bytes);
  write(c.file, bytes);

  std::optional<SavedLists> lists;
  const std::string said = load(lists);
  if (c.said.empty())
    EXPECT_EQ(said, "");
  else
    EXPECT_THAT(said, HasSubstr(c.said));

  if (c.file == kRecentsFileName) {
    ASSERT_EQ(lists->recents().size(), c.loaded);
    if (c.loaded > 0) {
      // Recents load in file order, so the last one loaded is the record at index loaded - 1.
      EXPECT_EQ(lists->recents()[c.loaded - 1], key(static_cast<uint32_t>(c.loaded - 1)));
    }
    // Each branch makes one change to its list so the file has a reason to be rewritten.
    lists->note_recent(key(60000));
  } else if (c.file == kFavouritesFileName) {
    ASSERT_EQ(lists->favourites().size(), c.loaded);
    lists->toggle_favourite(key(60000));
  } else {
    ASSERT_EQ(lists->seen_reply_count(), c.loaded);
    if (c.loaded > 0) {
      EXPECT_TRUE(lists->is_reply_seen(digest(static_cast<uint32_t>(c.loaded - 1))));
    }
    lists->mark_replies_seen(std::vector{digest(1'000'000)});
  }
  const wire::Bytes after = read(c.file);
  // A rewritten file holds only whole records and differs from the damaged one; a refused file
  // keeps its exact bytes.
  if (c.written) {
    EXPECT_EQ(after.size() % record, 0u);
    EXPECT_NE(after, bytes);
  } else {
    EXPECT_EQ(after, bytes) << "a refused file must stay as it was";
  }
}

// 70 bytes of digests are 2 records and 6 stray bytes; 600 bytes are 30 recents, more than the 24
// kept. An overlong favourites or seen list is refused outright and nothing loads. A full
// favourites list loads whole but stays unwritten because adding to it is refused. An empty file
// loads nothing, silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedListFileTest,
    testing::Values(
        DamagedCase{"RecentsWithPartialTail", "recents.bin", 45, 2, "5 byte(s) of a partial", true},
        DamagedCase{"RecentsOverlong", "recents.bin", 30 * 20, 24, "only the first 24 kept", true},
        DamagedCase{"SeenExact", "replies.seen", 64, 2, "", true},
        DamagedCase{"SeenWithPartialTail", "replies.seen", 70, 2, "6 byte(s) of a partial", true},
        DamagedCase{"SeenOverlong", "replies.seen", (kMaxSeenReplies + 1) * 32, 0,
                    "not a list of ours", false},
        DamagedCase{"FavouritesFull", "favourites.bin", kMaxFavourites * 20, kMaxFavourites, "",
                    false},
        DamagedCase{"FavouritesOverlong", "favourites.bin", kMaxFavourites * 20 + 20, 0,
                    "not a list of ours", false},
        DamagedCase{"EmptyFavourites", "favourites.bin", 0, 0, "", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(SavedListsTest, AFullFavouritesListRefusesANewOneButStillLetsOneGo) {
  wire::Bytes bytes;
  for (uint32_t i = 0; i < kMaxFavourites; ++i) {
    auto r = encode_keys(std::vector{key(i)});
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  write(kFavouritesFileName, bytes);
  std::optional<SavedLists> lists;
  load(lists);
  testing::internal::CaptureStderr();
  // A new favourite on a full list is refused and reported, and the file keeps its bytes.
  EXPECT_FALSE(lists->toggle_favourite(key(60000)));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("remove one"));
  EXPECT_EQ(read(kFavouritesFileName), bytes);
  // Removing an existing favourite still works and drops one 20-byte record.
  EXPECT_TRUE(lists->toggle_favourite(key(0)));
  EXPECT_EQ(read(kFavouritesFileName).size(), bytes.size() - 20);
}

TEST_F(SavedListsTest, AFileThatCannotBeReadIsLeftAloneAndTheListLivesInMemory) {
  // A directory where the file should be: not ours to replace.
  fs::create_directory(file(kFavouritesFileName));
  std::optional<SavedLists> lists;
  // The list still works in memory, and the directory in the file's place is left where it is.
  EXPECT_THAT(load(lists), HasSubstr("unreadable"));
  lists->toggle_favourite(key(4));
  EXPECT_TRUE(lists->is_favourite(key(4)));
  EXPECT_TRUE(fs::is_directory(file(kFavouritesFileName)));
}

TEST_F(SavedListsTest, WithoutADataDirectoryTheListsWorkInMemoryOnly) {
  // With no data directory, no file is read or written.
  SavedLists lists(std::nullopt);
  lists.note_recent(key(1));
  lists.toggle_favourite(key(2));
  EXPECT_EQ(lists.mark_replies_seen(std::vector{digest(5)}), 1u);
  EXPECT_EQ(lists.recents(), std::vector{key(1)});
  EXPECT_TRUE(lists.is_favourite(key(2)));
  EXPECT_TRUE(lists.is_reply_seen(digest(5)));
}

TEST_F(SavedListsTest, AnUnwritableDirectoryIsReportedOnceAndTheNextStartIsEmpty) {
  // Root writes through permission bits; /proc/self reads as a directory without our files in
  // which nothing can be created.
  const fs::path dir = ::geteuid() == 0 ? fs::path("/proc/self") : dir_;
  if (dir == dir_) fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  testing::internal::CaptureStderr();
  // Constructed directly rather than through load, so last_ stays unset and read is not used here.
  std::optional<SavedLists> lists(dir);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  lists->note_recent(key(1));
  lists->note_recent(key(2));
  lists->flush();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr("recents.bin not saved"));
  // Two failed saves of recents give one report: the first and last "not saved" are at the same
  // position.
  EXPECT_EQ(said.find("not saved"), said.rfind("not saved")) << said;
  EXPECT_EQ(lists->recents(), (std::vector{key(2), key(1)}));

  // Nothing reached disk, so a fresh instance on the same directory starts with no recents.
  EXPECT_TRUE(SavedLists(dir).recents().empty());
}

TEST_F(SavedListsTest, StaleTemporaryFilesAreClearedAtStartAndFreshOnesKept) {
  // Temp siblings named as a writer would name them for the recents and seen replies files.
  const fs::path stale = file_io::unique_temp_sibling(file(kRecentsFileName));
  const fs::path fresh = file_io::unique_temp_sibling(file(kSeenRepliesFileName));
  std::ofstream(stale) << "half";
  std::ofstream(fresh) << "half";
  // An hour and more ago: a writer that died, not one still writing.
  struct utimbuf old {
    1'000'000'000, 1'000'000'000
  };
  // Back-dates the stale file's access and modification times far into the past; the fresh one
  // keeps the time it was written.
  ASSERT_EQ(::utime(stale.c_str(), &old), 0);

  std::optional<SavedLists> lists;
  load(lists);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  // The half-written recents temp file is not taken as the recents list.
  EXPECT_TRUE(lists->recents().empty());
}

TEST_F(SavedListsTest, SeenRepliesAreBoundedOldestOutAndRewrittenOnlyWhenSomethingIsNew) {
  std::optional<SavedLists> lists;
  load(lists);
  std::vector<schema::Digest> batch;
  for (uint32_t i = 0; i < kMaxSeenReplies + 3; ++i)
    batch.push_back(digest(i));
  // Every digest in the batch is new, so all kMaxSeenReplies + 3 count, though only
  // kMaxSeenReplies are kept; digests 0, 1 and 2, the oldest, drop out.
  EXPECT_EQ(lists->mark_replies_seen(batch), batch.size());
  EXPECT_EQ(lists->seen_reply_count(), kMaxSeenReplies);
  EXPECT_FALSE(lists->is_reply_seen(digest(2)));
  EXPECT_TRUE(lists->is_reply_seen(digest(3)));
  const wire::Bytes saved = read(kSeenRepliesFileName);
  ASSERT_EQ(saved.size(), kMaxSeenReplies * 32);
  // The file is oldest first: its first 32-byte record is digest(3).
  EXPECT_EQ(wire::Bytes(saved.begin(), saved.begin() + 32), encode_digests(std::vector{digest(3)}));

  // Nothing new: the file is not touched (a marker written in its place survives).
  write(kSeenRepliesFileName, {1, 2, 3});
  // digest(5) and digest(kMaxSeenReplies) are both still kept, since the kept range runs from 3 to
  // kMaxSeenReplies + 2, so nothing is new and the return is 0.
  EXPECT_EQ(lists->mark_replies_seen(std::vector{digest(5), digest(kMaxSeenReplies)}), 0u);
  EXPECT_EQ(read(kSeenRepliesFileName), (wire::Bytes{1, 2, 3}));

  // The bounded list reloads whole.
  lists->mark_replies_seen(std::vector{digest(2)});
  // Adding digest(2) pushes out digest(3), the oldest, and rewrites the whole file over the
  // marker; the reload then reads it back at full length.
  std::optional<SavedLists> again;
  EXPECT_EQ(load(again), "");
  EXPECT_EQ(again->seen_reply_count(), kMaxSeenReplies);
  EXPECT_TRUE(again->is_reply_seen(digest(2)));
  EXPECT_FALSE(again->is_reply_seen(digest(3)));
}

// Bytes 17 to 19 may differ between keys of the same place; byte 16 and the place bytes may not.
TEST(SamePlace, IgnoresHeadingAndReservedBytesOnly) {
  GestureKey a = key(1), b = key(1);
  b.bytes[17] = 1;
  b.bytes[18] = 2;
  b.bytes[19] = 3;
  EXPECT_TRUE(same_place(a, b));
  b.bytes[16] = 1;
  EXPECT_FALSE(same_place(a, b));
  EXPECT_FALSE(same_place(key(1), key(2)));
}

}  // namespace
}  // namespace mirvel::client
