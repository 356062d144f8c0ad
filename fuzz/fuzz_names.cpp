// The checks of names and arguments on arbitrary texts: check_file_extension, the numeric
// argument test and the DEM-name test, each against a plain statement of its rule.
//
// The input is split at its first zero byte: the name before it, an extension after it (for
// check_file_extension). The DEM test runs in a folder that holds a.hdr and dem.hdr, so names
// with and without a header beside them both occur; the folder of the run is restored after
// each input, since libFuzzer writes its findings relative to it.
#include "Zandrel_LiDAR.h"
#include "arguments.hpp"
#include "fuzz_support.hpp"
#include "shells.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

using namespace fuzzsupport;

namespace {

fs::path run_folder;

}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    const fs::path& dir = scratch_dir();
    write_bytes((dir / "a.hdr").string(), nullptr, 0);
    write_bytes((dir / "dem.hdr").string(), nullptr, 0);
    std::error_code ec;
    run_folder = fs::current_path(ec);
    if (ec) {
        finding("cannot name the folder of the run");
    }
    return 0;
}

namespace {

bool ends_with_extension(std::string_view name, std::string_view ext) {
    return name.size() > 4 && name[name.size() - 4] == '.' && name.substr(name.size() - 3) == ext;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = std::min(all.find('\0'), all.size());
    const std::string name(all.substr(0, cut));
    std::string_view rest = cut < all.size() ? all.substr(cut + 1) : std::string_view{};
    const std::string extension(rest.substr(0, std::min(rest.find('\0'), rest.size())));

    // The extension is compared as a whole text with the last three bytes of the name.
    const int16_t ext_status = check_file_extension(name.c_str(), extension.c_str());
    FUZZ_CHECK(ext_status == (ends_with_extension(name, extension) ? 0 : -1));

    const bool digits_dots_dashes = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
    const auto dots = std::count(name.begin(), name.end(), '.');
    const auto dashes = std::count(name.begin(), name.end(), '-');
    const bool number =
        digits_dots_dashes && dots <= 1 && dashes <= 1 && name != "." && name != "-";
    FUZZ_CHECK(zandrel::numeric_argument_ok(name) == number);

    std::error_code ec;
    fs::current_path(scratch_dir(), ec);
    if (ec) {
        finding("cannot enter the scratch folder");
    }
    const bool dem_ok = zandrel::dem_name_ok(name.c_str());
    bool expected = ends_with_extension(name, "asc");
    if (!expected && ends_with_extension(name, "flt")) {
        const std::string header = name.substr(0, name.size() - 4) + ".hdr";
        expected = readable(header);
    }
    fs::current_path(run_folder, ec);
    if (ec) {
        finding("cannot return to the folder of the run");
    }
    FUZZ_CHECK(dem_ok == expected);
    std::fflush(stdout);
    return 0;
}
