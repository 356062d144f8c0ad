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

// (end of header templates)

// ---------------------------------------------------------------------------------------------
// Argument and DEM-name checks

#include <cstdlib>
#include <string>

extern "C" int16_t check_YN(const char* text) {
    const std::string_view flag(text);
    if (flag == "Y" || flag == "N" || flag == "y" || flag == "n") {
        return 0;
    }
    std::printf("\nASCII Header Flag should be either Y (y) or N (n)\n");
    return -1;
}

extern "C" void check_numeric_argument(const char* str) {
    // The text is scanned whole whatever its length, so the counters are as wide as a size.
    const std::string_view text(str);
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
    if (flag == -1) {
        std::printf("\nInvalid argument value (%s)\n", str);
        std::exit(-1);
    }
}

extern "C" void check_DEM(const char* str) {
    if (check_file_extension(str, "asc") != 0 && check_file_extension(str, "flt") != 0) {
        std::printf("\nDEM file extension should be either '.asc' (ASCII) or '.flt' (floating "
                    "point binary)\n");
        std::exit(-1);
    }
    if (check_file_extension(str, "flt") != 0) {
        return; // an ASCII grid carries its own header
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
        std::exit(-1);
    }
}

// (end of argument and DEM-name checks)

// ---------------------------------------------------------------------------------------------
// Sorts with companion index

// (end of sorts with companion index)
