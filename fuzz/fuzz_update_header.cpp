// The header rebuild on arbitrary file contents, in a file of its own for every input.
//
// Invariants: on every failure the file is unchanged byte for byte; on success the file keeps
// its length, only the counts (bytes 107 to 130) and the bounds (bytes 179 to 226) may change,
// and the total is the number of whole records from the offset to the data to the end.
#include "Zandrel_LiDAR.h"
#include "fuzz_support.hpp"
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
    const zandrel::Rebuild outcome = zandrel::rebuild_header(input_path.c_str());
    std::fflush(stdout);
    const Bytes after = read_bytes(input_path);

    if (outcome != zandrel::Rebuild::updated) {
        FUZZ_CHECK(after.size() == size &&
                   (size == 0 || std::memcmp(after.data(), data, size) == 0));
        return 0;
    }
    FUZZ_CHECK(after.size() == size && size >= zandrel::kHeaderSize);
    for (std::size_t i = 0; i < size; ++i) {
        const bool counts = i >= 107 && i <= 130;
        const bool bounds = i >= 179 && i <= 226;
        if (!counts && !bounds) {
            FUZZ_CHECK(after[i] == data[i]);
        }
    }
    const int16_t type = check_las(input_path.c_str());
    const zandrel::LasLayout* layout = zandrel::layout_for_code(type);
    FUZZ_CHECK(layout != nullptr);
    uint32_t offset = 0;
    uint32_t total = 0;
    std::memcpy(&offset, &data[offsetof(LAS12Header, OffsetToData)], sizeof offset);
    std::memcpy(&total, &after[offsetof(LAS12Header, NumberOfPointReturns)], sizeof total);
    const std::size_t expected = offset < size ? (size - offset) / layout->record_length : 0;
    FUZZ_CHECK(total == expected);
    return 0;
}
