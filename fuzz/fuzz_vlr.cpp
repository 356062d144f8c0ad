// The VLR area and the coordinate-system readers on arbitrary bytes: the input is a whole file,
// described through a handle on memory; its tail is also read as a WKT text and, cut in three,
// as a GeoTIFF key directory with its double and ASCII parameter records.
//
// Invariants: nothing is read outside the file; the description succeeds for any file whose
// header decodes; every entry lies within the file, in file order, and there are no more entries
// than the header counts; an error names a record with a text; the readers of a WKT text and
// of GeoTIFF keys never read outside their spans.
#include "vlr.hpp"

#include "fuzz_support.hpp"

#include <cstring>

using namespace fuzzsupport;

namespace {

struct MemoryIo {
    const unsigned char* data;
    std::size_t size;
    bool read_outside = false;

    bool info(zandrel::os::FileInfo& out) {
        out = zandrel::os::FileInfo{};
        out.regular = true;
        out.size = size;
        return true;
    }
    long long read_at(void* into, std::size_t n, uint64_t offset) {
        if (offset > size || n > size - offset) {
            read_outside = true;
            n = offset > size ? 0 : size - offset;
        }
        if (n > 0) {
            std::memcpy(into, data + offset, n);
        }
        return static_cast<long long>(n);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    MemoryIo io{data, size};
    zandrel_description d;
    const int status = zandrel::describe_io(io, d);
    FUZZ_CHECK(!io.read_outside);
    // A header at fault ends the description before the records.
    FUZZ_CHECK(status == ZANDREL_OK || d.vlr_count == 0 || status == ZANDREL_E_NO_MEMORY);
    uint64_t previous_end = 0;
    uint32_t vlrs = 0;
    uint32_t evlrs = 0;
    for (uint32_t i = 0; i < d.vlr_count; ++i) {
        const zandrel_vlr& v = d.vlrs[i];
        FUZZ_CHECK(v.payload_offset <= size && v.length <= size - v.payload_offset);
        FUZZ_CHECK(v.extended || v.header_offset >= previous_end);
        previous_end = v.payload_offset + v.length;
        FUZZ_CHECK(v.index == (v.extended ? evlrs : vlrs));
        (v.extended ? evlrs : vlrs)++;
        FUZZ_CHECK(v.item_count == 0 || v.extra_bytes != nullptr || v.classes != nullptr);
    }
    FUZZ_CHECK(vlrs <= d.header.vlr_count && evlrs <= d.header.evlr_count);
    if (d.has_error) {
        FUZZ_CHECK(d.error.text[0] != '\0' && d.error.reason >= ZANDREL_VLR_E_HEADER &&
                   d.error.reason <= ZANDREL_VLR_E_WKT_ZERO);
    }
    if (d.crs.source == ZANDREL_CRS_WKT) {
        FUZZ_CHECK(d.crs.wkt != nullptr && d.crs.vlr_index < d.vlr_count);
    }

    // The same bytes as a WKT text, and in three parts as GeoTIFF records.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zandrel::wkt_codes(text);
    const std::size_t third = size / 3;
    const std::span<const unsigned char> keys(data, third);
    const std::span<const unsigned char> doubles(data + third, third);
    const std::span<const unsigned char> ascii(data + 2 * third, size - 2 * third);
    zandrel::Arena arena;
    zandrel::GeoKeys read;
    const zandrel::GeoKeyFault fault =
        zandrel::read_geokeys(keys, doubles, ascii, true, size % 2 == 0, arena, read);
    FUZZ_CHECK(fault.reason != 0 || read.count <= (third - 8) / 8);
    for (uint32_t i = 0; i < read.count; ++i) {
        const zandrel_geokey& k = read.keys[i];
        FUZZ_CHECK(k.text == nullptr || std::strlen(k.text) <= k.count);
    }
    return 0;
}
