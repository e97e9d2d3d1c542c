// The shared file pieces: new files never go through a link, the write-then-rename leaves the
// whole new content and nothing else, the guard removes, and the name search keeps its order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace test_support;

// Three names are tried, a plain file, a link to it and a link whose target is absent, and each
// must make create_new_file throw, so any existing entry is refused, even a dangling link.
TEST(Files, NewFileRefusesAnyExistingEntryAndNeverWritesThroughALink) {
    TempDir dir;
    write_file(dir / "target", "keep me");
    fs::create_symlink(dir / "target", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    for (const char* name : {"target", "link", "dangling"}) {
        EXPECT_THROW(zazava::create_new_file((dir / name).string(), 0600, "a test file"),
                     fs::filesystem_error)
            << name;
    }
    // The target keeps its bytes and the dangling link's target is never created, so nothing was
    // written through either link.
    EXPECT_EQ(read_file(dir / "target"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // On a fresh name the call returns an open descriptor, and the file gets the 0600 mode checked
    // below.
    zazava::FileDescriptor fd =
        zazava::create_new_file((dir / "new").string(), 0600, "a test file");
    zazava::write_all(fd.get(), "written", (dir / "new").string());
    fd.close((dir / "new").string());
    // After close(path) the descriptor reports itself invalid.
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(read_file(dir / "new"), "written");
    // Masking with perms::all compares only the permission bits; 0600 is owner read plus owner
    // write.
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Files, AtomicWriteReplacesTheFileOrALinkAndLeavesNoTemporaryFile) {
    TempDir dir;
    write_file(dir / "elsewhere", "the link's target");
    fs::create_symlink(dir / "elsewhere", dir / "settings");
    // The write replaces the link itself with a regular file and leaves the link's old target
    // untouched.
    zazava::write_file_atomically((dir / "settings").string(), "new content", 0600);
    EXPECT_FALSE(fs::is_symlink(dir / "settings"));
    EXPECT_EQ(read_file(dir / "settings"), "new content");
    EXPECT_EQ(read_file(dir / "elsewhere"), "the link's target");
    EXPECT_EQ(fs::status(dir / "settings").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    zazava::write_file_atomically((dir / "settings").string(), "again", 0644);
    EXPECT_EQ(read_file(dir / "settings"), "again");
    // Exactly two entries afterwards shows that neither write left a temporary file beside the
    // result.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2);  // settings and elsewhere

    // A missing parent folder makes the write throw rather than create the folders.
    EXPECT_THROW(zazava::write_file_atomically((dir / "no/folder/x").string(), "x", 0600),
                 fs::filesystem_error);
}

TEST(Files, RemoveOnExitRemovesOnlyWhileArmedAndNeverALinksTarget) {
    TempDir dir;
    write_file(dir / "a", "a");
    write_file(dir / "b", "b");
    write_file(dir / "target", "t");
    fs::create_symlink(dir / "target", dir / "link");
    {
        zazava::RemoveOnExit a((dir / "a").string(), true);
        zazava::RemoveOnExit b((dir / "b").string(), true);
        b.disarm();
        zazava::RemoveOnExit link((dir / "link").string(), true);
    }
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_TRUE(fs::exists(dir / "b"));
    // symlink_status checks the link entry itself, since exists on the path alone would follow it
    // to the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
    EXPECT_TRUE(fs::exists(dir / "target"));
}

TEST(Files, FirstExistingFollowsTheOrderGiven) {
    TempDir dir;
    const std::string base = (dir / "rec").string();
    // The suffixes are tried in the order given, and the first base plus suffix that exists wins,
    // or nullopt when none does.
    EXPECT_EQ(zazava::first_existing(base, {".json", ".chat.json"}), std::nullopt);
    write_file(base + ".chat.json", "");
    EXPECT_EQ(zazava::first_existing(base, {".json", ".chat.json"}), base + ".chat.json");
    write_file(base + ".json", "");
    EXPECT_EQ(zazava::first_existing(base, {".json", ".chat.json"}), base + ".json");
    EXPECT_EQ(zazava::first_existing(base, {".chat.json", ".json"}), base + ".chat.json");
}
