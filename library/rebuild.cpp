#include "rebuild.hpp"

namespace zandrel {

int laz_status(const laz::Report& report, CompressedReport& out) {
    const laz::Fault f = report.fault;
    laz::describe_fault(report, out.detail, sizeof out.detail);
    switch (f) {
    case laz::Fault::none:
        return ZANDREL_OK;
    case laz::Fault::read_error:
        return ZANDREL_E_READ;
    case laz::Fault::no_memory:
        return ZANDREL_E_NO_MEMORY;
    case laz::Fault::count_mismatch:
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
    default:
        return laz::unsupported(f) ? ZANDREL_E_LAZ_UNSUPPORTED : ZANDREL_E_LAZ_DAMAGED;
    }
}

} // namespace zandrel
