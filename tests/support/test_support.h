// Helpers shared by the tests: temporary folders, running programs, making media fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Makes `dir` the working directory for the lifetime of the object.
class ScopedChdir {
  public:
    explicit ScopedChdir(const std::filesystem::path& dir);
    ~ScopedChdir();

  private:
    std::filesystem::path previous_;
};

struct CommandResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;      // the signal that ended it, if any
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH) with an argument vector, in `cwd` when given, with no
// standard input, and captures both output streams.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& cwd = "");

// Runs the ffmpeg program to make a fixture: `ffmpeg -y -v error <args>`. Fails the test (and
// throws) when it does not succeed.
void make_media(const std::vector<std::string>& args);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Splits text into lines (without their line breaks).
std::vector<std::string> lines_of(const std::string& text);

// The command-line program under test.
inline const char* cli_path() {
    return ZAZAVA_CLI_PATH;
}

}  // namespace test_support
