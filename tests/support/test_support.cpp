/*
 * Provides test helpers: a self-removing temporary folder, a scoped working-directory change,
 * running a program with captured output, and building media fixtures with ffmpeg. run_command
 * forks, redirects the child's output streams into files inside a private TempDir, and reads those
 * files back after the child ends. make_media and the file helpers build on run_command and
 * read_file.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zazava-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write rights that a test may have taken away, so that removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped, so permissions are never changed outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// The old directory is saved before the change, so the destructor can return to it; a failure
// there is ignored.
ScopedChdir::ScopedChdir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
    std::error_code ec;
    fs::current_path(previous_, ec);
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& cwd) {
    // The capture folder and its files are removed when this function returns, after both outputs
    // are read.
    TempDir capture;
    std::string out_path = (capture / "out").string();
    std::string err_path = (capture / "err").string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard input is /dev/null, so a program that reads it sees end of file instead of
        // waiting.
        int devnull = ::open("/dev/null", O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(devnull, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Exit code 127 reports a chdir or exec failure to the parent.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // waitpid is retried until it succeeds, for example after an interrupted call.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    CommandResult r;
    // exit_code stays -1 when a signal ended the child.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    // Output goes to files rather than pipes, so waiting for the child first cannot leave it
    // blocked on a full pipe.
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

void make_media(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = run_command(argv);
    if (r.exit_code != 0) {
        // ADD_FAILURE marks the test failed even if a caller catches the exception.
        ADD_FAILURE() << "ffmpeg failed to make a fixture: " << r.err;
        throw std::runtime_error("ffmpeg failed: " + r.err);
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// getline drops each "\n", and a final newline adds no empty line; a "\r" stays in the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace test_support
