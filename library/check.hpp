// The conformance check of one file, written once for any file handle: the header and its
// records read leniently, the H rules, the COPC info and hierarchy, then one pass over the point
// records (read, or decoded chunk by chunk on several threads) that recounts them and runs the
// point rules.
//
// The pass feeds every record to its consumers (laz::RecordSink: a chunk's start, its records in
// order, its end; uncompressed records are one chunk): the rules' checker of each thread, and the
// consumers that join it (pass.hpp: statistics), so that a file checked and summarised at once is
// read or decoded once; the layers of layered chunks decoded are those its consumers ask for.
#pragma once

#include "copc.hpp"
#include "header_rules.hpp"
#include "pass.hpp"
#include "point_rules.hpp"
#include "rebuild.hpp"

#include <atomic>

namespace zandrel {

// The chunks of a compressed file decoded between two foldings of their summaries.
inline constexpr std::size_t kCheckBatch = 1024;
// Files of fewer records are checked record by record, not gathered into histograms (whose
// memory costs more than such a file's records).
inline constexpr uint64_t kDirectBelow = 16384;

// How to check a file.
struct CheckOptions {
    bool quick = false; // only what needs no point record
    bool lbs = false;   // the L rules too
    unsigned threads = 1;
    // Files of fewer points are checked record by record (see PointChecker::init).
    uint64_t direct_below = kDirectBelow;
    // The most points a decode of compressed records may take (laz::DataFacts::point_limit).
    uint64_t point_limit = UINT64_MAX;
    // Consumers that join the pass over the records (none with `quick`, or when the header
    // stops the pass: then they see no chunk).
    const PassJoin* join = nullptr;
    // The point rules run; without them (and with `join`) the pass feeds the consumers alone: no
    // recount, no P or C point rules, and plain records may be read on several threads.
    bool point_rules = true;
};

// What a check found; large (the rules' tables), so made on the heap.
struct CheckOutcome {
    explicit CheckOutcome(RuleSet active) : findings(active) {}
    Findings findings;
    HeaderFacts header;
    zandrel_counts records{};
    unsigned profiles = ZANDREL_PROFILE_LAS;
    bool compressed = false;
    bool points_checked = false; // the point pass ran to its end
    bool points_read = false;    // the records were read to their end (for the consumers)
    char detail[160] = {};       // why the file could not be checked, when there is more to say
};

namespace check_detail {

// Feeds the whole records of `span` to `sink` as one chunk, in blocks: from `head` (the first
// `head_size` bytes of the file, already read) when they lie there, else read through `io` into
// `buffer`.
template <class Io>
ScanEnd feed_records(Io& io, const RecordSpan& span, unsigned char* buffer, std::size_t buffer_size,
                     const unsigned char* head, std::size_t head_size,
                     const laz::RecordSink& sink) {
    const uint64_t records = span.records();
    sink.begin(sink.ctx, 0, span.start, records * span.length, records);
    if (records > 0) {
        const uint64_t end = span.start + records * span.length;
        if (end <= head_size) {
            sink.put(sink.ctx, head + span.start, static_cast<std::size_t>(records));
        } else {
            const std::size_t block = buffer_size / span.length * span.length;
            for (uint64_t at = span.start; at < end;) {
                const std::size_t want =
                    static_cast<std::size_t>(end - at < block ? end - at : block);
                const long long got = io.read_at(buffer, want, at);
                if (got < 0) {
                    return ScanEnd::read_error;
                }
                const std::size_t whole = static_cast<std::size_t>(got) / span.length;
                if (whole > 0) {
                    sink.put(sink.ctx, buffer, whole);
                }
                if (static_cast<std::size_t>(got) < want) {
                    return ScanEnd::changed;
                }
                at += want;
            }
        }
    }
    sink.end(sink.ctx);
    return ScanEnd::done;
}

// Whether the file's status after a pass is the one of `before`.
template <class Io> int unchanged(Io& io, const os::FileInfo& before) {
    os::FileInfo after;
    if (!io.info(after)) {
        return ZANDREL_E_READ;
    }
    return os::same_contents_stamp(before, after) ? ZANDREL_OK : ZANDREL_E_CHANGED;
}

// Feeds the whole records of `span` to the sinks of up to `threads` threads (os::run_parallel),
// in blocks of about 1 MiB that each thread takes in turn, each through a buffer of its own: for
// sinks to which the order of the records does not matter. Each sink's begin and end come once.
// ZANDREL_OK, ZANDREL_E_READ, ZANDREL_E_CHANGED (the file ended early) or ZANDREL_E_NO_MEMORY.
template <class Io>
int feed_parallel(Io& io, const RecordSpan& span, unsigned threads, const laz::RecordSink* sinks) {
    struct Shared {
        Io* io;
        const RecordSpan* span;
        const laz::RecordSink* sinks;
        std::size_t block = 0;
        uint64_t blocks = 0;
        std::atomic<uint64_t> next{0};
        std::atomic<int> end{0}; // 0 done, 1 read error, 2 changed, 3 no memory
    } shared;
    shared.io = &io;
    shared.span = &span;
    shared.sinks = sinks;
    const uint64_t records = span.records();
    const std::size_t per_block = kBlockBytes / span.length > 0 ? kBlockBytes / span.length : 1;
    shared.block = per_block * span.length;
    shared.blocks = (records + per_block - 1) / per_block;
    os::run_parallel(
        threads,
        [](void* ctx, unsigned index) {
            auto& s = *static_cast<Shared*>(ctx);
            const laz::RecordSink& sink = s.sinks[index];
            sink.begin(sink.ctx, index, s.span->start, 0, 0);
            const Buffer buffer = allocate(s.block);
            if (!buffer) {
                s.end.store(3);
                sink.end(sink.ctx);
                return;
            }
            const uint64_t end = s.span->start + s.span->records() * s.span->length;
            for (uint64_t k = s.next++; k < s.blocks && s.end.load() == 0; k = s.next++) {
                const uint64_t at = s.span->start + k * s.block;
                const std::size_t want =
                    static_cast<std::size_t>(end - at < s.block ? end - at : s.block);
                const long long got = s.io->read_at(buffer.get(), want, at);
                if (got < 0) {
                    s.end.store(1);
                    break;
                }
                const std::size_t whole = static_cast<std::size_t>(got) / s.span->length;
                if (whole > 0) {
                    sink.put(sink.ctx, buffer.get(), whole);
                }
                if (static_cast<std::size_t>(got) < want) {
                    s.end.store(2);
                    break;
                }
            }
            sink.end(sink.ctx);
        },
        &shared);
    constexpr int kStatus[4] = {ZANDREL_OK, ZANDREL_E_READ, ZANDREL_E_CHANGED, ZANDREL_E_NO_MEMORY};
    return kStatus[shared.end.load()];
}

// Feeds the whole records of `span` to the sinks of up to `threads` threads in chunks of
// `per_chunk` records (chunk k holds the records from k x per_chunk on), in batches of at most
// `batch` chunks that the threads share out: each thread takes its chunks in their order, reads
// each into a buffer of its own and gives it to its sink whole. `hook` is called on this thread
// before and after each batch, while no chunk is read. For sinks that take records in chunks, as
// those of a compressed file: the rules, which put the chunks in order batch by batch.
// ZANDREL_OK, ZANDREL_E_READ, ZANDREL_E_CHANGED (the file ended early) or ZANDREL_E_NO_MEMORY.
template <class Io>
int feed_chunks(Io& io, const RecordSpan& span, uint64_t per_chunk, std::size_t batch,
                unsigned threads, const laz::RecordSink* sinks, const laz::BatchHook& hook) {
    struct Shared {
        Io* io;
        const RecordSpan* span;
        const laz::RecordSink* sinks;
        unsigned char* buffers[laz::kMostThreads] = {};
        std::size_t chunk_bytes = 0;
        uint64_t end = 0;
        uint64_t first = 0; // the batch's first chunk
        std::size_t count = 0;
        std::atomic<std::size_t> next{0};
        std::atomic<int> status{0}; // 0 done, 1 read error, 2 changed
    } shared;
    shared.io = &io;
    shared.span = &span;
    shared.sinks = sinks;
    const uint64_t records = span.records();
    shared.chunk_bytes = static_cast<std::size_t>(per_chunk * span.length);
    shared.end = span.start + records * span.length;
    Buffer buffers[laz::kMostThreads];
    for (unsigned t = 0; t < threads; ++t) {
        buffers[t] = allocate(shared.chunk_bytes);
        if (!buffers[t]) {
            return ZANDREL_E_NO_MEMORY;
        }
        shared.buffers[t] = buffers[t].get();
    }
    const auto run = [](void* ctx, unsigned index) {
        auto& s = *static_cast<Shared*>(ctx);
        const laz::RecordSink& sink = s.sinks[index];
        for (std::size_t k = s.next++; k < s.count && s.status.load() == 0; k = s.next++) {
            const uint64_t chunk = s.first + k;
            const uint64_t at = s.span->start + chunk * s.chunk_bytes;
            const std::size_t want =
                static_cast<std::size_t>(s.end - at < s.chunk_bytes ? s.end - at : s.chunk_bytes);
            const long long got = s.io->read_at(s.buffers[index], want, at);
            if (got < 0) {
                s.status.store(1);
                return;
            }
            const std::size_t whole = static_cast<std::size_t>(got) / s.span->length;
            if (static_cast<std::size_t>(got) < want) {
                s.status.store(2);
                return;
            }
            sink.begin(sink.ctx, chunk, at, want, whole);
            sink.put(sink.ctx, s.buffers[index], whole);
            sink.end(sink.ctx);
        }
    };
    const uint64_t chunks = (records + per_chunk - 1) / per_chunk;
    for (uint64_t from = 0; from < chunks; from += batch) {
        shared.first = from;
        shared.count = static_cast<std::size_t>(chunks - from < batch ? chunks - from : batch);
        shared.next.store(0);
        hook.call_before(from, shared.count);
        const unsigned used =
            threads > shared.count ? static_cast<unsigned>(shared.count) : threads;
        if (used > 1) {
            os::run_parallel(used, run, &shared);
        } else {
            run(&shared, 0);
        }
        if (const int status = shared.status.load(); status != 0) {
            return status == 1 ? ZANDREL_E_READ : ZANDREL_E_CHANGED;
        }
        hook.call_after(from, shared.count);
    }
    return ZANDREL_OK;
}

// The COPC rules of the header and the info record (C01 to C04, C09).
void copc_header_rules(const HeaderFacts& header, const RecordFacts& records,
                       const copc::Info* info, Findings& findings);

// H19 to H21 from the recount.
void recount_rules(const HeaderFacts& header, const zandrel_counts& records, Findings& findings);

// The threads' checkers of a compressed file and what the decode's batches share.
struct Decode {
    PointSetup* setup = nullptr;
    PointChecker* checkers = nullptr;
    unsigned count = 0;
    ChunkFold fold;
    const PassJoin* join = nullptr;
};

} // namespace check_detail

// Checks the file open in `io`. ZANDREL_OK when it could be checked (the findings say how it
// fared), else the status of why not, with the findings of the rules checked before.
template <class Io> int check_io(Io& io, const CheckOptions& options, CheckOutcome& out) {
    using namespace check_detail;
    Findings& findings = out.findings;
    os::FileInfo before;
    if (!io.info(before)) {
        return ZANDREL_E_READ;
    }
    if (!before.regular) {
        return ZANDREL_E_NOT_REGULAR;
    }
    const uint64_t size = before.size;
    // The first read takes the header, and for a small file all of it; a quick check reads
    // at most the first 64 KiB (most files' VLRs).
    const uint64_t want = options.quick ? (size < kWindowRead ? size : kWindowRead)
                                        : (size < kBlockBytes ? size : kBlockBytes);
    const std::size_t buffer_size =
        want < kHeader15Size ? kHeader15Size : static_cast<std::size_t>(want);
    const Buffer buffer = allocate(buffer_size);
    if (!buffer) {
        return ZANDREL_E_NO_MEMORY;
    }
    const long long got = io.read_at(buffer.get(), static_cast<std::size_t>(want), 0);
    if (got < 0) {
        return ZANDREL_E_READ;
    }
    const auto head = static_cast<std::size_t>(got);
    HeaderFacts& header = out.header;
    read_header_facts(buffer.get(), head, size, header, findings);
    if (!header.readable) {
        return ZANDREL_OK;
    }
    const zandrel_header& h = header.h;
    out.compressed = header.compressed;

    // The records of the directory.
    PrefixedIo<Io> prefixed{io, buffer.get(), head};
    Window<PrefixedIo<Io>> window(prefixed, size);
    RecordFacts records;
    check_text_field(header.block + offsetof(LAS12Header, SystemIdentifier), 32,
                     "System Identifier", records);
    check_text_field(header.block + offsetof(LAS12Header, GeneratingSoftware), 32,
                     "Generating Software", records);
    if (!walk_records(window, header, records)) {
        return window.status;
    }
    bool vertical = false;
    if (options.lbs && records.wkts > 0 && !wkt_names_vertical(window, records, vertical)) {
        return window.status;
    }
    header_rules(header, records, vertical, findings);

    // COPC: the info record and the hierarchy.
    copc::Info info;
    const bool has_info = records.copc_info_read && records.copc_info_length >= 160;
    copc::Hierarchy hierarchy;
    bool hierarchy_read = false;
    if (records.copc_records > 0) {
        out.profiles |= ZANDREL_PROFILE_COPC;
        if (has_info) {
            info = copc::parse_info(records.copc_info);
        }
        copc_header_rules(header, records, has_info ? &info : nullptr, findings);
        if (has_info && records.hierarchies > 0) {
            copc::Bounds bounds;
            bounds.payload_offset = records.hierarchy_offset;
            bounds.payload_length = records.hierarchy_length;
            bounds.data_start = h.offset_to_data;
            bounds.data_end = h.version_minor >= 4 && h.evlr_count > 0 &&
                                      h.evlr_start >= h.offset_to_data && h.evlr_start <= size
                                  ? h.evlr_start
                                  : size;
            if (const int status = hierarchy.read(window, info, bounds); status != ZANDREL_OK) {
                if (status == ZANDREL_E_TOO_LARGE) {
                    std::snprintf(out.detail, sizeof out.detail,
                                  "the COPC hierarchy holds more than %zu entries",
                                  copc::kMostEntries);
                }
                return status;
            }
            hierarchy.rules(h.counts.point_count, findings);
            hierarchy_read = hierarchy.root_ok();
        }
    }
    if (options.quick || !header.points_readable) {
        return ZANDREL_OK;
    }

    // The pass over the point records. Its tables are made only now: a quick check of many
    // small files does not pay for them.
    const PassJoin* const join =
        options.join != nullptr && options.join->kinds > 0 ? options.join : nullptr;
    const bool rules = options.point_rules || join == nullptr;
    const unsigned threads = options.threads < 1                   ? 1
                             : options.threads > laz::kMostThreads ? laz::kMostThreads
                                                                   : options.threads;
    if (join != nullptr && join->prepare != nullptr) {
        if (const int status = join->prepare(join->ctx, header, threads); status != ZANDREL_OK) {
            return status;
        }
    }
    const Buffer setup_memory = allocate(rules ? sizeof(PointSetup) : 1);
    if (!setup_memory) {
        return ZANDREL_E_NO_MEMORY;
    }
    PointSetup* const setup = rules ? ::new (setup_memory.get()) PointSetup : nullptr;
    if (rules) {
        make_point_setup(header, findings, options.lbs, has_info ? &info : nullptr,
                         hierarchy_read ? &hierarchy : nullptr, *setup);
    }
    // The consumers' sinks of each thread, alone (after a sink that takes nothing).
    const laz::RecordSink none = no_sink();
    FanOut alone[laz::kMostThreads];
    const auto consumers_alone = [&](laz::RecordSink* sinks) {
        for (unsigned t = 0; t < threads; ++t) {
            alone[t] = FanOut(none, join->consumers[t], join->kinds);
            sinks[t] = alone[t].sink();
        }
    };
    // After a pass: whether the consumers want the records once more.
    const auto again = [&] {
        return join != nullptr && join->again != nullptr && join->again(join->ctx);
    };
    zandrel_counts& counts = out.records;
    PointChecker checkers[laz::kMostThreads];
    FanOut fans[laz::kMostThreads];
    laz::RecordSink sinks[laz::kMostThreads];
    Buffer summaries;
    Decode decode;
    laz::BatchHook hook;
    // The rules' checkers and their sinks on `used` threads, and the hook that puts the chunks of
    // each batch (of at most `batch` chunks) in order.
    const auto prepare_rules = [&](unsigned used, bool direct, std::size_t batch) {
        for (unsigned t = 0; t < used; ++t) {
            if (!checkers[t].init(*setup, direct)) {
                return false;
            }
            fans[t] = FanOut(checkers[t].sink(), join != nullptr ? join->consumers[t] : nullptr,
                             join != nullptr ? join->kinds : 0);
            sinks[t] = fans[t].sink();
        }
        summaries = allocate(sizeof(ChunkSummary) * batch);
        if (!summaries) {
            return false;
        }
        setup->summaries = reinterpret_cast<ChunkSummary*>(summaries.get());
        decode.setup = setup;
        decode.checkers = checkers;
        decode.count = used;
        decode.join = join;
        hook.ctx = &decode;
        hook.before = [](void* ctx, uint64_t first, std::size_t count) {
            auto& d = *static_cast<Decode*>(ctx);
            d.setup->batch_first = first;
            d.setup->batch_count = count;
        };
        hook.after = [](void* ctx, uint64_t first, std::size_t count) {
            auto& d = *static_cast<Decode*>(ctx);
            const uint64_t at = d.fold.points;
            fold_batch(*d.setup, d.checkers, d.count, d.fold);
            resolve_joined(d.join, d.count, first, count, at,
                           [&](std::size_t i) { return d.setup->summaries[i].points; });
        };
        return true;
    };
    // The recount and the point rules' findings, once the checkers of `used` threads have seen
    // every record.
    const auto point_rules_end = [&](unsigned used) {
        ScanTotals totals;
        for (unsigned t = 0; t < used; ++t) {
            checkers[t].finish();
            merge(totals, checkers[t].totals);
        }
        counts = counts_from(h, totals);
        recount_rules(header, counts, findings);
        point_findings(*setup, header, checkers, used, decode.fold, findings);
        out.points_checked = true;
    };
    if (!header.compressed) {
        const RecordSpan span{h.offset_to_data, h.records_end, h.record_length, header.format};
        const uint64_t n = span.records();
        // Records of more than a few blocks are read on the threads given, in chunks of about a
        // block.
        const bool parallel = threads > 1 && n * span.length > 4 * kBlockBytes;
        const uint64_t per_chunk = kBlockBytes / span.length > 0 ? kBlockBytes / span.length : 1;
        if (rules) {
            setup->rules_limit = n < h.counts.point_count ? n : h.counts.point_count;
            setup->chunk_records = parallel ? per_chunk : 0;
            if (!prepare_rules(parallel ? threads : 1, n < options.direct_below,
                               parallel ? kCheckBatch : 1)) {
                return ZANDREL_E_NO_MEMORY;
            }
        } else {
            consumers_alone(sinks);
        }
        for (bool first = true;; first = false) {
            const bool with_rules = first && rules;
            int status = ZANDREL_OK;
            if (parallel && with_rules) {
                status = feed_chunks(io, span, per_chunk, kCheckBatch, threads, sinks, hook);
            } else if (parallel) {
                status = feed_parallel(io, span, threads, sinks);
            } else {
                hook.call_before(0, 1);
                status = scan_status(feed_records(io, span, buffer.get(), buffer_size, buffer.get(),
                                                  head, sinks[0]));
                if (status == ZANDREL_OK) {
                    hook.call_after(0, 1);
                }
            }
            if (status != ZANDREL_OK) {
                return status;
            }
            if (const int status_after = unchanged(io, before); status_after != ZANDREL_OK) {
                return status_after;
            }
            if (with_rules) {
                point_rules_end(parallel ? threads : 1);
            }
            if (!again()) {
                break;
            }
            hook = laz::BatchHook{};
            consumers_alone(sinks);
        }
        out.points_read = true;
        return ZANDREL_OK;
    }

    // Compressed records: decoded chunk by chunk, on the threads given.
    laz::Description description;
    laz::Fault fault = laz::read_description(prefixed, h.header_size, h.vlr_count, h.offset_to_data,
                                             size, description);
    if (fault == laz::Fault::none) {
        laz::ItemSet items;
        fault = laz::check_description(description, h.point_format, h.record_length, items);
    }
    CompressedReport report;
    if (fault != laz::Fault::none) {
        laz::Report refused;
        refused.fault = fault;
        const int status = laz_status(refused, report);
        std::memcpy(out.detail, report.detail, sizeof out.detail);
        return status;
    }
    uint32_t layers = join != nullptr ? join->layers : 0u;
    if (rules) {
        if (!prepare_rules(threads, h.counts.point_count < options.direct_below, kCheckBatch)) {
            return ZANDREL_E_NO_MEMORY;
        }
        layers |= layers_needed(*setup);
    } else {
        consumers_alone(sinks);
    }
    laz::DataFacts facts;
    facts.offset_to_data = h.offset_to_data;
    facts.file_size = size;
    facts.evlrs = h.version_minor >= 4 && h.evlr_count > 0;
    facts.evlr_start = h.evlr_start;
    facts.point_count = h.counts.point_count;
    facts.point_format = h.point_format;
    facts.record_length = h.record_length;
    facts.point_limit = options.point_limit;
    for (bool first = true;; first = false) {
        const laz::Report decoded = laz::decode_chunks(prefixed, facts, description, threads,
                                                       layers, kCheckBatch, sinks, hook);
        if (decoded.fault != laz::Fault::none) {
            const int status = laz_status(decoded, report);
            std::memcpy(out.detail, report.detail, sizeof out.detail);
            if (status == ZANDREL_E_LAZ_COUNT && rules) {
                findings.fire(Rule::H19, 1, kNoPoint,
                              "point count %llu does not fit the compressed chunks (%s)",
                              static_cast<unsigned long long>(h.counts.point_count), report.detail);
            }
            return status;
        }
        if (const int status = unchanged(io, before); status != ZANDREL_OK) {
            return status;
        }
        if (first && rules) {
            point_rules_end(threads);
            if (hierarchy_read) {
                hierarchy.chunk_rules(findings);
            }
        }
        if (!again()) {
            break;
        }
        // Once more for the consumers alone, in the layers they now ask for.
        layers = join->layers;
        hook = laz::BatchHook{};
        consumers_alone(sinks);
    }
    out.points_read = true;
    return ZANDREL_OK;
}

extern template int check_io<os::Handle>(os::Handle&, const CheckOptions&, CheckOutcome&);

} // namespace zandrel
