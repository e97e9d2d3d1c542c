/*
 * Implements the shared file helpers on raw POSIX calls, turning the errno of a failing call into
 * a std::filesystem_error through throw_errno. write_file_atomically composes the others: a
 * temporary file owned by FileDescriptor and guarded by RemoveOnExit, filled with write_all,
 * flushed, closed and renamed over the target. path_base and first_existing only build and test
 * names.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zazava {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const std::string& path, int error) {
    throw fs::filesystem_error(what, fs::path(path),
                               std::error_code(error, std::generic_category()));
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor it held before taking the other's, so a move never leaks one; a self-move
// leaves it untouched.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

void FileDescriptor::close(const std::string& path_for_errors) {
    if (fd_ < 0) return;
    // The descriptor is gone whatever close returns; retrying could close someone else's.
    const int ret = ::close(release());
    if (ret != 0 && errno != EINTR) throw_errno("cannot write", path_for_errors, errno);
}

RemoveOnExit::~RemoveOnExit() {
    if (armed_) ::unlink(path_.c_str());
}

void write_all(int fd, const std::string& data, const std::string& path_for_errors) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("cannot write", path_for_errors, errno);
        done += static_cast<std::size_t>(n);
    }
}

FileDescriptor create_new_file(const std::string& path, mode_t mode, const std::string& what) {
    FileDescriptor fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) throw_errno("cannot create " + what, path, errno);
    return fd;
}

void write_file_atomically(const std::string& path, const std::string& content, mode_t mode) {
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary sits in the target's own folder so rename stays within one filesystem; for
    // "cfg/a.json" it is "cfg/.a.json.XXXXXX" with the Xs filled in by mkostemp.
    std::string tmp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    FileDescriptor fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd.valid()) throw_errno("cannot create a temporary file beside", path, errno);
    RemoveOnExit remove_tmp(tmp, true);
    if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set the rights of", tmp, errno);
    write_all(fd.get(), content, tmp);
    // The data reaches disk before the name points to it, and closing reports any late write error
    // before the rename.
    if (::fsync(fd.get()) != 0) throw_errno("cannot write", tmp, errno);
    fd.close(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("cannot replace", path, errno);
    // After the rename the temporary name no longer exists, so removal is turned off; any earlier
    // throw removes it.
    remove_tmp.disarm();
}

std::string path_base(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    std::size_t comp_start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.find_last_of('.');
    // For "dir/clip.mp4" this gives "dir/clip"; "a.b/c" and ".bashrc" come back whole.
    if (dot == std::string::npos || dot < comp_start) return path;
    for (std::size_t i = comp_start; i < dot; ++i)
        if (path[i] != '.') return path.substr(0, dot);
    return path;
}

std::optional<std::string> first_existing(const std::string& base,
                                          std::initializer_list<const char*> suffixes) {
    for (const char* suffix : suffixes) {
        std::error_code ec;
        const std::string candidate = base + suffix;
        if (fs::exists(fs::path(candidate), ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace zazava
