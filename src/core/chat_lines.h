// The lines of a chat replay file, read in blocks: what both chat readers stand on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zazava {

// Opens a chat file for reading. Only a regular file will do: a FIFO, a device or a folder
// would hang the reader or feed it without end, so they are refused with an error. Returns
// the descriptor (close-on-exec); throws std::runtime_error.
int open_chat_file(const std::string& path);

// Reads a file line by line. A line ends at LF, CR LF or a lone CR. Every line must be valid
// UTF-8, and the first one that is not ends the reading with an error: checked here, or by the
// caller (check_utf8) when its own scan of the line already covers most of them.
//
// A line longer than `max_line` bytes is passed over without being returned (its UTF-8 still
// checked), so memory stays bounded whatever the file holds. The console interrupt is checked
// before every block read.
class LineReader {
  public:
    static constexpr std::size_t kDefaultMaxLine = std::size_t{16} << 20;

    explicit LineReader(const std::string& path, bool check_lines = true,
                        std::size_t max_line = kDefaultMaxLine);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line break; valid until the next call. False at the end.
    bool next(std::string_view& line);

    // The number of the line last returned (or passed over), counting from 1.
    std::size_t line_number() const { return line_number_; }

    // Throws when `line`, the line last returned, is not valid UTF-8.
    void check_utf8(std::string_view line) const;

  private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    // Where the next occurrence of a byte lies (pos, or kNone when there is none before
    // `scanned`), so that each byte of the buffer is searched once per terminator kind.
    struct Finder {
        std::size_t pos = kNone;
        std::size_t scanned = 0;
    };

    std::size_t find(Finder& f, char c);
    void fill();
    bool take(std::string_view line);
    void drop_checked_bytes();
    void finish_long_line(std::string_view rest);
    [[noreturn]] void utf8_error(unsigned char byte, std::size_t line_number) const;

    std::string path_;
    int fd_ = -1;
    std::vector<char> buf_;
    bool check_lines_;
    std::size_t max_line_;
    std::size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipping_ = false;  // the bytes from begin_ belong to a line too long to return
    Finder lf_, cr_;
    std::size_t line_number_ = 0;
};

}  // namespace zazava
