// The exported calls of the description: zandrel_describe and its accessors.
#include "vlr.hpp"

using namespace zandrel;

namespace {

// The name ends in ".las" or ".laz": a compressed file holds its header and VLRs as any other.
bool describable_name(const char* filename) {
    // Both tests compare the last three bytes exactly, so "scan.LAS" fails here although
    // point_cloud_name would take it.
    return name_fault(filename, "las") == NameFault::none ||
           name_fault(filename, "laz") == NameFault::none;
}

} // namespace

// After any failure other than a missing argument or a failed allocation, `*out` still holds the
// allocated description, which the caller frees with zandrel_description_free.
extern "C" int zandrel_describe(const char* filename, zandrel_description** out) {
    if (out == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    *out = nullptr;
    if (filename == nullptr) {
        return ZANDREL_E_ARGUMENT;
    }
    void* memory = std::malloc(sizeof(zandrel_description));
    if (memory == nullptr) {
        return ZANDREL_E_NO_MEMORY;
    }
    auto* d = ::new (memory) zandrel_description;
    *out = d;
    d->header.file_size = 0;
    os::Handle f = os::Handle::open(filename, os::Handle::Mode::read);
    if (!f.valid()) {
        return ZANDREL_E_OPEN;
    }
    // The name is tested only after the file has opened, so a missing file reports ZANDREL_E_OPEN
    // whatever its name.
    if (!describable_name(filename)) {
        return ZANDREL_E_NAME;
    }
    const int status = describe_io(f, *d);
    // On ZANDREL_E_NO_MEMORY from the reading, the description is freed here and `*out` is null
    // again.
    if (status == ZANDREL_E_NO_MEMORY) {
        zandrel_description_free(d);
        *out = nullptr;
    }
    // `*out` is null here only after the free above, so a freed description is never touched.
    if (status != ZANDREL_OK && *out != nullptr) {
        d->vlr_count = 0; // the records of a file whose header is at fault are not listed
    }
    return status;
}

extern "C" void zandrel_description_free(zandrel_description* description) {
    if (description != nullptr) {
        description->~zandrel_description();
        std::free(description);
    }
}

extern "C" const zandrel_header* zandrel_description_header(const zandrel_description* d) {
    return d != nullptr ? &d->header : nullptr;
}

extern "C" uint32_t zandrel_description_vlr_count(const zandrel_description* d) {
    return d != nullptr ? d->vlr_count : 0;
}

extern "C" const zandrel_vlr* zandrel_description_vlr(const zandrel_description* d,
                                                      uint32_t index) {
    // A description whose reading failed has a count of 0, so no index reaches a record.
    return d != nullptr && index < d->vlr_count ? &d->vlrs[index] : nullptr;
}

extern "C" const zandrel_crs* zandrel_description_crs(const zandrel_description* d) {
    return d != nullptr ? &d->crs : nullptr;
}

extern "C" const zandrel_vlr_error* zandrel_description_vlr_error(const zandrel_description* d) {
    return d != nullptr && d->has_error ? &d->error : nullptr;
}

extern "C" const zandrel_encoding* zandrel_description_encoding(const zandrel_description* d) {
    return d != nullptr ? &d->encoding : nullptr;
}
