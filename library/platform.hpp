// The operating-system layer of the suite library: every call that names a descriptor, an open
// flag, a file status or a terminal lives behind these few functions, and every compiler
// extension behind these macros, so that another platform needs a second platform.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A vector of N lanes of T for the record scan, and a hint that a loop should be unrolled.
#if defined(__GNUC__)
#define ZANDREL_VECTOR(T, BYTES) T __attribute__((vector_size(BYTES)))
#define ZANDREL_ALWAYS_INLINE [[gnu::always_inline]] inline
#define ZANDREL_NOINLINE [[gnu::noinline]]
#else
#error "the record scan needs a compiler with vector extensions"
#endif

namespace zandrel::os {

// What the file status says about an open file.
struct FileInfo {
    bool regular = false;
    bool directory = false;
    uint64_t size = 0;
    int64_t mtime_sec = 0; // the time of the last change of the contents
    int64_t mtime_nsec = 0;
    uint64_t device = 0; // with `inode`, which file this is, whatever name led to it
    uint64_t inode = 0;
};

inline bool same_file(const FileInfo& a, const FileInfo& b) {
    return a.device == b.device && a.inode == b.inode;
}

inline bool same_contents_stamp(const FileInfo& a, const FileInfo& b) {
    return a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// An open file, closed when the handle goes. The open never blocks (a FIFO without a writer, a
// device waiting for a carrier) and never makes a terminal the controlling one.
class Handle {
  public:
    enum class Mode { read, update };
    // Why an open failed.
    enum class Failure { none, missing, denied, in_use, other };

    Handle() = default;
    ~Handle();
    Handle(Handle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Opens `path`; an invalid handle when the system refuses, with the reason in `why`.
    static Handle open(const char* path, Mode mode, Failure* why = nullptr) noexcept;

    bool valid() const noexcept { return fd_ >= 0; }
    // False when the status cannot be read.
    bool info(FileInfo& out) const noexcept;
    // Reads up to `size` bytes at `offset`: how many came (fewer only at the end of the file),
    // or -1 on a read error. Interrupted calls are resumed.
    long long read_at(void* into, std::size_t size, uint64_t offset) const noexcept;
    // One write of up to `size` bytes at `offset`: how many went out (a partial write is
    // possible), or -1 on an error. Interrupted calls are resumed.
    long long write_at(const void* from, std::size_t size, uint64_t offset) const noexcept;
    // Forces what was written to the storage device.
    bool sync() const noexcept;
    // Closes the file now; false when the close reports an error.
    bool close() noexcept;

  private:
    explicit Handle(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Blocks the signals that end a process by default and can be caught (interrupt, quit,
// hang-up, termination, broken pipe) on the calling thread while it lives, so that a run of
// writes that belong together is not cut between two of them; a signal that arrives meanwhile is
// delivered when the shield goes.
class SignalShield {
  public:
    SignalShield() noexcept;
    ~SignalShield();
    SignalShield(const SignalShield&) = delete;
    SignalShield& operator=(const SignalShield&) = delete;

  private:
    unsigned char saved_[256]; // the signal mask before, as the system keeps it
    bool active_ = false;
};

// Makes sure that the standard input, output and error are open, opening the null device on
// each one that is closed, so that no file the program opens later can take one of their
// numbers (and receive what is written to standard output). False when one cannot be opened.
bool ensure_standard_streams() noexcept;

// From now on the interrupt, quit, hang-up and termination signals only set a flag that
// `interrupted` reads, so that the program can stop between two files rather than during one.
void catch_interrupts() noexcept;
// The signal caught since catch_interrupts, or 0.
int interrupted() noexcept;
// Ends the process as the signal `sig` would have ended it without the handler.
[[noreturn]] void end_by_signal(int sig) noexcept;

// Writes `size` bytes to the stream's file without its buffer, in one call where the system
// takes them in one (continuing after a partial write). False on an error (errno says which).
bool write_unbuffered(std::FILE* stream, const void* bytes, std::size_t size) noexcept;

// True when the stream writes to a terminal.
bool is_terminal(std::FILE* stream) noexcept;
// True when both streams are the same terminal (a redraw of one must clear a line of the other).
bool same_terminal(std::FILE* a, std::FILE* b) noexcept;
// Columns of the terminal behind `stream`, or 80 when it does not say.
int terminal_width(std::FILE* stream) noexcept;

// The text of the last error of a system call on this thread (strerror of errno).
const char* last_error() noexcept;

// Runs fn(ctx, i) on up to `n` threads at once, this thread included (as i = 0), and returns when
// every call has returned: how many threads ran. When threads cannot be created it runs on fewer,
// down to this thread alone, so `fn` must share out its work itself (it may be called once).
unsigned run_parallel(unsigned n, void (*fn)(void* ctx, unsigned index), void* ctx) noexcept;

} // namespace zandrel::os
