// The LAS file check and Pelgrin's header report on arbitrary file contents.
//
// Invariants: check_las gives -1 or a type code from 0 to 8, and the code names a (version,
// format, record length) that the bytes really hold; Pelgrin ends with -1 exactly when the check
// refuses the file or the header block it must report is cut short, and with 0 otherwise.
#include "Zandrel_LiDAR.h"
#include "fuzz_support.hpp"
#include "pelgrin_run.hpp"
#include "shells.hpp"

#include <cstring>

using namespace fuzzsupport;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string& input_path = input_las();
    write_bytes(input_path, data, size);

    const int16_t type = check_las(input_path.c_str());
    FUZZ_CHECK(type >= -1 && type <= 8);
    if (type >= 0) {
        FUZZ_CHECK(size >= zandrel::kCheckedPrefix);
        FUZZ_CHECK(std::memcmp(data, "LASF", 4) == 0);
        const unsigned major = data[offsetof(LAS12Header, VersionMajor)];
        const unsigned minor = data[offsetof(LAS12Header, VersionMinor)];
        const unsigned format = data[offsetof(LAS12Header, PointDataFormatID)];
        const std::size_t at = offsetof(LAS12Header, PointDataRecordLength);
        const unsigned length = data[at] | (data[at + 1] << 8u);
        FUZZ_CHECK(major == 1 && minor <= 2 && format <= 3);
        const zandrel::LasLayout* row = zandrel::layout_for(minor, format);
        if (type == 0) {
            FUZZ_CHECK(row == nullptr);
        } else {
            FUZZ_CHECK(row != nullptr && row->code == type && row->record_length == length);
        }
    }

    std::string arg0 = "Pelgrin";
    std::string arg1 = input_path;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    const int status = pelgrin_run(2, argv);
    std::fflush(stdout);
    if (type < 0) {
        FUZZ_CHECK(status == -1);
    } else if (type > 0 && size < zandrel::kHeaderSize) {
        FUZZ_CHECK(status == -1); // the header block is incomplete
    } else {
        FUZZ_CHECK(status == 0);
    }
    return 0;
}
