// Consumers that join the pass over the point records beside the rules (statistics, ...), so
// that a file checked and summarised at once is read or decoded once.
//
// Each thread of the pass has its own instance of every consumer joined, fed the chunks that the
// thread decodes, each chunk whole and in order (uncompressed records are one chunk), after the
// rules' checker of that thread. Chunks decoded on several threads are put in order batch by
// batch: `resolve` gives each thread's instances the first point of the batch's chunks, so that
// a place in a chunk becomes an index in the file. The owner of the consumers merges the
// threads' instances after the pass, and learns what the pass found from the check's outcome
// (the recount; whether the points were read to their end).
#pragma once

#include "laz_items.hpp"
#include "laz_reader.hpp"

#include <cstddef>
#include <cstdint>

namespace zandrel {

struct HeaderFacts;

class PassConsumer {
  public:
    PassConsumer() = default;
    PassConsumer(const PassConsumer&) = delete;
    PassConsumer& operator=(const PassConsumer&) = delete;
    virtual ~PassConsumer() = default;

    // Chunk `chunk` (0-based) begins: `points` records (0 when not known before its decode) of
    // `bytes` bytes at `offset`.
    virtual void begin_chunk(uint64_t chunk, uint64_t offset, uint64_t bytes, uint64_t points) = 0;
    // The next `count` whole records of the chunk, in the file's record layout.
    virtual void records(const unsigned char* p, std::size_t count) = 0;
    virtual void end_chunk() = 0;
    // Chunks first .. first + count - 1 are all in, on every thread; chunk first + i begins at
    // point base[i] of the file. On the pass's own thread, while no chunk is decoded.
    virtual void resolve(uint64_t first, std::size_t count, const uint64_t* base) {
        static_cast<void>(first);
        static_cast<void>(count);
        static_cast<void>(base);
    }
};

// The most kinds of consumer that join one pass.
inline constexpr unsigned kMostJoined = 4;

// The consumers that join a pass: `kinds` of them, `consumers[t][k]` the instance of kind k for
// thread t (every thread that the pass may use: laz::kMostThreads, or its `threads`), and the
// layers of layered LAZ chunks that they read (laz::kLayer* bits) beside those of the rules.
struct PassJoin {
    uint32_t layers = 0;
    unsigned kinds = 0;
    PassConsumer* consumers[laz::kMostThreads][kMostJoined] = {};
    // The owner's calls, each may be null, with `ctx`: `prepare` once the header is read, before
    // a pass comes, with the threads it uses (a status other than ZANDREL_OK ends the check with
    // it); `again` after a pass read to its end, the file unchanged: whether the consumers want
    // the records once more (then fed to them alone, in the layers of `layers` as it then is, and
    // asked again after that pass).
    void* ctx = nullptr;
    int (*prepare)(void* ctx, const HeaderFacts& header, unsigned threads) = nullptr;
    bool (*again)(void* ctx) = nullptr;
};

// A sink that takes the records and does nothing with them: the first sink of consumers fed alone.
inline laz::RecordSink no_sink() {
    laz::RecordSink out;
    out.put = [](void*, const unsigned char*, std::size_t) { return true; };
    out.begin = [](void*, uint64_t, uint64_t, uint64_t, uint64_t) {};
    out.end = [](void*) {};
    return out;
}

// One thread's sink: the rules' sink first, then each consumer joined.
class FanOut {
  public:
    FanOut() = default;
    FanOut(const laz::RecordSink& first, PassConsumer* const* joined, unsigned kinds)
        : first_(first), joined_(joined), kinds_(kinds) {}

    // The sink to give the pass: the first sink itself when no consumer joined.
    laz::RecordSink sink() {
        if (kinds_ == 0) {
            return first_;
        }
        laz::RecordSink out;
        out.ctx = this;
        out.put = [](void* ctx, const unsigned char* p, std::size_t n) {
            auto& f = *static_cast<FanOut*>(ctx);
            const bool more = f.first_.put(f.first_.ctx, p, n);
            for (unsigned k = 0; k < f.kinds_; ++k) {
                f.joined_[k]->records(p, n);
            }
            return more;
        };
        out.begin = [](void* ctx, uint64_t chunk, uint64_t offset, uint64_t bytes,
                       uint64_t points) {
            auto& f = *static_cast<FanOut*>(ctx);
            f.first_.begin(f.first_.ctx, chunk, offset, bytes, points);
            for (unsigned k = 0; k < f.kinds_; ++k) {
                f.joined_[k]->begin_chunk(chunk, offset, bytes, points);
            }
        };
        out.end = [](void* ctx) {
            auto& f = *static_cast<FanOut*>(ctx);
            f.first_.end(f.first_.ctx);
            for (unsigned k = 0; k < f.kinds_; ++k) {
                f.joined_[k]->end_chunk();
            }
        };
        return out;
    }

  private:
    laz::RecordSink first_{};
    PassConsumer* const* joined_ = nullptr;
    unsigned kinds_ = 0;
};

// Gives the consumers of `threads` threads the first points of the chunks first .. first +
// count - 1, whose points are points[0 .. count-1], the first beginning at point `at`.
template <class PointsOf>
void resolve_joined(const PassJoin* join, unsigned threads, uint64_t first, std::size_t count,
                    uint64_t at, PointsOf points_of) {
    if (join == nullptr || join->kinds == 0) {
        return;
    }
    uint64_t base[256];
    for (std::size_t from = 0; from < count; from += 256) {
        const std::size_t n = count - from < 256 ? count - from : 256;
        for (std::size_t i = 0; i < n; ++i) {
            base[i] = at;
            at += points_of(from + i);
        }
        for (unsigned t = 0; t < threads; ++t) {
            for (unsigned k = 0; k < join->kinds; ++k) {
                join->consumers[t][k]->resolve(first + from, n, base);
            }
        }
    }
}

} // namespace zandrel
