// The LAZ decoder over the library's own file handle, compiled once here for the public calls.
#include "laz_reader.hpp"

namespace zandrel::laz {

template Fault read_description<os::Handle>(os::Handle&, uint64_t, uint32_t, uint64_t, uint64_t,
                                            Description&);
template Report recount<os::Handle>(os::Handle&, const DataFacts&, const Description&, unsigned,
                                    ScanTotals&);
template Report decode_all<os::Handle>(os::Handle&, const DataFacts&, const Description&,
                                       const RecordSink&);

} // namespace zandrel::laz
