/*
 * Turns failures into what the rebuild and recount report. put_failure writes a short reason for a
 * system failure into a caller's buffer. laz_status maps the fault of a LAZ report to a ZANDREL
 * status and fills the report's detail, plus the range of counts on a count mismatch.
 */
#include "rebuild.hpp"

namespace zandrel {

void put_failure(char* detail, std::size_t size, os::Handle::Failure why) {
    const char* text = "";
    switch (why) {
    case os::Handle::Failure::none:
    case os::Handle::Failure::other:
        break;
    case os::Handle::Failure::missing:
        text = "no such file";
        break;
    case os::Handle::Failure::denied:
        text = "access denied";
        break;
    case os::Handle::Failure::in_use:
        text = "in use by another program";
        break;
    case os::Handle::Failure::too_many_open:
        text = "too many files are open";
        break;
    case os::Handle::Failure::name_too_long:
        text = "the name is too long";
        break;
    case os::Handle::Failure::read_only_fs:
        text = "the file system is read-only";
        break;
    case os::Handle::Failure::size_limit:
        text = "the file size limit of the process forbids the write";
        break;
    case os::Handle::Failure::no_space:
        text = "no space left on the device";
        break;
    case os::Handle::Failure::io_error:
        text = "an input/output error";
        break;
    }
    // The "%s" form cuts the text to `size` bytes and ends it with a terminator; with size 0
    // nothing is written.
    std::snprintf(detail, size, "%s", text);
}

int laz_status(const laz::Report& report, CompressedReport& out) {
    const laz::Fault f = report.fault;
    // The detail is written before the switch, so every fault, none included, gets laz's
    // description.
    laz::describe_fault(report, out.detail, sizeof out.detail);
    switch (f) {
    case laz::Fault::none:
        return ZANDREL_OK;
    case laz::Fault::read_error:
        return ZANDREL_E_READ;
    case laz::Fault::no_memory:
        return ZANDREL_E_NO_MEMORY;
    case laz::Fault::count_mismatch:
        // Only a count mismatch sets the count range; other faults leave count_low and count_high
        // as they were.
        out.count_low = report.count_low;
        out.count_high = report.count_high;
        return ZANDREL_E_LAZ_COUNT;
    case laz::Fault::no_vlr:
    case laz::Fault::vlr_cut:
    case laz::Fault::payload_short:
    case laz::Fault::compressor_none:
    case laz::Fault::item_sizes:
    case laz::Fault::items_format:
    case laz::Fault::compressor_items:
    case laz::Fault::chunk_size_zero:
    case laz::Fault::point_format:
        return ZANDREL_E_LAZ_INVALID;
    // Any fault not listed here is unsupported when laz::unsupported says so, and damaged
    // otherwise.
    default:
        return laz::unsupported(f) ? ZANDREL_E_LAZ_UNSUPPORTED : ZANDREL_E_LAZ_DAMAGED;
    }
}

} // namespace zandrel
