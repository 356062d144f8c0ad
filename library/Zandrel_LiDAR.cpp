// The Zandrel LiDAR Utilities suite library: every routine that the suite's executables export,
// each a thin shell over the rooms beside this file (format, counts, scan, rebuild, sort,
// arguments, the OS layer), with the messages that it prints. The returning interface (the
// zandrel_ routines) has its shells in interface.cpp.
#include "Zandrel_LiDAR.h"
#include "arguments.hpp"
#include "display.hpp"
#include "format.hpp"
#include "platform.hpp"
#include "rebuild.hpp"
#include "shells.hpp"
#include "sort.hpp"

#include <cstdio>
#include <cstdlib>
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

namespace {

// The messages of the checks print what comes from outside the program, the file's name and the
// header bytes they name, as it is; Pelgrin on a terminal has them shown with their control
// characters escaped (`escape`).
void say(bool escape, std::string_view format, std::initializer_list<std::string_view> texts) {
    print_shown(stdout, escape, format, texts);
}

int16_t access_shown(const char* filename, bool escape) {
    // The open never blocks, so a FIFO or a device is answered at once.
    if (os::Handle::open(filename, os::Handle::Mode::read).valid()) {
        return 0;
    }
    say(escape, "Unable to open file %s in file_access()\n", {filename});
    return -1;
}

int16_t extension_shown(const char* filename, const char* extension, bool escape) {
    switch (name_fault(filename, extension)) {
    case NameFault::none:
        return 0;
    case NameFault::too_short:
        say(escape, "\nFile name (%s) is too short\n", {filename});
        return -1;
    case NameFault::no_dot:
        say(escape, "\nExtension of file %s should be preceeded by a dot (.)\n", {filename});
        return -1;
    case NameFault::extension:
        say(escape, "\nFile extension of %s is not .%s\n", {filename, extension});
        return -1;
    }
    return -1;
}

void error_shown(int32_t i, const char* text, bool escape) {
    switch (i) {
    case 1:
        say(escape, "\nFile %s does NOT exist\n", {text});
        break;
    case 2:
        say(escape, "\nFile %s already exists\n", {text});
        break;
    case 3:
        say(escape, "\nSame file name (%s) has been specified twice\n", {text});
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int16_t file_access(const char* filename) {
    return access_shown(filename, false);
}

extern "C" int16_t check_file_extension(const char* filename, const char* extension) {
    return extension_shown(filename, extension, false);
}

extern "C" void error_msg(int32_t i, const char* text) {
    error_shown(i, text, false);
}

// ---------------------------------------------------------------------------------------------
// LAS file check

namespace {

// The message of each fault that check_las finds in the bytes it reads. A version or format
// byte prints as the digit it would be: any byte, for a byte that is not.
void print_classic_fault(const Classic& c, const char* filename, bool escape) {
    const char major = digit_char(c.major);
    const char minor = digit_char(c.minor);
    const char format = digit_char(c.format);
    char length[8];
    std::snprintf(length, sizeof length, "%u", unsigned{c.record_length});
    switch (c.fault) {
    case ClassicFault::none:
        return;
    case ClassicFault::not_las:
        say(escape, "\n%s is not a valid .las file\n\n", {filename});
        return;
    case ClassicFault::major:
        say(escape, "\nCannot handle las files of version %s.x\n", {{&major, 1}});
        return;
    case ClassicFault::minor:
        say(escape, "\nCannot handle las files of version %s.%s\n", {{&major, 1}, {&minor, 1}});
        return;
    case ClassicFault::format:
        say(escape, "\nPointDataFormatID in %s is %s. Only 0, 1, 2, or 3 is accepted\n",
            {filename, {&format, 1}});
        return;
    case ClassicFault::record_length:
        say(escape, "\nData format of %s (%s) is incompatible with Length of Data Record (%s)\n",
            {filename, {&format, 1}, length});
        return;
    }
}

} // namespace

int16_t zandrel::check_las_shown(const char* filename, bool escape) {
    if (access_shown(filename, escape) < 0) {
        error_shown(1, filename, escape);
        return -1;
    }
    if (extension_shown(filename, "las", escape) < 0) {
        return -1;
    }
    const os::Handle f = os::Handle::open(filename, os::Handle::Mode::read);
    if (!f.valid()) {
        say(escape, "\nCannot open file %s for reading as binary in check_las()\n", {filename});
        return -1;
    }
    // Only a regular file is read: a FIFO or a device could block the read or never end. A
    // directory reads as no bytes at all, and is not a valid file below.
    os::FileInfo info;
    if (f.info(info) && !info.regular && !info.directory) {
        say(escape, "\nFile %s is not a regular file\n", {filename});
        return -1;
    }
    // The bytes up to the record length; a file that ends before one of them is not valid.
    unsigned char head[kCheckedPrefix];
    const long long got = f.read_at(head, sizeof head, 0);
    const Classic c = classify_classic(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    print_classic_fault(c, filename, escape);
    return c.code;
}

extern "C" int16_t check_las(const char* filename) {
    return check_las_shown(filename, false);
}

// ---------------------------------------------------------------------------------------------
// Header rebuild

Rebuild zandrel::rebuild_header(const char* filename) {
    const int16_t type = check_las(filename);
    if (type < 0) {
        return Rebuild::rejected;
    }
    // One handle from here on: what is checked below and what is written are the same file.
    os::Handle f = os::Handle::open(filename, os::Handle::Mode::update);
    if (!f.valid()) {
        return Rebuild::cannot_open;
    }
    return rebuild_classic(type, f);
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
    case Rebuild::changed_before:
        return "\nFile %s changed after it was checked; the header is left as it was\n";
    case Rebuild::offset_in_header:
        return "\nCannot update the header of %s: its offset to the point data lies inside the "
               "227-byte header block\n";
    case Rebuild::too_many:
        return "\nCannot update the header of %s: it holds more point records than a LAS 1.0 to "
               "1.2 header can count (4294967295)\n";
    case Rebuild::changed_during:
        return "\nFile %s changed while it was read; the header is left as it was\n";
    case Rebuild::read_failed:
        return "\nCannot read from %s during header update; the header is left as it was\n";
    case Rebuild::write_failed:
        return "\nCannot write the header block of %s; the file holds its old header block "
               "again\n";
    case Rebuild::write_torn:
        return "\nCannot write the header block of %s, nor put the old one back: the header "
               "block is damaged\n";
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
    // A floating-point grid needs its header beside it: the same name with hdr for flt.
    const std::string_view name(str);
    const Buffer filename = allocate(name.size() + 5);
    if (!filename) {
        std::printf("\nCannot allocate memory for the header file name of %s\n", str);
        return false;
    }
    char* const text = reinterpret_cast<char*>(filename.get());
    dem_header_name(name, text);
    if (file_access(text) != 0) {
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
        l_parallel_qs(p, 0, count - 1, p_ind, kParallelDepthBudget);
    }
}

extern "C" void d_parallel_quicksort(double* p, int32_t count, int32_t* p_ind) {
    if (count > 0) {
        d_parallel_qs(p, 0, count - 1, p_ind, kParallelDepthBudget);
    }
}
