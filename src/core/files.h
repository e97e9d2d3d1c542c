// Small pieces of file handling that several stages share: an owned descriptor, a file that is
// removed when a scope ends, writing a whole buffer, files created new (never through a link),
// the write-then-rename that leaves either the old or the new content, and names beside a base.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace zazava {

// Owns one open file descriptor and closes it.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, reporting a failed close (a late write error) as std::filesystem_error.
    void close(const std::string& path_for_errors);

  private:
    int fd_ = -1;
};

// Removes a file when the scope ends, while armed. unlink removes a link of that name, never
// its target.
class RemoveOnExit {
  public:
    explicit RemoveOnExit(std::string path, bool armed = false)
        : path_(std::move(path)), armed_(armed) {}
    ~RemoveOnExit();
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool armed_;
};

// Writes all of `data`, retrying short writes and EINTR. Throws std::filesystem_error naming
// `path_for_errors`.
void write_all(int fd, const std::string& data, const std::string& path_for_errors);

// Creates `path` anew with `mode`: O_EXCL with O_NOFOLLOW refuses any existing entry, a
// symbolic link included, so nothing is ever written through a planted link. Throws
// std::filesystem_error ("cannot create <what>").
FileDescriptor create_new_file(const std::string& path, mode_t mode, const std::string& what);

// Replaces `path` with `content` so that a reader (or a crash) sees either the old file or the
// whole new one: a temporary file in the same folder, flushed to disk, renamed over `path`.
// A link at `path` is replaced, not followed.
void write_file_atomically(const std::string& path, const std::string& content, mode_t mode);

// The path without its extension (the last dot of the last component, when something other
// than a dot stands before it).
std::string path_base(const std::string& path);

// The first of base + suffix, in the order given, that exists.
std::optional<std::string> first_existing(const std::string& base,
                                          std::initializer_list<const char*> suffixes);

}  // namespace zazava
