/*
 * Builds the layer's one error type from a message, and the error for a download whose local
 * destination cannot be written.
 */
#include "ostrane/OstraneError.hpp"

namespace Ostrane {

// Code 0 under the domain; the message goes both into the base's localized-description entry and
// into description_.
OstraneError::OstraneError(std::string description)
    : platform::Error(domainName, 0, {{platform::NSLocalizedDescriptionKey, platform::Value(description)}}),
      description_(std::move(description)) {}

OstraneErrorRef localDestinationError(const std::string& destination, const std::string& cause) {
    // For example, "/tmp/a" and "No such file or directory" give "Cannot write the download to the
    // local file /tmp/a: No such file or directory".
    return OstraneError::make("Cannot write the download to the local file " + destination + ": " + cause);
}

}  // namespace Ostrane
