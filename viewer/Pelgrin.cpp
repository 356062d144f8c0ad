// Pelgrin: checks a LAS 1.0, 1.1 or 1.2 file and prints its public header block.
#include "Zandrel_LiDAR.h"
#include "zandrel_internal.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

using namespace zandrel;

namespace {

constexpr int kFailed = -1;
constexpr int kCannotOpen = -11;

void usage() {
    credits();
    std::printf("\nUsage: Pelgrin <LAS File>\n\n");
}

// A text field prints up to its first zero byte and never past its own bytes.
template <std::size_t N> int text_length(const char (&field)[N]) {
    return static_cast<int>(strnlen(field, N));
}

// Prints the report rows of one header version; `version` names it in the allocation message.
template <class Header> int report(std::FILE* file, const char* filename, const char* version) {
    std::unique_ptr<Header> block;
    try {
        block = std::make_unique<Header>();
    } catch (const std::bad_alloc&) {
        std::printf("\nCannot allocate memory for storing %s header information [Version %s]\n",
                    filename, version);
        return kFailed;
    }
    const std::size_t got = std::fread(block.get(), 1, sizeof(Header), file);
    if (got != sizeof(Header)) {
        if (std::ferror(file)) {
            std::printf("\nCannot read the header block of %s\n", filename);
        } else {
            std::printf("\nHeader block of %s is incomplete: the file ends after %zu of its %zu "
                        "bytes\n",
                        filename, got, sizeof(Header));
        }
        return kFailed;
    }
    const Header& h = *block;
    char guid4[sizeof h.GUIDData4];
    std::memcpy(guid4, h.GUIDData4, sizeof guid4);

    std::printf("GUIDData1                    %u\n", h.GUIDData1);
    std::printf("GUIDData2                    %u\n", unsigned{h.GUIDData2});
    std::printf("GUIDData3                    %u\n", unsigned{h.GUIDData3});
    std::printf("GUIDData4                    %.*s\n", text_length(guid4), guid4);
    std::printf("Version                      %c.%c\n", digit_char(h.VersionMajor),
                digit_char(h.VersionMinor));
    std::printf("System Identifier            %.*s\n", text_length(h.SystemIdentifier),
                h.SystemIdentifier);
    std::printf("GeneratingSoftware           %.*s\n", text_length(h.GeneratingSoftware),
                h.GeneratingSoftware);
    if constexpr (std::is_same_v<Header, LAS10Header>) {
        std::printf("Julian Date of Flight        %u\n", unsigned{h.FlightDateJulian});
        std::printf("Year of Flight               %u\n", unsigned{h.Year});
    } else if constexpr (std::is_same_v<Header, LAS11Header>) {
        std::printf("Day of File Creation        S %u\n", unsigned{h.FileCreationDay});
        std::printf("Year of File Creation        %u\n", unsigned{h.FileCreationYear});
    } else {
        std::printf("Day of File Creation         %u\n", unsigned{h.FileCreationDay});
        std::printf("Year of File Creation        %u\n", unsigned{h.FileCreationYear});
    }
    std::printf("Size of Header               %u\n", unsigned{h.HeaderSize});
    std::printf("Offset to Data               %u\n", h.OffsetToData);
    std::printf("# of Variable Length Records %u\n", h.NumberOfVariableLengthRecords);
    std::printf("ID of Point Data Format      %u\n", unsigned{h.PointDataFormatID});
    std::printf("Length of each Data Record   %u\n\n", unsigned{h.PointDataRecordLength});

    std::printf("Total Returns      %10u\n", h.NumberOfPointReturns);
    std::printf("1st Returns        %10u\n", h.NumberOfPointsByReturn[0]);
    std::printf("2nd Returns        %10u\n", h.NumberOfPointsByReturn[1]);
    std::printf("3rd Returns        %10u\n", h.NumberOfPointsByReturn[2]);
    std::printf("4th Returns        %10u\n", h.NumberOfPointsByReturn[3]);
    std::printf("5th Returns        %10u\n\n", h.NumberOfPointsByReturn[4]);

    std::printf("Scale Factors\n");
    std::printf("\tX\t%.5f\n", h.XScaleFactor);
    std::printf("\tY\t%.5f\n", h.YScaleFactor);
    std::printf("\tZ\t%.5f\n\n", h.ZScaleFactor);
    std::printf("Offsets\n");
    std::printf("\tX\t%.5f\n", h.XOffset);
    std::printf("\tY\t%.5f\n", h.YOffset);
    std::printf("\tZ\t%.5f\n\n", h.ZOffset);
    std::printf("Range of Point Coordinates\n");
    std::printf("\tX\t%12.2f  to  %12.2f\n", h.MinX, h.MaxX);
    std::printf("\tY\t%12.2f  to  %12.2f\n", h.MinY, h.MaxY);
    std::printf("\tZ\t%12.2f  to  %12.2f\n\n", h.MinZ, h.MaxZ);
    return 0;
}

int run(int argc, char** argv) {
    if (argc != 2) {
        std::printf("\n\nWrong number of arguments specified\n");
        usage();
        return kFailed;
    }
    const char* filename = argv[1];

    const int16_t LASType = check_las(filename);
    if (LASType < 0) {
        return kFailed;
    }
    const File file = open_file(filename, "rb");
    if (!file) {
        std::printf("\nCannot open file %s for reading as binary\n", filename);
        return kCannotOpen;
    }
    credits();
    std::printf("\nFile                         %s\n\n", filename);

    switch (LASType) {
    case 1:
    case 2:
        return report<LAS10Header>(file.get(), filename, "1.0");
    case 3:
    case 4:
        return report<LAS11Header>(file.get(), filename, "1.1");
    case 5:
    case 6:
    case 7:
    case 8:
        return report<LAS12Header>(file.get(), filename, "1.2");
    default:
        return 0; // type code 0: the suite has no layout for the file, nothing more to print
    }
}

} // namespace

// The whole run as a call that returns its status. The fuzz targets compile this file with
// PELGRIN_NO_MAIN and call it in place of main.
int pelgrin_run(int argc, char** argv);

int pelgrin_run(int argc, char** argv) {
    return run(argc, argv);
}

#ifndef PELGRIN_NO_MAIN
int main(int argc, char** argv) {
    return pelgrin_run(argc, argv);
}
#endif
