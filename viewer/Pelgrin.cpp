// Pelgrin: checks a LAS 1.0, 1.1 or 1.2 file and prints its public header block.
#include "Zandrel_LiDAR.h"
#include "display.hpp"
#include "format.hpp"
#include "pelgrin_run.hpp"
#include "platform.hpp"
#include "shells.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

using namespace zandrel;

namespace {

constexpr int kFailed = -1;
constexpr int kCannotOpen = -11;

void usage() {
    credits();
    std::printf("\nUsage: Pelgrin <LAS File>\n\n");
}

// A text field prints up to its first zero byte and never past its own bytes. To a terminal,
// control characters (C0 bytes and DEL, C1 controls raw or in UTF-8) print as visible escapes,
// so that a header cannot retitle or clear the terminal of whoever views it; to a pipe or a file
// the bytes go as they are.
template <std::size_t N> void print_text(const char* label, const char (&field)[N], bool escape) {
    print_shown(stdout, escape, "%s%s\n", {label, std::string_view(field, strnlen(field, N))});
}

// The file's name in the messages below is shown as the header texts are: on a terminal with its
// control characters escaped.
void say(bool escape, std::string_view format, std::initializer_list<std::string_view> texts) {
    print_shown(stdout, escape, format, texts);
}

// Prints the report rows of one header version from the block read at offset 0; `version`
// names it in the messages.
template <class Header>
int report(const unsigned char* bytes, std::size_t got, const char* filename, const char* version,
           bool escape) {
    std::unique_ptr<Header> block(new (std::nothrow) Header());
    if (!block) {
        say(escape, "\nCannot allocate memory for storing %s header information [Version %s]\n",
            {filename, version});
        return kFailed;
    }
    if (got != sizeof(Header)) {
        char sizes[64];
        std::snprintf(sizes, sizeof sizes, "the file ends after %zu of its %zu bytes", got,
                      sizeof(Header));
        say(escape, "\nHeader block of %s is incomplete: %s\n", {filename, sizes});
        return kFailed;
    }
    std::memcpy(block.get(), bytes, sizeof(Header));
    const Header& h = *block;
    char guid4[sizeof h.GUIDData4];
    std::memcpy(guid4, h.GUIDData4, sizeof guid4);

    std::printf("GUIDData1                    %u\n", h.GUIDData1);
    std::printf("GUIDData2                    %u\n", unsigned{h.GUIDData2});
    std::printf("GUIDData3                    %u\n", unsigned{h.GUIDData3});
    print_text("GUIDData4                    ", guid4, escape);
    std::printf("Version                      %c.%c\n", digit_char(h.VersionMajor),
                digit_char(h.VersionMinor));
    print_text("System Identifier            ", h.SystemIdentifier, escape);
    print_text("GeneratingSoftware           ", h.GeneratingSoftware, escape);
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
    // On a terminal the file's name and the bytes of the file show their control characters as
    // escapes, so that neither can retitle or clear the terminal; to a pipe or a file they go out
    // as they are.
    const bool escape = os::is_terminal(stdout);

    const int16_t LASType = check_las_shown(filename, escape);
    if (LASType < 0) {
        return kFailed;
    }
    const os::Handle file = os::Handle::open(filename, os::Handle::Mode::read);
    if (!file.valid()) {
        say(escape, "\nCannot open file %s for reading as binary\n", {filename});
        return kCannotOpen;
    }
    // The report shows what this handle reads, so the handle must hold what the check saw: a
    // regular file with the same signature, version, format and record length.
    unsigned char block[kHeaderSize];
    os::FileInfo info;
    const long long got = file.info(info) ? file.read_at(block, sizeof block, 0) : -1;
    if (got < 0) {
        say(escape, "\nCannot read the header block of %s\n", {filename});
        return kFailed;
    }
    const auto have = static_cast<std::size_t>(got);
    if (!info.regular || classify_classic(block, have).code != LASType) {
        say(escape, "\nFile %s changed after it was checked\n", {filename});
        return kFailed;
    }
    credits();
    say(escape, "\nFile                         %s\n\n", {filename});

    const LasLayout* layout = layout_for_code(LASType);
    if (layout == nullptr) {
        return 0; // type code 0: the suite has no layout for the file, nothing more to print
    }
    switch (layout->minor) {
    case 0:
        return report<LAS10Header>(block, have, filename, "1.0", escape);
    case 1:
        return report<LAS11Header>(block, have, filename, "1.1", escape);
    default:
        return report<LAS12Header>(block, have, filename, "1.2", escape);
    }
}

} // namespace

int pelgrin_run(int argc, char** argv) {
    return run(argc, argv);
}

#ifndef PELGRIN_NO_MAIN
int main(int argc, char** argv) {
    os::utf8_arguments(argc, argv);
    // With a standard stream closed, the LAS file would take its number and the report could be
    // written into it: every one of them is open before any file is.
    if (!os::ensure_standard_streams()) {
        return kFailed;
    }
    // A report past the file size limit is a report that cannot be written, and says so.
    os::writes_fail_past_size_limit();
    // The whole report goes out in one write at the end, so that a failed write is seen and
    // named below, with the error that the write met.
    static char out_buffer[1 << 16];
    if (!os::is_terminal(stdout)) {
        std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    }
    int status = pelgrin_run(argc, argv);
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const char* error = errno != 0 ? std::strerror(errno) : "write error";
        if (argc == 2) {
            print_shown(stderr, os::is_terminal(stderr),
                        "Pelgrin: cannot write the report of %s: %s\n", {argv[1], error});
        } else {
            std::fprintf(stderr, "Pelgrin: cannot write to standard output: %s\n", error);
        }
        status = -1;
    }
    return status;
}
#endif
