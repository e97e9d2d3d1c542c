#include "core/curl_handles.h"

namespace zazava {

bool curl_ready() {
    // Thread-safe once: a function-local static.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace zazava
