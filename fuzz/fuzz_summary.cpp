// The readers of zandrel summary on arbitrary bytes: a partial summary (--merge) and the JSON
// Lines of `zandrel check --json` (--check). Never a crash, an overread or unbounded memory; a
// partial summary that reads is written again, and that reads back to the same bytes; its report
// (the findings over whatever boxes and values it holds) is written whole.
#include "delivery.hpp"
#include "fuzz_support.hpp"
#include "summary.hpp"
#include "tile_index.hpp"

#include <sstream>
#include <string>

using namespace fuzzsupport;
using namespace zandrel;

namespace {

// The report of a delivery, as text or as JSON.
std::string report_of(const Delivery& d, bool json) {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) {
        finding("no temporary file");
    }
    write_report(f, d, find(d, 0), SummaryOptions{json, false, 0, "", ""}, nullptr);
    std::string out(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    const std::size_t got = std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    FUZZ_CHECK(got == out.size());
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        Delivery d;
        std::istringstream in(bytes);
        if (read_partial_summary(in, d).empty()) {
            const std::string once = report_of(d, true);
            Delivery again;
            std::istringstream written(once);
            FUZZ_CHECK(read_partial_summary(written, again).empty());
            FUZZ_CHECK(again.files() == d.files());
            FUZZ_CHECK(report_of(again, true) == once);
            FUZZ_CHECK(!report_of(d, false).empty());
        }
    }
    CheckResults results;
    std::istringstream lines(bytes);
    static_cast<void>(read_check_results(lines, results));
    return 0;
}
