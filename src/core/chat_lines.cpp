#include "core/chat_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/interrupt.h"
#include "core/utf8.h"

namespace zazava {

namespace {

std::string errno_text(int err) {
    return std::generic_category().message(err);
}

}  // namespace

int open_chat_file(const std::string& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. It means nothing for the regular
    // files that pass the check, and is cleared for them all the same.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error("cannot open '" + path + "': " + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot read '" + path + "': " + errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("cannot read '" + path + "': not a regular file");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

LineReader::LineReader(const std::string& path, bool check_lines, std::size_t max_line)
    : path_(path), buf_(kBlock), check_lines_(check_lines), max_line_(max_line) {
    fd_ = open_chat_file(path);
}

LineReader::~LineReader() {
    ::close(fd_);
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        std::size_t lf = find(lf_, '\n');
        std::size_t cr = find(cr_, '\r');
        std::size_t stop = std::min(lf, cr);
        if (stop != kNone) {
            if (stop == cr && cr + 1 == end_ && !eof_) {
                fill();  // a CR at the end of the block may be the first half of CR LF
                continue;
            }
            std::string_view text(buf_.data() + begin_, stop - begin_);
            begin_ = stop + 1;
            if (stop == cr && begin_ < end_ && buf_[begin_] == '\n') ++begin_;
            if (skipping_ || text.size() > max_line_) {
                finish_long_line(text);
                continue;
            }
            line = text;
            return take(line);
        }
        if (eof_) {
            if (begin_ == end_) {
                if (skipping_) finish_long_line({});  // the long line ended with the file
                return false;
            }
            std::string_view text(buf_.data() + begin_, end_ - begin_);
            begin_ = end_;
            if (skipping_ || text.size() > max_line_) {
                finish_long_line(text);
                continue;
            }
            line = text;
            return take(line);
        }
        if (end_ - begin_ > max_line_) {
            skipping_ = true;
            drop_checked_bytes();
        }
        fill();
    }
}

std::size_t LineReader::find(Finder& f, char c) {
    if (f.pos != kNone && f.pos >= begin_) return f.pos;
    std::size_t from = f.pos == kNone ? std::max(begin_, f.scanned) : begin_;
    f.pos = kNone;
    if (from < end_) {
        const void* hit = std::memchr(buf_.data() + from, c, end_ - from);
        if (hit) f.pos = static_cast<std::size_t>(static_cast<const char*>(hit) - buf_.data());
    }
    f.scanned = end_;
    return f.pos;
}

void LineReader::fill() {
    check_interrupt();
    if (begin_ > 0) {
        std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
        for (Finder* f : {&lf_, &cr_}) {
            if (f->pos != kNone && f->pos >= begin_) {
                f->pos -= begin_;
            } else if (f->pos != kNone) {
                *f = Finder{};  // passed: search again from the start of the data
            }
            f->scanned = f->scanned > begin_ ? f->scanned - begin_ : 0;
        }
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buf_.size()) {
        // One line longer than a block: grow, but not far past the longest line returned.
        buf_.resize(
            std::max(std::min(buf_.size() * 2, max_line_ + 2 * kBlock), buf_.size() + kBlock));
    }
    for (;;) {
        // One block at a time, so that the interrupt is looked at often.
        std::size_t room = std::min(buf_.size() - end_, kBlock);
        ssize_t got = ::read(fd_, buf_.data() + end_, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("cannot read '" + path_ + "': " + errno_text(errno));
        if (got == 0) eof_ = true;
        end_ += static_cast<std::size_t>(got);
        return;
    }
}

bool LineReader::take(std::string_view line) {
    ++line_number_;
    if (check_lines_) check_utf8(line);
    return true;
}

// The bytes of a line too long to return: check them and let them go, except for a UTF-8
// sequence cut short by the end of the data, which the next block completes.
void LineReader::drop_checked_bytes() {
    std::string_view data(buf_.data() + begin_, end_ - begin_);
    Utf8Prefix valid = valid_utf8_prefix(data);
    if (valid.invalid) utf8_error(static_cast<unsigned char>(data[valid.end]), line_number_ + 1);
    begin_ += valid.end;
}

void LineReader::finish_long_line(std::string_view rest) {
    skipping_ = false;
    ++line_number_;
    std::size_t bad = invalid_utf8_at(rest);
    if (bad != std::string_view::npos)
        utf8_error(static_cast<unsigned char>(rest[bad]), line_number_);
}

void LineReader::check_utf8(std::string_view line) const {
    std::size_t bad = invalid_utf8_at(line);
    if (bad != std::string_view::npos)
        utf8_error(static_cast<unsigned char>(line[bad]), line_number_);
}

void LineReader::utf8_error(unsigned char byte, std::size_t line_number) const {
    static const char* hex = "0123456789abcdef";
    throw std::runtime_error("'" + path_ + "' is not valid UTF-8 text: byte 0x" + hex[byte >> 4] +
                             hex[byte & 15] + " in line " + std::to_string(line_number));
}

}  // namespace zazava
