// The Zandrel LiDAR Utilities suite library: every routine that the suite's executables export.
#include "Zandrel_LiDAR.h"
#include "zandrel_internal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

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

namespace {

// The scan reads about 1 MiB at a time, a whole number of records.
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

// The first 16 bytes of a record as four signed 32-bit lanes: X, Y, Z and a lane that the
// scan ignores (intensity, bitfield, classification).
using Lanes = int32_t __attribute__((vector_size(16)));

// Counting word for a bitfield byte: a one in the 8-bit lane of its return number (the low three
// bits), so that eight counters live in one register and one add counts a record.
constexpr std::array<uint64_t, 256> kReturnLane = [] {
    std::array<uint64_t, 256> t{};
    for (std::size_t b = 0; b < t.size(); ++b) {
        t[b] = uint64_t{1} << ((b & 7u) * 8u);
    }
    return t;
}();

// Folds `count` records of `Length` bytes into the totals: per record one 16-byte load, one
// lane-wise minimum and maximum, and one table add for the return number. The counting word is
// emptied every 255 records, before a lane can overflow.
template <std::size_t Length>
[[gnu::always_inline]] inline void scan_fixed(const unsigned char* p, std::size_t count,
                                              ScanTotals& t) {
    Lanes lo = {t.min[0], t.min[1], t.min[2], 0};
    Lanes hi = {t.max[0], t.max[1], t.max[2], 0};
    for (std::size_t done = 0; done < count;) {
        const std::size_t stop = std::min(count, done + 255);
        uint64_t lanes = 0;
#pragma GCC unroll 5
        for (; done < stop; ++done, p += Length) {
            Lanes v;
            std::memcpy(&v, p, sizeof v); // X, Y, Z at offsets 0, 4, 8
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            lanes += kReturnLane[p[offsetof(LAS12fm0, bitfield)]];
        }
        for (std::size_t r = 0; r < 8; ++r) {
            t.by_return[r] += (lanes >> (8 * r)) & 0xFFu;
        }
    }
    t.min = {lo[0], lo[1], lo[2]};
    t.max = {hi[0], hi[1], hi[2]};
    t.records += count;
}

// One scan per record length, each built for SSE4.1 (single-instruction 32-bit minimum and
// maximum) as well as for the baseline, and chosen at load time where the platform allows.
#if defined(__x86_64__) && defined(__ELF__) && !defined(__clang__)
#define ZANDREL_SCAN_CLONES __attribute__((target_clones("sse4.1", "default")))
#else
#define ZANDREL_SCAN_CLONES
#endif

ZANDREL_SCAN_CLONES void scan_fm0(const unsigned char* p, std::size_t n, ScanTotals& t) {
    scan_fixed<sizeof(LAS12fm0)>(p, n, t);
}
ZANDREL_SCAN_CLONES void scan_fm1(const unsigned char* p, std::size_t n, ScanTotals& t) {
    scan_fixed<sizeof(LAS12fm1)>(p, n, t);
}
ZANDREL_SCAN_CLONES void scan_fm2(const unsigned char* p, std::size_t n, ScanTotals& t) {
    scan_fixed<sizeof(LAS12fm2)>(p, n, t);
}
ZANDREL_SCAN_CLONES void scan_fm3(const unsigned char* p, std::size_t n, ScanTotals& t) {
    scan_fixed<sizeof(LAS12fm3)>(p, n, t);
}

// True when the test seam asks this call to fail.
bool injected(int& countdown) {
    return countdown != 0 && --countdown == 0;
}

// Reads up to `size` bytes: how many came before the end of the file, or nothing on a read
// error.
std::optional<std::size_t> read_some(std::FILE* f, void* into, std::size_t size) {
    if (injected(rebuild_faults.read)) {
        return std::nullopt;
    }
    const std::size_t got = std::fread(into, 1, size, f);
    if (got < size && std::ferror(f)) {
        return std::nullopt;
    }
    return got;
}

bool seek_to(std::FILE* f, off_t offset) {
    return !injected(rebuild_faults.seek) && fseeko(f, offset, SEEK_SET) == 0;
}

// A bound in file units: the raw value times the scale, then plus the offset, never fused.
double scaled(int32_t raw, double scale, double offset) {
    const double product = static_cast<double>(raw) * scale;
    return product + offset;
}

// The counts and bounds of the header block from the totals; a scan without records gives
// zero counts and zero bounds.
void set_totals(LAS12Header& h, const ScanTotals& t) {
    h.NumberOfPointReturns = static_cast<uint32_t>(t.records);
    for (std::size_t r = 1; r <= 5; ++r) {
        h.NumberOfPointsByReturn[r - 1] = static_cast<uint32_t>(t.by_return[r]);
    }
    if (t.records == 0) {
        h.MaxX = h.MinX = h.MaxY = h.MinY = h.MaxZ = h.MinZ = 0.0;
        return;
    }
    h.MaxX = scaled(t.max[0], h.XScaleFactor, h.XOffset);
    h.MinX = scaled(t.min[0], h.XScaleFactor, h.XOffset);
    h.MaxY = scaled(t.max[1], h.YScaleFactor, h.YOffset);
    h.MinY = scaled(t.min[1], h.YScaleFactor, h.YOffset);
    h.MaxZ = scaled(t.max[2], h.ZScaleFactor, h.ZOffset);
    h.MinZ = scaled(t.min[2], h.ZScaleFactor, h.ZOffset);
}

} // namespace

void zandrel::scan_records(const unsigned char* data, std::size_t count, std::size_t record_length,
                           ScanTotals& totals) {
    switch (record_length) {
    case sizeof(LAS12fm0):
        return scan_fm0(data, count, totals);
    case sizeof(LAS12fm1):
        return scan_fm1(data, count, totals);
    case sizeof(LAS12fm2):
        return scan_fm2(data, count, totals);
    case sizeof(LAS12fm3):
        return scan_fm3(data, count, totals);
    default:
        break;
    }
}

Rebuild zandrel::rebuild_header(const char* filename) {
    const int16_t type = check_las(filename);
    if (type < 0) {
        return Rebuild::rejected;
    }
    File f = open_file(filename, "r+b");
    if (!f) {
        return Rebuild::cannot_open;
    }
    // Unbuffered: the scan reads its blocks straight into its own buffer, and the header
    // block goes to the file in one write.
    std::setvbuf(f.get(), nullptr, _IONBF, 0);

    LAS12Header header; // only the fields common to the three versions are used
    const auto got = read_some(f.get(), &header, sizeof header);
    if (!got) {
        return Rebuild::read_failed;
    }
    if (*got != sizeof header) {
        return Rebuild::short_header;
    }
    const LasLayout* layout = layout_for_code(type);
    if (layout == nullptr) {
        return Rebuild::no_layout;
    }
    const std::size_t length = layout->record_length;
    std::vector<unsigned char> block;
    try {
        block.resize(kBlockBytes / length * length);
    } catch (const std::bad_alloc&) {
        return Rebuild::no_record_memory;
    }

    // Every whole record from OffsetToData to the end of the file; an offset at or past the end
    // gives no record, and a fragment after the last whole record is left out.
    if (!seek_to(f.get(), off_t{header.OffsetToData})) {
        return Rebuild::seek_failed;
    }
    ScanTotals totals;
    for (;;) {
        const auto n = read_some(f.get(), block.data(), block.size());
        if (!n) {
            return Rebuild::read_failed;
        }
        scan_records(block.data(), *n / length, length, totals);
        if (*n < block.size()) {
            break; // the end of the file
        }
    }
    set_totals(header, totals);

    // The block is written only now that the scan is complete, then forced to the disk.
    if (!seek_to(f.get(), 0)) {
        return Rebuild::seek_failed;
    }
    if (injected(rebuild_faults.write) ||
        std::fwrite(&header, 1, sizeof header, f.get()) != sizeof header) {
        return Rebuild::write_failed;
    }
    if (injected(rebuild_faults.flush) || std::fflush(f.get()) != 0) {
        return Rebuild::sync_failed;
    }
    if (injected(rebuild_faults.fsync) || fsync(fileno(f.get())) != 0) {
        return Rebuild::sync_failed;
    }
    std::FILE* const raw = f.release();
    const bool closed = std::fclose(raw) == 0;
    if (injected(rebuild_faults.close) || !closed) {
        return Rebuild::close_failed;
    }
    return Rebuild::updated;
}

const char* zandrel::rebuild_message(Rebuild outcome) {
    switch (outcome) {
    case Rebuild::updated:
        return "\rHeader of file %s has been updated    ";
    case Rebuild::rejected:
        return nullptr;
    case Rebuild::cannot_open:
        return "\nCannot open binary file %s for header update\n\n";
    case Rebuild::no_record_memory:
        return "\nCannot allocate memory for storing a record of information from %s\n";
    case Rebuild::short_header:
        return "\nFile %s ends before the end of its 227-byte header block\n";
    case Rebuild::no_layout:
        return "\nCannot update the header of %s: no point record layout for its version and "
               "point data format\n";
    case Rebuild::read_failed:
        return "\nCannot read from %s during header update; the header is left as it was\n";
    case Rebuild::seek_failed:
        return "\nCannot seek in %s during header update\n";
    case Rebuild::write_failed:
        return "\nCannot write the header block of %s\n";
    case Rebuild::sync_failed:
        return "\nCannot flush the header block of %s to disk\n";
    case Rebuild::close_failed:
        return "\nCannot close %s after the header update\n";
    }
    return nullptr;
}

extern "C" void update_header(const char* filename) {
    const Rebuild outcome = rebuild_header(filename);
    if (const char* message = rebuild_message(outcome)) {
        std::printf(message, filename);
    }
    if (outcome != Rebuild::updated) {
        std::exit(-1);
    }
}

// ---------------------------------------------------------------------------------------------
// Header templates

namespace {

// The name written into GeneratingSoftware, with its terminating zero.
constexpr std::string_view kGeneratingSoftware{"Zandrel LiDAR Utilities"};

// The fields that the three versions share. The texts get their first bytes and a terminating
// zero only; the rest of each text field keeps what the caller's block held. Offsets 4 to 7, 90
// and 92 are named differently in every version and are written by the callers.
template <typename Header> void fill_template(Header* ph, uint8_t minor) {
    std::memcpy(ph->LASF, "LASF", 4);
    ph->GUIDData1 = 0;
    ph->GUIDData2 = 0;
    ph->GUIDData3 = 0;
    ph->GUIDData4[0] = 0;
    ph->VersionMajor = 1;
    ph->VersionMinor = minor;
    ph->SystemIdentifier[0] = '\0';
    std::memcpy(ph->GeneratingSoftware, kGeneratingSoftware.data(), kGeneratingSoftware.size());
    ph->GeneratingSoftware[kGeneratingSoftware.size()] = '\0';
    ph->HeaderSize = static_cast<uint16_t>(kHeaderSize);
    // No variable-length records follow the header.
    ph->OffsetToData = static_cast<uint32_t>(kHeaderSize);
    ph->NumberOfVariableLengthRecords = 0;
    ph->PointDataFormatID = 0;
    ph->PointDataRecordLength = 0; // the caller sets it with the point format
    ph->NumberOfPointReturns = 0;
    // The counts are cleared as bytes: the array sits unaligned in the packed block.
    std::memset(reinterpret_cast<unsigned char*>(ph) + offsetof(Header, NumberOfPointsByReturn), 0,
                sizeof(Header::NumberOfPointsByReturn));
    ph->XScaleFactor = 1.0;
    ph->YScaleFactor = 1.0;
    ph->ZScaleFactor = 1.0;
    ph->XOffset = 0.0;
    ph->YOffset = 0.0;
    ph->ZOffset = 0.0;
    ph->MaxX = 0.0;
    ph->MinX = 0.0;
    ph->MaxY = 0.0;
    ph->MinY = 0.0;
    ph->MaxZ = 0.0;
    ph->MinZ = 0.0;
}

static_assert(kGeneratingSoftware.size() + 1 == 24);
static_assert(kGeneratingSoftware.size() < sizeof(LAS12Header::GeneratingSoftware));

} // namespace

extern "C" void initialize_header10(LAS10Header* ph) {
    fill_template(ph, 0);
    ph->Reserved = 0;
    ph->FlightDateJulian = 0;
    ph->Year = 0;
}

extern "C" void initialize_header11(LAS11Header* ph) {
    fill_template(ph, 1);
    ph->FileSourceID = 0;
    ph->Reserved = 0;
    ph->FileCreationDay = 0;
    ph->FileCreationYear = 0;
}

extern "C" void initialize_header12(LAS12Header* ph) {
    fill_template(ph, 2);
    ph->FileSourceID = 0;
    ph->GlobalEncoding = 0;
    ph->FileCreationDay = 0;
    ph->FileCreationYear = 0;
}

// ---------------------------------------------------------------------------------------------
// Argument and DEM-name checks

extern "C" int16_t check_YN(const char* text) {
    const std::string_view flag(text);
    if (flag == "Y" || flag == "N" || flag == "y" || flag == "n") {
        return 0;
    }
    std::printf("\nASCII Header Flag should be either Y (y) or N (n)\n");
    return -1;
}

bool zandrel::numeric_argument_ok(std::string_view text) {
    // The text is scanned whole whatever its length, so the counters are as wide as a size.
    int16_t flag = 0;
    for (std::size_t t = 0; t < text.size(); ++t) {
        const char c = text[t];
        if ((c < '0' || c > '9') && c != '.' && c != '-') {
            flag = -1;
        }
    }
    std::size_t ndots = 0;
    std::size_t ndashes = 0;
    if (flag == 0) {
        for (std::size_t t = 0; t < text.size(); ++t) {
            if (text[t] == '.') {
                ++ndots;
            }
        }
        for (std::size_t t = 0; t < text.size(); ++t) {
            if (text[t] == '-') {
                ++ndashes;
            }
        }
    }
    if (ndots > 1 || ndashes > 1) {
        flag = -1;
    }
    // A lone dot or a lone dash is no number.
    if ((ndots == 1 && text.size() == 1) || (ndashes == 1 && text.size() == 1)) {
        flag = -1;
    }
    return flag == 0;
}

extern "C" void check_numeric_argument(const char* str) {
    if (!numeric_argument_ok(str)) {
        std::printf("\nInvalid argument value (%s)\n", str);
        std::exit(-1);
    }
}

bool zandrel::dem_name_ok(const char* str) {
    if (check_file_extension(str, "asc") != 0 && check_file_extension(str, "flt") != 0) {
        std::printf("\nDEM file extension should be either '.asc' (ASCII) or '.flt' (floating "
                    "point binary)\n");
        return false;
    }
    if (check_file_extension(str, "flt") != 0) {
        return true; // an ASCII grid carries its own header
    }
    // A floating-point grid needs its header beside it: the same name with hdr for flt. The name
    // passed the extension test, so it is longer than four bytes; the guard keeps a short one
    // from underflowing all the same.
    const std::string_view name(str);
    const std::string_view FileCore = name.substr(0, name.size() > 4 ? name.size() - 4 : 0);
    std::string filename(FileCore);
    filename += ".hdr";
    if (file_access(filename.c_str()) != 0) {
        std::printf("\nFloating point binary DEM files also require a ASCII header file "
                    "('.hdr')\n");
        return false;
    }
    return true;
}

extern "C" void check_DEM(const char* str) {
    if (!dem_name_ok(str)) {
        std::exit(-1);
    }
}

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
