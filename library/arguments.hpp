// The decisions of the argument and DEM-name checks, without their messages.
#pragma once

#include <cstddef>
#include <string_view>

namespace zandrel {

// True when `text` is made of digits, at most one dot and at most one dash, and is not a lone
// dot or a lone dash (check_numeric_argument).
bool numeric_argument_ok(std::string_view text);

// The name of the ASCII header of a floating-point DEM grid: `dem` without its last four bytes
// (the dot and "flt"), then ".hdr", written with its terminating zero into `out`, which holds
// at least `dem.size() + 5` bytes. A name of four bytes or fewer gives ".hdr".
void dem_header_name(std::string_view dem, char* out);

} // namespace zandrel
