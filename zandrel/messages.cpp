/*
 * Builds the one-line text of a failure: the library's text for the status, followed either by the
 * caller's detail or by the header fields that explain that status.
 */
#include "messages.hpp"

namespace zandrel {

std::string error_message(int status, const zandrel_header& h, const char* detail) {
    const std::string text = zandrel_strerror(status);
    // The point format without the bits that mark compressed records.
    const std::string format = std::to_string(h.point_format & 0x3Fu);
    // A non-empty detail replaces the header values entirely, so a version failure with a detail
    // shows no version; the default "" and null both fall through to the switch.
    if (detail != nullptr && *detail != '\0') {
        return text + " (" + detail + ")";
    }
    const std::string version =
        std::to_string(h.version_major) + "." + std::to_string(h.version_minor);
    switch (status) {
    case ZANDREL_E_VERSION:
        return text + " (version " + version + ")";
    case ZANDREL_E_COMPRESSED:
        return text + " (point format " + format + ")";
    case ZANDREL_E_FORMAT:
        return text + " (point format " + format + ", version " + version + ")";
    case ZANDREL_E_RETIRED_FORMAT:
        return text + " (point format " + format + ")";
    case ZANDREL_E_RECORD_LENGTH:
        return text + " (record length " + std::to_string(h.record_length) + ", point format " +
               format + ")";
    case ZANDREL_E_HEADER_SIZE:
        return text + " (header size " + std::to_string(h.header_size) + ")";
    case ZANDREL_E_OFFSET:
        return text + " (offset to data " + std::to_string(h.offset_to_data) + ", header size " +
               std::to_string(h.header_size) + ")";
    // Any other status gets the library's text with nothing added.
    default:
        return text;
    }
}

} // namespace zandrel
