// The Zandrel LiDAR Utilities suite library: every routine that the suite's executables export.
#include "Zandrel_LiDAR.h"
#include "zandrel_internal.hpp"

#include <cstdio>
#include <cstring>
#include <string_view>

using namespace zandrel;

// ---------------------------------------------------------------------------------------------
// Banner and file-name checks

namespace {

// The fixed lines of the banner that name who maintains the suite.
constexpr const char* kMaintainer = "the Zandrel LiDAR Utilities maintainers";
constexpr const char* kOrganisation = "Zandrel LiDAR Utilities project";
constexpr const char* kAddress = "Contact through the project's issue tracker";

} // namespace

extern "C" void credits(void) {
    std::printf("\nZandrel LiDAR Utilities");
    std::printf("\n\nDeveloped and maintained by %s", kMaintainer);
    std::printf("\n%s", kOrganisation);
    std::printf("\n%s", kAddress);
    std::printf("\n\n** No warranty regarding script behavior is given or implied **");
    std::printf(
        "\n** Acknowledging the author's efforts ensures script updates and availability **\n");
}

extern "C" int16_t file_access(const char* filename) {
    if (File f = open_file(filename, "r")) {
        return 0;
    }
    std::printf("Unable to open file %s in file_access()\n", filename);
    return -1;
}

extern "C" int16_t check_file_extension(const char* filename, const char* extension) {
    const std::string_view name(filename);
    if (name.size() <= 4) {
        std::printf("\nFile name (%s) is too short\n", filename);
        return -1;
    }
    if (name[name.size() - 4] != '.') {
        std::printf("\nExtension of file %s should be preceeded by a dot (.)\n", filename);
        return -1;
    }
    char ActualExt[5] = {};
    std::memcpy(ActualExt, name.data() + name.size() - 3, 3);
    if (std::strcmp(ActualExt, extension) != 0) {
        std::printf("\nFile extension of %s is not .%s\n", filename, extension);
        return -1;
    }
    return 0;
}

extern "C" void error_msg(int32_t i, const char* text) {
    switch (i) {
    case 1:
        std::printf("\nFile %s does NOT exist\n", text);
        break;
    case 2:
        std::printf("\nFile %s already exists\n", text);
        break;
    case 3:
        std::printf("\nSame file name (%s) has been specified twice\n", text);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// LAS file check

namespace {

// Reads `size` bytes at absolute offset `offset`; false when the file does not supply them all.
bool read_at(std::FILE* f, long offset, void* into, std::size_t size) {
    return std::fseek(f, offset, SEEK_SET) == 0 && std::fread(into, 1, size, f) == size;
}

} // namespace

extern "C" int16_t check_las(const char* filename) {
    if (file_access(filename) < 0) {
        error_msg(1, filename);
        return -1;
    }
    if (check_file_extension(filename, "las") < 0) {
        return -1;
    }
    const File f = open_file(filename, "rb");
    if (!f) {
        std::printf("\nCannot open file %s for reading as binary in check_las()\n", filename);
        return -1;
    }
    const auto not_valid = [filename] {
        std::printf("\n%s is not a valid .las file\n\n", filename);
        return int16_t{-1};
    };

    char signature[4];
    if (!read_at(f.get(), 0, signature, sizeof signature)) {
        return not_valid();
    }
    if (std::memcmp(signature, "LASF", 4) != 0) {
        return not_valid();
    }
    uint8_t major = 0;
    if (!read_at(f.get(), offsetof(LAS12Header, VersionMajor), &major, 1)) {
        return not_valid();
    }
    if (major != 1) {
        std::printf("\nCannot handle las files of version %c.x\n", digit_char(major));
        return -1;
    }
    uint8_t minor = 0;
    if (!read_at(f.get(), offsetof(LAS12Header, VersionMinor), &minor, 1)) {
        return not_valid();
    }
    if (minor > 2) {
        std::printf("\nCannot handle las files of version %c.%c\n", digit_char(major),
                    digit_char(minor));
        return -1;
    }
    uint8_t format = 0;
    if (!read_at(f.get(), offsetof(LAS12Header, PointDataFormatID), &format, 1)) {
        return not_valid();
    }
    if (format > 3) {
        std::printf("\nPointDataFormatID in %s is %c. Only 0, 1, 2, or 3 is accepted\n", filename,
                    digit_char(format));
        return -1;
    }
    unsigned char length_bytes[2];
    if (!read_at(f.get(), offsetof(LAS12Header, PointDataRecordLength), length_bytes, 2)) {
        return not_valid();
    }
    const unsigned record_length = length_bytes[0] | (length_bytes[1] << 8u);

    const LasLayout* row = layout_for(minor, format);
    if (row == nullptr) {
        return 0; // version 1.0 or 1.1 with format 2 or 3: accepted, no layout
    }
    if (record_length != row->record_length) {
        std::printf("\nData format of %s (%c) is incompatible with Length of Data Record (%u)\n",
                    filename, digit_char(format), record_length);
        return -1;
    }
    return row->code;
}

// ---------------------------------------------------------------------------------------------
// Header rebuild

// (end of header rebuild)

// ---------------------------------------------------------------------------------------------
// Header templates

// (end of header templates)

// ---------------------------------------------------------------------------------------------
// Argument and DEM-name checks

// (end of argument and DEM-name checks)

// ---------------------------------------------------------------------------------------------
// Sorts with companion index
//
// Every routine here performs the same exchanges: a Hoare partition around the value at the
// middle position, equal keys stopping both scans, then the lower and the upper sub-range sorted
// the same way. The sub-ranges are disjoint, so the order in which they are sorted does not
// change the result; the driver keeps the larger one pending and goes on with the smaller, which
// bounds the pending list by the number of halvings of a 32-bit range. The budget of the
// _parallel_ routines only chooses which of the two (identical) steps sorts each sub-range, so
// the budgeted routines share the driver.

#include <algorithm>
#include <utility>

namespace {

// The pivot position (left + right) / 2, truncating toward zero, formed in 64 bits.
constexpr int64_t middle_of(int64_t left, int64_t right) {
    return (left + right) / 2;
}

template <typename Key> inline void exchange(Key* p, int32_t* ind, int64_t a, int64_t b) {
    const Key key = p[a];
    p[a] = p[b];
    p[b] = key;
    const int32_t payload = ind[a];
    ind[a] = ind[b];
    ind[b] = payload;
}

// The partition loop of the step on [left, right], from a state (i, j) with i <= j that the
// loop can be in at the start of a round.
template <typename Key>
inline void partition_rounds(Key* p, int32_t* ind, int64_t left, int64_t right, Key v, int64_t& i,
                             int64_t& j) {
    do {
        while (i < right && p[i] < v) {
            ++i;
        }
        while (j > left && p[j] > v) {
            --j;
        }
        if (i <= j) {
            exchange(p, ind, i, j);
            ++i;
            --j;
        }
    } while (i <= j);
}

// The partition of the step on [left, right], returning the final (i, j) of the loop.
//
// The i-scan stops at the positions that do not hold a key less than v, the j-scan at those that
// do not hold a key greater than v, and the k-th exchange pairs the k-th stop of each: positions
// strictly between the last exchanged pair are untouched, so their keys are those the range had
// at the start. While whole blocks remain between the two fronts, the stops of a block are
// therefore found from its keys in one pass without branches and paired in order; every pair
// lies below the unclassified middle on one side and above it on the other, so each is exactly
// the exchange that the loop would make. When a block no longer fits, the loop takes over from
// the state after the last exchange, with its first scans starting at the first stops already
// known (or past the positions known to hold none).
template <typename Key>
inline std::pair<int64_t, int64_t> partition(Key* p, int32_t* ind, int64_t left, int64_t right) {
    constexpr int kBlock = 64;
    const Key v = p[middle_of(left, right)];
    int64_t i = left;
    int64_t j = right;
    int64_t lo = left; // [lo, hi] is not classified yet
    int64_t hi = right;
    std::array<uint8_t, kBlock> lo_stops;
    std::array<uint8_t, kBlock> hi_stops;
    int64_t lo_base = 0;
    int64_t hi_base = 0;
    int lo_first = 0; // the stops not yet exchanged are [first, first + count)
    int lo_count = 0;
    int hi_first = 0;
    int hi_count = 0;
    for (;;) {
        while (lo_count == 0 && hi - lo + 1 >= kBlock) {
            for (int t = 0; t < kBlock; ++t) {
                lo_stops[static_cast<std::size_t>(lo_count)] = static_cast<uint8_t>(t);
                lo_count += !(p[lo + t] < v);
            }
            lo_first = 0;
            lo_base = lo;
            lo += kBlock;
        }
        while (hi_count == 0 && hi - lo + 1 >= kBlock) {
            for (int t = 0; t < kBlock; ++t) {
                hi_stops[static_cast<std::size_t>(hi_count)] = static_cast<uint8_t>(t);
                hi_count += !(p[hi - t] > v);
            }
            hi_first = 0;
            hi_base = hi;
            hi -= kBlock;
        }
        if (lo_count == 0 || hi_count == 0) {
            break;
        }
        const int n = std::min(lo_count, hi_count);
        if (n == kBlock) {
            // Every position of both blocks stops its scan (keys equal to v, or blocks on the
            // wrong sides): the blocks are exchanged position by position, mirrored.
            for (int t = 0; t < kBlock; ++t) {
                exchange(p, ind, lo_base + t, hi_base - t);
            }
        } else {
            for (int t = 0; t < n; ++t) {
                exchange(p, ind, lo_base + lo_stops[static_cast<std::size_t>(lo_first + t)],
                         hi_base - hi_stops[static_cast<std::size_t>(hi_first + t)]);
            }
        }
        i = lo_base + lo_stops[static_cast<std::size_t>(lo_first + n - 1)] + 1;
        j = hi_base - hi_stops[static_cast<std::size_t>(hi_first + n - 1)] - 1;
        lo_first += n;
        lo_count -= n;
        hi_first += n;
        hi_count -= n;
    }
    if (i <= j) {
        // The next round's scans: positions from i up to the first known stop (or to lo when
        // none is known) hold no stop of the i-scan, likewise down to hi for the j-scan, and
        // neither scan passes the bounds of the range.
        i = std::min(lo_count > 0 ? lo_base + lo_stops[static_cast<std::size_t>(lo_first)] : lo,
                     right);
        j = std::max(hi_count > 0 ? hi_base - hi_stops[static_cast<std::size_t>(hi_first)] : hi,
                     left);
        partition_rounds(p, ind, left, right, v, i, j);
    }
    return {i, j};
}

// Sorts [left, right]; empty and one-element ranges are left alone without being read.
template <typename Key> void sort_range(Key* p, int32_t* ind, int64_t left, int64_t right) {
    struct Range {
        int64_t left, right;
    };
    // Each pending range is at most half of the one before it was split.
    std::array<Range, 64> pending;
    std::size_t top = 0;
    for (;;) {
        while (left < right) {
            const auto [i, j] = partition(p, ind, left, right);
            const bool lower = left < j;
            const bool upper = i < right;
            if (lower && upper) {
                if (j - left < right - i) {
                    pending[top++] = {i, right};
                    right = j;
                } else {
                    pending[top++] = {left, j};
                    left = i;
                }
            } else if (lower) {
                right = j;
            } else if (upper) {
                left = i;
            } else {
                break;
            }
        }
        if (top == 0) {
            return;
        }
        --top;
        left = pending[top].left;
        right = pending[top].right;
    }
}

} // namespace

extern "C" void l_qs(int32_t* p, int32_t left, int32_t right, int32_t* p_ind) {
    sort_range(p, p_ind, left, right);
}

extern "C" void d_qs(double* p, int32_t left, int32_t right, int32_t* p_ind) {
    sort_range(p, p_ind, left, right);
}

extern "C" void l_parallel_qs(int32_t* p, int32_t left, int32_t right, int32_t* p_ind,
                              int32_t /*deep*/) {
    sort_range(p, p_ind, left, right);
}

extern "C" void d_parallel_qs(double* p, int32_t left, int32_t right, int32_t* p_ind,
                              int32_t /*deep*/) {
    sort_range(p, p_ind, left, right);
}

extern "C" void l_quicksort(int32_t* p, int32_t count, int32_t* p_ind) {
    if (count > 0) {
        l_qs(p, 0, count - 1, p_ind);
    }
}

extern "C" void d_quicksort(double* p, int32_t count, int32_t* p_ind) {
    if (count > 0) {
        d_qs(p, 0, count - 1, p_ind);
    }
}

extern "C" void l_parallel_quicksort(int32_t* p, int32_t count, int32_t* p_ind) {
    if (count > 0) {
        l_parallel_qs(p, 0, count - 1, p_ind, 15);
    }
}

extern "C" void d_parallel_quicksort(double* p, int32_t count, int32_t* p_ind) {
    if (count > 0) {
        d_parallel_qs(p, 0, count - 1, p_ind, 15);
    }
}

// (end of sorts with companion index)
