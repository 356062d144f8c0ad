// The text of a failure, as one line of zandrel's output shows it.
#pragma once

#include <Zandrel_LiDAR.h>

#include <string>

namespace zandrel {

// The library's text for `status`, with the header value that explains it where there is one,
// or the library's `detail`: "LAS version not handled (1.0 to 1.4 are) (version 1.7)", "the
// compressed point data is damaged (chunk 3 of 80: ...)".
std::string error_message(int status, const zandrel_header& h, const char* detail = "");

} // namespace zandrel
