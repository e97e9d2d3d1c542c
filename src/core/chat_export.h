// Chat exports: one JSON document whose top-level object holds a "comments" array, the form
// that chat download tools write. Read as a stream, so a document of any size costs only the
// times it holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zazava {

struct ChatExportResult {
    bool is_export = false;               // the document's top-level object holds "comments": [...]
    std::optional<std::string> error;     // what stopped the reading after that was known
    std::optional<std::string> bad_time;  // the first message time that is not a number
};

// Appends the time of each item of the "comments" array: its "content_offset_seconds", else
// its "contentOffsetSeconds"; items with neither, and items that are not objects, are passed
// over. When the file turns out not to be such a document (its text is not an object, it
// breaks before the array is reached, or has no such member), nothing is appended and
// is_export is false. A break after that keeps the times read so far and says why in `error`.
// Throws std::runtime_error when the file cannot be opened, and Interrupted.
ChatExportResult read_chat_export(const std::string& path, std::vector<double>& times);

}  // namespace zazava
