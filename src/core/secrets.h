// Keeping a secret (the auth token) out of messages that quote outside text.
#pragma once

#include <optional>
#include <string>

namespace zazava {

// The text with every occurrence of the secret replaced by "*****".
inline std::string redact(std::string text, const std::optional<std::string>& secret) {
    if (!secret || secret->empty()) return text;
    for (std::size_t at = text.find(*secret); at != std::string::npos;
         at = text.find(*secret, at + 5))
        text.replace(at, secret->size(), "*****");
    return text;
}

}  // namespace zazava
