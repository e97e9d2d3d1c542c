// The command-line program: arguments, exit status, loading the settings, and its output.
#include <gtest/gtest.h>

#include "support/test_support.h"

using test_support::cli_path;
using test_support::CommandResult;
using test_support::lines_of;
using test_support::run_command;
using test_support::TempDir;
using test_support::write_file;

namespace {

CommandResult cli(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), cli_path());
    return run_command(args, dir.str());
}

TEST(CommandLine, HelpWorksWithoutSettings) {
    TempDir dir;
    for (const char* flag : {"-h", "--help"}) {
        CommandResult r = cli(dir, {flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Zazava Rodiri Vivozizad"), std::string::npos);
        EXPECT_NE(r.out.find("Twitch VOD URL or Local File Path"), std::string::npos);
        EXPECT_TRUE(r.err.empty());
    }
}

TEST(CommandLine, UsageErrorsExitWithTwo) {
    TempDir dir;
    write_file(dir / "config.json", "{}");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"a.mp4", "b.mp4"}, {"--verbose", "a.mp4"}, {"-x"}, {"--"}}) {
        CommandResult r = cli(dir, args);
        EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(CommandLine, SettingsThatCannotBeLoadedExitWithOneAndPrintNothing) {
    TempDir dir;
    CommandResult missing = cli(dir, {"video.mp4"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_FALSE(missing.err.empty());

    for (const char* content : {"[]", "", "{broken", "\"text\"", "3"}) {
        write_file(dir / "config.json", content);
        CommandResult r = cli(dir, {"video.mp4"});
        EXPECT_EQ(r.exit_code, 1) << content;
        EXPECT_TRUE(r.out.empty()) << content;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(CommandLine, AMissingLocalFileIsReportedAndExitsWithZero) {
    TempDir dir;
    write_file(dir / "config.json", "{}");
    CommandResult r = cli(dir, {"missing file \xC3\xA9.mp4"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out),
              (std::vector<std::string>{"Processing Source: missing file \xC3\xA9.mp4",
                                        "Step 1: Checking Local File...",
                                        "[ERROR] File not found: missing file \xC3\xA9.mp4"}));

    // A path that begins with a dash follows a double dash, untrimmed.
    r = cli(dir, {"--", "-odd.mp4 "});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines_of(r.out).back(), "[ERROR] File not found: -odd.mp4 ");
}

}  // namespace
