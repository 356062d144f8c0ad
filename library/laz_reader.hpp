// The LAZ decoder over any file handle: the description read from the VLRs, and the recount
// and the full decode of the point data, chunk by chunk.
//
// A handle type `Io` offers what os::Handle offers for reading:
//   bool info(os::FileInfo&); long long read_at(void*, size_t, uint64_t);
// A recount on several threads calls read_at from all of them at once.
//
// Nothing is read or allocated on the word of a size read from the file before the size is
// checked against the bytes that exist; chunks are read through windows of at most 1 MiB, so a
// decode takes a few MiB per thread whatever the file claims.
#pragma once

#include "bytes.hpp"
#include "laz_container.hpp"

#include <atomic>
#include <new>

namespace zandrel::laz {

inline constexpr std::size_t kWindowBytes = std::size_t{1} << 20;
// The most threads of one recount (each takes its decoder and two windows, a few MiB).
inline constexpr unsigned kMostThreads = 8;
// Chunk table entries held at once; a longer table is read again in batches of this many.
inline constexpr std::size_t kTableBatch = std::size_t{1} << 16;

// Called on the thread that runs a decode before and after each batch of chunks (the first
// chunk's index and the number of chunks), while no chunk is decoded: between two calls of
// `after`, each thread has decoded its chunks of the batch in their order.
struct BatchHook {
    void* ctx = nullptr;
    void (*before)(void* ctx, uint64_t first, std::size_t count) = nullptr;
    void (*after)(void* ctx, uint64_t first, std::size_t count) = nullptr;

    void call_before(uint64_t first, std::size_t count) const {
        if (before != nullptr) {
            before(ctx, first, count);
        }
    }
    void call_after(uint64_t first, std::size_t count) const {
        if (after != nullptr) {
            after(ctx, first, count);
        }
    }
};

namespace detail {

// 1 when all `n` bytes came, 0 when the file ended before them, -1 on a read error.
template <class Io> int read_exact(Io& io, void* into, std::size_t n, uint64_t offset) {
    const long long got = io.read_at(into, n, offset);
    if (got < 0) {
        return -1;
    }
    return static_cast<std::size_t>(got) == n ? 1 : 0;
}

template <typename T> struct Owned {
    T* p = nullptr;
    Owned() = default;
    ~Owned() {
        if (p != nullptr) {
            p->~T();
            std::free(p);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    bool make() {
        if (p == nullptr) {
            void* m = std::malloc(sizeof(T));
            p = m == nullptr ? nullptr : ::new (m) T;
        }
        return p != nullptr;
    }
    T* operator->() const { return p; }
    T& operator*() const { return *p; }
};

// A region [begin, end) of the file read through a buffer: whole in one read when it fits, else
// a buffer at a time. A region that starts in the bytes of the last read takes them from the
// buffer: chunks read one after the other, each up to the end of the data, cost the reads of the
// data once, not once a chunk.
template <class Io> struct Window {
    Io* io = nullptr;
    unsigned char* buffer = nullptr;
    std::size_t capacity = 0;
    uint64_t base = 0, at = 0, stop = 0;
    bool read_error = false;
    // The bytes of the last read: `held` of them, from file offset `held_at`.
    uint64_t held_at = 0;
    std::size_t held = 0;

    ByteSource open(uint64_t begin, uint64_t end) {
        end = end < begin ? begin : end;
        base = at = begin;
        stop = end;
        read_error = false;
        ByteSource s;
        s.owner = this;
        s.refill = &refill;
        s.next = s.end = buffer;
        if (held > 0 && begin >= held_at && begin - held_at < held) {
            const uint64_t from = begin - held_at;
            const uint64_t upto = end - held_at < held ? end - held_at : held;
            s.next = buffer + from;
            s.end = buffer + upto;
            at = held_at + upto;
            s.end_position = at - base;
            return s;
        }
        if (end - begin <= capacity) {
            refill(s);
        }
        return s;
    }

    static bool refill(ByteSource& s) {
        Window& w = *static_cast<Window*>(s.owner);
        if (w.at >= w.stop) {
            return false;
        }
        const uint64_t left = w.stop - w.at;
        const std::size_t want = left < w.capacity ? static_cast<std::size_t>(left) : w.capacity;
        w.held = 0;
        const long long got = w.io->read_at(w.buffer, want, w.at);
        if (got <= 0) {
            w.read_error = got < 0;
            w.stop = w.at;
            return false;
        }
        w.held_at = w.at;
        w.held = static_cast<std::size_t>(got);
        s.next = w.buffer;
        s.end = w.buffer + got;
        w.at += static_cast<uint64_t>(got);
        s.end_position = w.at - w.base;
        return true;
    }
};

// What the chunks of a file are and where they lie.
struct Plan {
    ItemSet items;
    uint32_t chunk_size = 0;
    bool variable = false;
    uint64_t first = 0;       // the first chunk
    uint64_t data_end = 0;    // where the point data ends: the first EVLR, or the end of the file
    uint64_t point_count = 0; // the header's
    bool table = false;
    uint64_t table_offset = 0;
    uint32_t chunks = 0; // from the table
    // Where the chunks end: the table, or without one the end of the point data.
    uint64_t chunks_end = 0;
    uint64_t point_limit = UINT64_MAX;
    // A full decode of layered chunks: the layers read.
    uint32_t layers = kAllLayers;
    // Chunks of a table decoded between two calls of the batch hook (at most kTableBatch).
    std::size_t batch = kTableBatch;
    bool gps_times = false; // a recount of layered chunks decodes their GPS times too
    // The offset as read, from the last 8 bytes of the file after -1 (`trailer`), and why there
    // is no table.
    int64_t offset_read = 0;
    bool trailer = false;
    NoTable no_table = NoTable::no;
    bool evlrs = false; // the point data ends at the first EVLR
};

// One chunk: where it starts, its bytes (kUnknown: up to the end of the data), and its points
// (pointwise: decoded; layered: what the table says, 0 when it says nothing).
inline constexpr uint64_t kUnknown = UINT64_MAX;
struct ChunkEntry {
    uint64_t index = 0;
    uint64_t offset = 0;
    uint64_t bytes = kUnknown;
    uint64_t points = 0;
    // The last chunk of fixed pointwise chunks, whose count only the header gives: its points
    // must end exactly at its end, or the header's count does not fit.
    bool counted_by_header = false;
};

// The chunk table's entries, decoded one by one.
template <class Io> struct TableCursor {
    Window<Io> window;
    ByteSource source;
    ArithmeticDecoder dec;
    Owned<IntegerDecoder<32, 2>> ic;
    uint32_t prev_count = 0, prev_bytes = 0;
    bool variable = false;

    bool start(Io& io, unsigned char* buffer, const Plan& plan) {
        if (!ic.make()) {
            return false;
        }
        ic->reset();
        window.io = &io;
        window.buffer = buffer;
        window.capacity = kWindowBytes;
        source = window.open(plan.table_offset + 8, plan.data_end);
        dec.init(source);
        prev_count = prev_bytes = 0;
        variable = plan.variable;
        return true;
    }
    void next(uint64_t& count, uint64_t& bytes) {
        if (variable) {
            prev_count =
                static_cast<uint32_t>(ic->decompress(dec, static_cast<int32_t>(prev_count), 0));
            count = prev_count;
        }
        prev_bytes =
            static_cast<uint32_t>(ic->decompress(dec, static_cast<int32_t>(prev_bytes), 1));
        bytes = prev_bytes;
    }
    bool overrun() const { return dec.overrun(); }
};

inline Report fault_report(Fault f, uint64_t chunk = kNoChunk) {
    Report r;
    r.fault = f;
    r.chunk = chunk;
    return r;
}

// A report of the plan's layout: the offset read, and why there is no table.
inline Report plan_report(const Plan& plan, Fault f = Fault::none, uint64_t at = 0,
                          uint64_t bound = 0) {
    Report r = fault_report(f);
    r.table_offset = plan.offset_read;
    r.trailer = plan.trailer;
    r.no_table = plan.no_table;
    r.evlrs = plan.evlrs;
    r.at = at;
    r.bound = bound;
    return r;
}

// Checks the description and lays out the point data: `plan` says where the chunks are. `full`:
// for a decode of every item.
//
// The point data runs from the offset to the data to its end: the first EVLR when the file has
// EVLRs, else the end of the file (less the last 8 bytes when they hold the chunk table offset).
// It holds the 8-byte chunk table offset, the chunks, and the chunk table. Every byte must be
// accounted for: the chunks end where the table begins, the table lies inside the point data, and
// a first EVLR inside the file after it. A file whose offset was never written (it points at
// itself, or before the chunks) has no table: its chunks are read one after the other and must
// end exactly at the end of the point data. Anything else is damage, never a shorter count.
template <class Io>
Report make_plan(Io& io, const DataFacts& facts, const Description& d, bool full, Plan& plan) {
    plan = Plan{};
    if (const Fault f = check_description(d, facts.point_format, facts.record_length, plan.items);
        f != Fault::none) {
        return fault_report(f);
    }
    if (plan.items.extra > kMostExtraBytes && (full || !plan.items.layered)) {
        return fault_report(Fault::extra_bytes_limit);
    }
    plan.chunk_size = d.chunk_size;
    plan.variable = d.variable_chunks();
    plan.point_count = facts.point_count;
    plan.point_limit = facts.point_limit;
    plan.gps_times = facts.gps_times && plan.items.layered && !full;
    const uint64_t size = facts.file_size;
    const uint64_t offset = facts.offset_to_data;
    plan.first = offset + 8;
    if (offset > size || size - offset < 8) {
        return fault_report(Fault::data_cut);
    }
    unsigned char head[8];
    if (const int got = read_exact(io, head, 8, offset); got <= 0) {
        return fault_report(got < 0 ? Fault::read_error : Fault::data_cut);
    }
    int64_t at = load<int64_t>(head, 0);
    plan.offset_read = at;
    uint64_t tail = size; // the end of the file, less the offset after -1
    if (at == -1) {
        // A streaming writer put the offset in the last 8 bytes of the file, after the chunks.
        if (size - plan.first < 8) {
            return fault_report(Fault::trailer_missing);
        }
        if (const int got = read_exact(io, head, 8, size - 8); got <= 0) {
            return fault_report(got < 0 ? Fault::read_error : Fault::trailer_missing);
        }
        at = load<int64_t>(head, 0);
        plan.offset_read = at;
        plan.trailer = true;
        tail = size - 8;
    }
    uint64_t end = tail;
    if (facts.evlrs) {
        constexpr uint64_t kEvlrHeader = 60;
        const uint64_t e = facts.evlr_start;
        if (e < plan.first) {
            return plan_report(plan, Fault::evlr_before_data, e, plan.first);
        }
        if (e > tail || tail - e < kEvlrHeader) {
            return plan_report(plan, Fault::evlr_past_end, e, size);
        }
        end = e;
        plan.evlrs = true;
    }
    plan.data_end = end;
    plan.chunks_end = end;
    if (at < 0 || static_cast<uint64_t>(at) < plan.first) {
        // No table: the chunks one after the other, up to the end of the point data.
        plan.no_table = static_cast<uint64_t>(at) == offset ? NoTable::itself : NoTable::before;
        return plan_report(plan);
    }
    const auto table = static_cast<uint64_t>(at);
    if (table > end || end - table < 8) {
        if (facts.evlrs && table <= tail && tail - table >= 8) {
            return plan_report(plan, Fault::evlr_in_data, facts.evlr_start, table);
        }
        return plan_report(plan, Fault::table_past_end, table, plan.trailer ? tail : size);
    }
    if (const int got = read_exact(io, head, 8, table); got <= 0) {
        return plan_report(plan, got < 0 ? Fault::read_error : Fault::table_past_end, table, size);
    }
    if (const uint32_t version = load<uint32_t>(head, 0); version != 0) {
        return plan_report(plan, Fault::table_version, table, version);
    }
    plan.table = true;
    plan.table_offset = table;
    plan.chunks_end = table;
    plan.chunks = load<uint32_t>(head, 4);
    const uint64_t area = table - plan.first;
    const uint64_t least = least_chunk_bytes(plan.items);
    if (plan.chunks * least > area) {
        Report r = plan_report(plan, Fault::table_count, table, area);
        r.table = true;
        r.chunks = plan.chunks;
        r.least = least;
        r.extra = plan.items.extra;
        r.layered = plan.items.layered;
        return r;
    }
    if (plan.chunks == 0 && area == 0 && table + 8 != end) {
        // A table of no chunks is 8 bytes: after it, the point data must end.
        Report r = plan_report(plan, Fault::table_short, table, end);
        r.table = true;
        return r;
    }
    return plan_report(plan);
}

// The state of one thread of a decode: its decoders, windows and totals.
template <class Io> struct Worker {
    Io* io = nullptr;
    const Plan* plan = nullptr;
    bool full = false;
    const RecordSink* sink = nullptr;
    PointwiseDecoder pointwise;
    LayeredDecoder layered;
    Buffer memory; // the windows' buffers, then the layered chunk heads
    Owned<Window<Io>> windows_store;
    Window<Io>* windows = nullptr;
    std::size_t window_count = 0;
    ByteSource* sources = nullptr;
    // A recount of layered chunks decodes two at once, each from a slot: its head (first point,
    // count and sizes as read), its layers' sizes, and its windows (layers 0 and 1; a full decode
    // has one slot, with a window per layer; a recount of the GPS times too has one slot, with
    // the windows of layers 0, 1 and 8).
    unsigned slots = 1;
    uint32_t* sizes[2] = {};
    unsigned char* head[2] = {};
    LayeredChunk prepared[2];
    Buffer extra; // the sources of the windows
    Tally tally;
    uint64_t points = 0;
    std::atomic<uint64_t>* taken = nullptr; // points of the chunks begun, by every worker
    Fault fault = Fault::none;
    uint64_t fault_chunk = kNoChunk;

    ~Worker() {
        if (windows != nullptr && window_count > 1) {
            std::free(windows);
        }
    }

    bool setup(Io& file, const Plan& p, bool decode_all, const RecordSink* out) {
        io = &file;
        plan = &p;
        full = decode_all;
        sink = out;
        const ItemSet& items = p.items;
        if (!items.layered) {
            if (!pointwise.init(items, full)) {
                return false;
            }
            window_count = 1;
        } else {
            if (!layered.init(items, full, p.layers, p.gps_times)) {
                return false;
            }
            slots = full || p.gps_times ? 1 : 2;
            window_count = full ? items.layers() : p.gps_times ? 3 : 4;
        }
        // A share of 2 MiB (at least 4 KiB) for each window.
        std::size_t share = 2 * kWindowBytes / window_count / 64 * 64;
        share = share < 4096 ? 4096 : share > kWindowBytes ? kWindowBytes : share;
        const std::size_t head_bytes = least_chunk_bytes(items);
        memory = allocate(share * window_count + slots * (4 * items.layers() + head_bytes));
        if (!memory) {
            return false;
        }
        if (window_count == 1) {
            if (!windows_store.make()) {
                return false;
            }
            windows = windows_store.p;
        } else {
            windows = static_cast<Window<Io>*>(std::malloc(sizeof(Window<Io>) * window_count));
            extra = allocate(sizeof(ByteSource) * window_count);
            if (windows == nullptr || !extra) {
                return false;
            }
            sources = reinterpret_cast<ByteSource*>(extra.get());
        }
        for (std::size_t i = 0; i < window_count; ++i) {
            if (window_count > 1) {
                ::new (&windows[i]) Window<Io>;
                ::new (&sources[i]) ByteSource;
            }
            windows[i].io = io;
            windows[i].buffer = memory.get() + share * i;
            windows[i].capacity = share;
        }
        unsigned char* const after = memory.get() + share * window_count;
        for (unsigned k = 0; k < slots; ++k) {
            sizes[k] = reinterpret_cast<uint32_t*>(after + 4 * items.layers() * k);
            head[k] = after + 4 * items.layers() * slots + head_bytes * k;
        }
        return true;
    }

    // Whether a read failed in the windows of slot `k` (of every window: k = 0 of a full decode).
    bool read_failed(unsigned k = 0) const {
        const std::size_t each = window_count / slots;
        for (std::size_t i = each * k; i < each * (k + 1); ++i) {
            if (windows[i].read_error) {
                return true;
            }
        }
        return false;
    }

    // Counts `n` more points against the caller's limit: false past it.
    bool take(uint64_t n) {
        const uint64_t before = taken->fetch_add(n);
        return n <= plan->point_limit && before <= plan->point_limit - n;
    }

    // Decodes one chunk; `used` gets its length in bytes.
    Fault chunk(const ChunkEntry& e, uint64_t& used) {
        return plan->items.layered ? layered_chunk(e, used) : pointwise_chunk(e, used);
    }

    // Decodes the `count` chunks of `e` (at most `slots`); on a fault, `bad` gets the index of the
    // first faulty one.
    Fault chunks(const ChunkEntry* e, unsigned count, unsigned& bad) {
        uint64_t used = 0;
        bad = 0;
        if (count == 1) {
            return chunk(e[0], used);
        }
        if (const Fault f = layered_head(0, e[0], used); f != Fault::none) {
            return f;
        }
        const Fault second = layered_head(1, e[1], used);
        if (second == Fault::none) {
            return recount_heads(2, bad);
        }
        if (const Fault f = recount_heads(1, bad); f != Fault::none) {
            return f;
        }
        bad = 1;
        return second;
    }

    Fault pointwise_chunk(const ChunkEntry& e, uint64_t& used) {
        if (!take(e.points)) {
            return Fault::point_limit;
        }
        const uint64_t end = e.bytes == kUnknown ? plan->chunks_end : e.offset + e.bytes;
        ByteSource source = windows[0].open(e.offset, end);
        if (full && sink->begin != nullptr) {
            sink->begin(sink->ctx, e.index, e.offset, e.bytes, e.points);
        }
        const ChunkEnd r = full ? pointwise.decode(source, e.points, *sink)
                                : pointwise.recount(source, e.points, tally);
        if (full && sink->end != nullptr) {
            sink->end(sink->ctx);
        }
        points += r.points;
        used = source.position();
        if (r.overrun && read_failed()) {
            return Fault::read_error;
        }
        if (e.counted_by_header && (r.overrun || used != e.bytes)) {
            return Fault::count_mismatch;
        }
        if (r.overrun) {
            return Fault::decoder_overrun;
        }
        // The decoder of a whole chunk takes exactly the chunk's bytes.
        if (e.bytes != kUnknown && used != e.bytes) {
            return Fault::chunk_end;
        }
        return Fault::none;
    }

    // Reads the head of layered chunk `e` into slot `k`, checks it and opens the windows of the
    // layers to decode; `used` gets the chunk's length in bytes.
    Fault layered_head(unsigned k, const ChunkEntry& e, uint64_t& used) {
        const ItemSet& items = plan->items;
        const uint64_t head_bytes = least_chunk_bytes(items);
        const uint64_t limit = e.bytes == kUnknown ? plan->chunks_end : e.offset + e.bytes;
        if (e.offset > limit || limit - e.offset < head_bytes) {
            return e.bytes == kUnknown ? Fault::chunk_cut : Fault::chunk_small;
        }
        unsigned char* const h = head[k];
        uint32_t* const size = sizes[k];
        if (const int got = read_exact(*io, h, static_cast<std::size_t>(head_bytes), e.offset);
            got <= 0) {
            return got < 0 ? Fault::read_error : Fault::chunk_cut;
        }
        const uint64_t n = load<uint32_t>(h, items.record_length);
        const unsigned layers = items.layers();
        uint64_t sum = head_bytes;
        for (unsigned i = 0; i < layers; ++i) {
            std::memcpy(&size[i], h + items.record_length + 4 + 4 * i, 4);
            sum += size[i];
        }
        used = sum;
        if (e.bytes != kUnknown ? sum != e.bytes : sum > plan->chunks_end - e.offset) {
            return e.bytes != kUnknown ? Fault::layer_sizes : Fault::chunk_cut;
        }
        if (n == 0 || (plan->variable && e.points != 0 && n != e.points) ||
            (!plan->variable && n > plan->chunk_size)) {
            return Fault::chunk_points;
        }
        if (n > 1 && size[0] == 0) {
            return Fault::layer_missing;
        }
        if (!take(n)) {
            return Fault::point_limit;
        }
        LayeredChunk& c = prepared[k];
        c.first = h;
        c.n = n;
        c.sizes = size;
        uint64_t at = e.offset + head_bytes;
        const unsigned opened = full ? layers : 2;
        const std::size_t each = window_count / slots;
        ByteSource* const into = sources + each * k;
        for (unsigned i = 0; i < opened; ++i) {
            // A full decode reads only the layers it is asked for; the others stay empty.
            into[i] = !full || items.wanted(plan->layers, i)
                          ? windows[each * k + i].open(at, at + size[i])
                          : ByteSource{};
            at += size[i];
        }
        c.layers = into;
        c.gps_layer = nullptr;
        if (plan->gps_times) {
            // Layer 8 starts after the eight before it, whose sizes add up within the chunk.
            for (unsigned i = opened; i < kGpsLayer; ++i) {
                at += size[i];
            }
            into[opened] = windows[each * k + opened].open(at, at + size[kGpsLayer]);
            c.gps_layer = &into[opened];
        }
        return Fault::none;
    }

    // How the chunk of slot `k` ended.
    Fault layered_end(unsigned k, const ChunkEnd& r) {
        points += r.points;
        if (r.overrun) {
            return read_failed(k) ? Fault::read_error : Fault::decoder_overrun;
        }
        return r.short_layer ? Fault::chunk_end : Fault::none;
    }

    // Recounts the chunks of slots 0 .. count-1 (1 or 2, together); on a fault, `bad` gets the
    // slot of the first faulty one.
    Fault recount_heads(unsigned count, unsigned& bad) {
        ChunkEnd r[2];
        if (count == 1) {
            r[0] = layered.recount(prepared[0], tally);
        } else {
            layered.recount(prepared[0], prepared[1], tally, r[0], r[1]);
        }
        Fault first = Fault::none;
        for (unsigned k = 0; k < count; ++k) {
            const Fault f = layered_end(k, r[k]);
            if (f != Fault::none && first == Fault::none) {
                first = f;
                bad = k;
            }
        }
        return first;
    }

    Fault layered_chunk(const ChunkEntry& e, uint64_t& used) {
        if (const Fault f = layered_head(0, e, used); f != Fault::none) {
            return f;
        }
        if (!full) {
            unsigned bad = 0;
            return recount_heads(1, bad);
        }
        if (sink->begin != nullptr) {
            sink->begin(sink->ctx, e.index, e.offset, used, prepared[0].n);
        }
        const ChunkEnd r = layered.decode(prepared[0], *sink);
        if (sink->end != nullptr) {
            sink->end(sink->ctx);
        }
        return layered_end(0, r);
    }
};

// The chunks of one batch, shared out among the threads.
template <class Io> struct Batch {
    Worker<Io>* workers = nullptr;
    const ChunkEntry* entries = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> stop_at{SIZE_MAX}; // the first entry found faulty

    static void run(void* ctx, unsigned index) {
        Batch& b = *static_cast<Batch*>(ctx);
        Worker<Io>& w = b.workers[index];
        for (;;) {
            const std::size_t k = b.next.fetch_add(w.slots);
            if (k >= b.count || k > b.stop_at.load()) {
                return;
            }
            const unsigned count = b.count - k < w.slots ? 1 : w.slots;
            unsigned bad = 0;
            const Fault f = w.chunks(b.entries + k, count, bad);
            if (f != Fault::none) {
                const std::size_t at = k + bad;
                w.fault = f;
                w.fault_chunk = b.entries[at].index;
                std::size_t seen = b.stop_at.load();
                while (at < seen && !b.stop_at.compare_exchange_weak(seen, at)) {
                }
                return;
            }
        }
    }
};

// Reads the chunk table once to check it, keeping the first kTableBatch entries. A fault names
// the entry.
template <class Io>
Report check_table(Io& io, const Plan& plan, unsigned char* buffer, ChunkEntry* kept,
                   std::size_t& kept_count, uint64_t& total_points) {
    TableCursor<Io> cursor;
    if (!cursor.start(io, buffer, plan)) {
        return fault_report(Fault::no_memory);
    }
    const uint64_t least = least_chunk_bytes(plan.items);
    const uint64_t end = plan.table_offset;
    uint64_t at = plan.first;
    kept_count = 0;
    total_points = 0;
    for (uint64_t i = 0; i < plan.chunks; ++i) {
        uint64_t count = 0, bytes = 0;
        cursor.next(count, bytes);
        if (cursor.overrun()) {
            Report r =
                plan_report(plan, cursor.window.read_error ? Fault::read_error : Fault::table_cut,
                            0, plan.data_end);
            r.chunk = i;
            return r;
        }
        if (bytes < least) {
            return fault_report(Fault::chunk_small, i);
        }
        if (bytes > end - at) {
            return fault_report(Fault::table_sum, i);
        }
        if (plan.variable && count == 0) {
            return fault_report(Fault::chunk_points, i);
        }
        if (i < kTableBatch) {
            kept[i] = {i, at, bytes, count};
            ++kept_count;
        }
        total_points += count;
        at += bytes;
    }
    if (at != end) {
        return fault_report(Fault::table_sum, plan.chunks == 0 ? kNoChunk : plan.chunks - 1u);
    }
    return Report{};
}

// The points of pointwise chunk `i` of a file of fixed chunks holding `total` points.
inline uint64_t fixed_points(const Plan& plan, uint64_t i, uint64_t chunks, uint64_t total) {
    return i + 1 < chunks ? plan.chunk_size : total - (chunks - 1) * uint64_t{plan.chunk_size};
}

// Decodes every chunk with the workers: through the table on `threads` threads, or one after
// the other on this one.
template <class Io>
Report run_chunks(Io& io, const Plan& plan, Worker<Io>* workers, unsigned threads,
                  const BatchHook& hook = {}) {
    Report report;
    report.table = plan.table;
    report.chunk_size = plan.chunk_size;
    const ItemSet& items = plan.items;
    Worker<Io>& one = workers[0];
    const auto finish = [&](Report& r) {
        for (unsigned t = 0; t < threads; ++t) {
            r.points += workers[t].points;
        }
        return r;
    };
    const bool fixed_pointwise = !items.layered && !plan.variable;
    if (plan.table) {
        report.chunks = plan.chunks;
        const Buffer kept_memory = allocate(sizeof(ChunkEntry) * kTableBatch);
        const Buffer table_buffer = allocate(kWindowBytes);
        if (!kept_memory || !table_buffer) {
            return fault_report(Fault::no_memory);
        }
        auto* kept = reinterpret_cast<ChunkEntry*>(kept_memory.get());
        std::size_t kept_count = 0;
        uint64_t table_points = 0;
        Report checked = check_table(io, plan, table_buffer.get(), kept, kept_count, table_points);
        if (checked.fault != Fault::none) {
            checked.table = true;
            checked.chunks = plan.chunks;
            return checked;
        }
        const uint64_t chunks = plan.chunks;
        const uint64_t total = plan.point_count;
        // Fixed pointwise chunks: the header's count must fill every chunk but the last, and the
        // last at least by one. A count that cannot is a difference only when the chunks hold
        // what the chunk size says: every chunk but the last is decoded with it, and the last
        // with what the count leaves it (when a chunk could hold that many), which it must not
        // take exactly, or the header's count is right and the chunk size is not.
        bool misfit = false;
        uint64_t last_points = 0;
        if (fixed_pointwise) {
            const uint64_t s = plan.chunk_size;
            report.count_low = chunks == 0 ? 0 : (chunks - 1) * s + 1;
            report.count_high = chunks * s;
            misfit = total < report.count_low || total > report.count_high;
            if (misfit && chunks == 0) {
                report.fault = Fault::count_mismatch;
                return report;
            }
            const uint64_t before = (chunks - 1) * s;
            if (misfit && total > before && total - before <= UINT32_MAX) {
                last_points = total - before;
            }
        }
        TableCursor<Io> cursor;
        const bool again = chunks > kTableBatch;
        if (again && !cursor.start(io, table_buffer.get(), plan)) {
            return fault_report(Fault::no_memory);
        }
        // Batches of at most plan.batch chunks; a table longer than the entries kept is read
        // again, a batch at a time.
        const std::size_t stride =
            plan.batch == 0 || plan.batch > kTableBatch ? kTableBatch : plan.batch;
        uint64_t at = plan.first;
        for (uint64_t from = 0; from < chunks; from += stride) {
            std::size_t count =
                static_cast<std::size_t>(chunks - from < stride ? chunks - from : stride);
            ChunkEntry* const entries = again ? kept : kept + from;
            for (std::size_t k = 0; k < count; ++k) {
                if (again) {
                    uint64_t c = 0, bytes = 0;
                    cursor.next(c, bytes);
                    entries[k] = {from + k, at, bytes, c};
                    at += bytes;
                }
                if (fixed_pointwise) {
                    const bool last = from + k + 1 == chunks;
                    entries[k].points =
                        last && misfit ? last_points : fixed_points(plan, from + k, chunks, total);
                    entries[k].counted_by_header = last && !misfit;
                }
            }
            if (misfit && last_points == 0 && from + count == chunks) {
                --count; // the last chunk cannot be decoded with what the count leaves it
            }
            hook.call_before(from, count);
            Batch<Io> batch;
            batch.workers = workers;
            batch.entries = entries;
            batch.count = count;
            const unsigned used = threads > count ? static_cast<unsigned>(count) : threads;
            if (used == 1) {
                Batch<Io>::run(&batch, 0);
            } else if (used > 1) {
                os::run_parallel(used, &Batch<Io>::run, &batch);
            }
            for (unsigned t = 0; t < threads; ++t) {
                if (workers[t].fault != Fault::none &&
                    (report.fault == Fault::none || workers[t].fault_chunk < report.chunk)) {
                    report.fault = workers[t].fault;
                    report.chunk = workers[t].fault_chunk;
                }
            }
            if (report.fault != Fault::none) {
                break;
            }
            hook.call_after(from, count);
        }
        const uint64_t last = chunks - 1;
        if (misfit && report.fault == Fault::none && last_points != 0) {
            // The last chunk holds the points that the header's count leaves it, more than the
            // chunk size.
            report.fault = Fault::chunk_points;
            report.chunk = last;
        } else if (misfit && (report.fault == Fault::none || report.chunk == last)) {
            report.fault = Fault::count_mismatch;
            report.chunk = kNoChunk;
        } else if (report.fault == Fault::count_mismatch) {
            report.chunk = last; // in the range, but the last chunk does not end where it says
        }
        return finish(report);
    }
    // No table: the chunks one after the other, up to the end of the point data.
    if (!items.layered && plan.variable) {
        report.fault = Fault::variable_no_table;
        return report;
    }
    uint64_t at = plan.first;
    if (!items.layered) {
        // Each chunk starts where the decoder of the one before stopped reading; the header's
        // count says how many there are, and the last must end where the point data ends.
        const uint64_t total = plan.point_count;
        const uint64_t chunks = total == 0 ? 0 : (total - 1) / plan.chunk_size + 1;
        for (uint64_t i = 0; i < chunks; ++i) {
            const ChunkEntry e{i, at, kUnknown, fixed_points(plan, i, chunks, total)};
            uint64_t used = 0;
            report.chunks = i + 1;
            if (at >= plan.chunks_end) {
                report.fault = Fault::points_short;
                report.chunk = i;
                return finish(report);
            }
            hook.call_before(i, 1);
            if (const Fault f = one.chunk(e, used); f != Fault::none) {
                report.fault = f == Fault::decoder_overrun ? Fault::points_short : f;
                report.chunk = i;
                return finish(report);
            }
            hook.call_after(i, 1);
            at += used;
        }
        if (at != plan.chunks_end) {
            report.fault = Fault::chunks_short;
            report.at = at;
            report.bound = plan.chunks_end;
        }
        return finish(report);
    }
    // Layered chunks state their counts and sizes: every chunk up to where the chunks end, two at
    // a time in a recount.
    const auto fail = [&](Fault f, uint64_t i) {
        report.chunks = i + 1;
        report.fault = f;
        report.chunk = i;
        return finish(report);
    };
    for (uint64_t i = 0; at < plan.chunks_end;) {
        uint64_t used = 0;
        if (one.slots == 1) {
            hook.call_before(i, 1);
            if (const Fault f = one.chunk(ChunkEntry{i, at, kUnknown, 0}, used); f != Fault::none) {
                return fail(f, i);
            }
            hook.call_after(i, 1);
            at += used;
            report.chunks = ++i;
            continue;
        }
        if (const Fault f = one.layered_head(0, ChunkEntry{i, at, kUnknown, 0}, used);
            f != Fault::none) {
            return fail(f, i);
        }
        at += used;
        unsigned count = 1;
        Fault second = Fault::none;
        if (at < plan.chunks_end) {
            second = one.layered_head(1, ChunkEntry{i + 1, at, kUnknown, 0}, used);
            if (second == Fault::none) {
                count = 2;
                at += used;
            }
        }
        unsigned bad = 0;
        if (const Fault f = one.recount_heads(count, bad); f != Fault::none) {
            return fail(f, i + bad);
        }
        if (second != Fault::none) {
            return fail(second, i + 1);
        }
        i += count;
        report.chunks = i;
    }
    return finish(report);
}

// Gives a report of the chunks the layout that the plan found.
inline void stamp_layout(const Plan& plan, Report& report) {
    report.table_offset = plan.offset_read;
    report.trailer = plan.trailer;
    report.no_table = plan.no_table;
    report.evlrs = plan.evlrs;
}

} // namespace detail

// --- the entry points

// Finds the compression VLR among the `vlr_count` VLRs that start at `header_size` and lie
// before the point data, and parses it into `out`: Fault::none, no_vlr, vlr_cut, payload_short or
// read_error. The description is not checked against the header (check_description does that).
template <class Io>
Fault read_description(Io& io, uint64_t header_size, uint32_t vlr_count, uint64_t offset_to_data,
                       uint64_t file_size, Description& out) {
    out = Description{};
    if (vlr_count == 0) {
        return Fault::no_vlr;
    }
    const uint64_t end = offset_to_data < file_size ? offset_to_data : file_size;
    // The VLR headers are read through a block of 64 KiB: a file of many small VLRs costs a read
    // per block, not one per VLR.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    const Buffer block = allocate(kBlock);
    if (!block) {
        return Fault::no_memory;
    }
    uint64_t block_at = 0, block_size = 0;
    uint64_t at = header_size;
    for (uint32_t i = 0; i < vlr_count; ++i) {
        unsigned char h[54];
        if (at > end || end - at < sizeof h) {
            return Fault::vlr_cut;
        }
        if (at < block_at || at + sizeof h > block_at + block_size) {
            const uint64_t want = end - at < kBlock ? end - at : kBlock;
            const long long got = io.read_at(block.get(), static_cast<std::size_t>(want), at);
            if (got < 0) {
                return Fault::read_error;
            }
            block_at = at;
            block_size = static_cast<uint64_t>(got);
            if (block_size < sizeof h) {
                return Fault::vlr_cut;
            }
        }
        std::memcpy(h, block.get() + (at - block_at), sizeof h);
        const uint16_t length = load<uint16_t>(h, 20);
        at += sizeof h;
        if (std::memcmp(h + 2, kVlrUserId, 16) == 0 && load<uint16_t>(h, 18) == kVlrRecordId) {
            if (end - at < length) {
                return Fault::vlr_cut;
            }
            // The payload (at most 65535 bytes) goes into the block.
            if (const int got = detail::read_exact(io, block.get(), length, at); got <= 0) {
                return got < 0 ? Fault::read_error : Fault::vlr_cut;
            }
            return parse_description(block.get(), length, out);
        }
        at += length;
    }
    return Fault::no_vlr;
}

// Recounts the points of a LAZ file described by `d`: `totals` gets what a scan of the
// uncompressed records would give. On a fault the totals are those of the chunks decoded before
// it and are not to be used. `threads` (1 and up) decode the chunks of a file with a chunk table.
template <class Io>
Report recount(Io& io, const DataFacts& facts, const Description& d, unsigned threads,
               ScanTotals& totals) {
    detail::Plan plan;
    Report planned = detail::make_plan(io, facts, d, false, plan);
    if (planned.fault != Fault::none) {
        return planned;
    }
    threads = threads < 1 ? 1 : threads > kMostThreads ? kMostThreads : threads;
    if (!plan.table || plan.chunks < threads) {
        threads = plan.table && plan.chunks > 1 ? plan.chunks : 1;
    }
    detail::Worker<Io> workers[kMostThreads];
    std::atomic<uint64_t> taken{0};
    unsigned ready = 0;
    for (; ready < threads; ++ready) {
        if (!workers[ready].setup(io, plan, false, nullptr)) {
            break;
        }
        workers[ready].taken = &taken;
    }
    if (ready == 0) {
        return detail::fault_report(Fault::no_memory);
    }
    Report report = detail::run_chunks(io, plan, workers, ready);
    detail::stamp_layout(plan, report);
    for (unsigned t = 0; t < ready; ++t) {
        workers[t].tally.into(totals);
    }
    return report;
}

// Decodes the records of a LAZ file into the sinks of `threads` threads (1 to kMostThreads):
// `sinks[t]` gets the chunks that thread t decodes, each whole and in order, with its start and
// end; layered chunks give only the fields of `layers`. `hook` runs between batches of at most
// `batch` chunks. The report says how the decode ended.
template <class Io>
Report decode_chunks(Io& io, const DataFacts& facts, const Description& d, unsigned threads,
                     uint32_t layers, std::size_t batch, const RecordSink* sinks,
                     const BatchHook& hook) {
    detail::Plan plan;
    Report planned = detail::make_plan(io, facts, d, true, plan);
    if (planned.fault != Fault::none) {
        return planned;
    }
    plan.layers = layers;
    plan.batch = batch;
    threads = threads < 1 ? 1 : threads > kMostThreads ? kMostThreads : threads;
    if (!plan.table || plan.chunks < threads) {
        threads = plan.table && plan.chunks > 1 ? plan.chunks : 1;
    }
    detail::Worker<Io> workers[kMostThreads];
    std::atomic<uint64_t> taken{0};
    unsigned ready = 0;
    for (; ready < threads; ++ready) {
        if (!workers[ready].setup(io, plan, true, &sinks[ready])) {
            break;
        }
        workers[ready].taken = &taken;
    }
    if (ready == 0) {
        return detail::fault_report(Fault::no_memory);
    }
    return detail::run_chunks(io, plan, workers, ready, hook);
}

// Decodes every record of a LAZ file in order into `sink`, on this thread.
template <class Io>
Report decode_all(Io& io, const DataFacts& facts, const Description& d, const RecordSink& sink) {
    detail::Plan plan;
    Report planned = detail::make_plan(io, facts, d, true, plan);
    if (planned.fault != Fault::none) {
        return planned;
    }
    detail::Worker<Io> worker;
    if (!worker.setup(io, plan, true, &sink)) {
        return detail::fault_report(Fault::no_memory);
    }
    std::atomic<uint64_t> taken{0};
    worker.taken = &taken;
    Report report = detail::run_chunks(io, plan, &worker, 1);
    detail::stamp_layout(plan, report);
    return report;
}

extern template Fault read_description<os::Handle>(os::Handle&, uint64_t, uint32_t, uint64_t,
                                                   uint64_t, Description&);
extern template Report recount<os::Handle>(os::Handle&, const DataFacts&, const Description&,
                                           unsigned, ScanTotals&);
extern template Report decode_all<os::Handle>(os::Handle&, const DataFacts&, const Description&,
                                              const RecordSink&);

} // namespace zandrel::laz
