// Reading media over HTTP: while a NetworkReads object lives, every media input opened from an
// http(s) address sends the given request headers, uses time-outs and reconnects, stops at the
// console interrupt or at the caller's cancel test, and adds the bytes it fetches to a count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zazava {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// True for an address that the media layer reads over the network.
bool is_network_media(const std::string& path);

class NetworkReads {
  public:
    // `cancelled` is polled while FFmpeg waits on the network (from any thread); when it turns
    // true the read in progress fails at once.
    explicit NetworkReads(HttpHeaders headers, std::function<bool()> cancelled = {});
    ~NetworkReads();
    NetworkReads(const NetworkReads&) = delete;
    NetworkReads& operator=(const NetworkReads&) = delete;

    // Why a network read failed, when a part of an input could not be fetched since the last
    // call; clears it, so that later reads work again.
    std::optional<std::string> take_failure();

    // Bytes fetched by the inputs closed so far, and by those still open.
    std::uint64_t bytes_fetched() const;
};

// "12.3 MB" style text of a byte count (decimal units).
std::string byte_count_text(std::uint64_t bytes);

}  // namespace zazava
