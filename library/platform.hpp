// The operating-system layer of the suite library: every call that names a descriptor, an open
// flag, a file status or a terminal lives behind these few functions, and every compiler
// extension behind these macros. Its POSIX side is platform_posix.cpp, its Windows side
// platform_win32.cpp; nothing else includes a system header. Names are UTF-8 on both sides, and
// sizes and offsets are 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// A vector of N lanes of T for the record scan, inlining forced or forbidden (of a function; of a
// lambda, after its parameters), the arguments of a printf format checked, and a hint that the
// next loop should be unrolled N times.
#if defined(__GNUC__)
#define ZANDREL_VECTOR(T, BYTES) T __attribute__((vector_size(BYTES)))
#define ZANDREL_ALWAYS_INLINE [[gnu::always_inline]] inline
#define ZANDREL_INLINE_LAMBDA __attribute__((always_inline))
#define ZANDREL_NOINLINE [[gnu::noinline]]
// A function whose argument FORMAT is a printf format for the arguments from FIRST on (the C99
// formats, also for MinGW, whose plain printf attribute means the older formats of Windows).
#if defined(__clang__)
#define ZANDREL_PRINTF(FORMAT, FIRST) __attribute__((format(printf, FORMAT, FIRST)))
#else
#define ZANDREL_PRINTF(FORMAT, FIRST) __attribute__((format(gnu_printf, FORMAT, FIRST)))
#endif
#define ZANDREL_PRAGMA(text) _Pragma(#text)
#define ZANDREL_UNROLL(N) ZANDREL_PRAGMA(GCC unroll N)
#else
#error "the record scan needs a compiler with vector extensions"
#endif

// A function built for SSE4.1 as well as for the baseline, the one to run chosen at load time,
// where the compiler and the executable format allow it (GCC on x86-64 ELF); elsewhere one build.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__)
#define ZANDREL_SSE41_CLONES __attribute__((target_clones("sse4.1", "default")))
#else
#define ZANDREL_SSE41_CLONES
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
// device waiting for a carrier) and never makes a terminal the controlling one. On Windows it
// lets other programs read, write, rename and delete the file meanwhile, and fails as `in_use`
// when another program holds the file without letting this one in.
class Handle {
  public:
    enum class Mode { read, update };
    // Why an open, a write, a flush or a close failed.
    enum class Failure {
        none,
        missing,       // no file of that name
        denied,        // no access for this program (or, on Windows, the read-only attribute)
        in_use,        // another program holds the file and lets no one in
        other,         // a cause that has no name here
        too_many_open, // the process or the system has as many files open as it may
        name_too_long, // a name, or a part of it, longer than the system takes
        read_only_fs,  // the file lies on a file system mounted read-only
        size_limit,    // a write past the file size limit of the process
        no_space,      // no room left on the device (or the user's quota)
        io_error,      // the device failed
    };

    Handle() = default;
    ~Handle();
    Handle(Handle&& other) noexcept : raw_(other.raw_) { other.raw_ = -1; }
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Opens `path`; an invalid handle when the system refuses, with the reason in `why`.
    static Handle open(const char* path, Mode mode, Failure* why = nullptr) noexcept;

    bool valid() const noexcept { return raw_ != -1; }
    // False when the status cannot be read.
    bool info(FileInfo& out) const noexcept;
    // Reads up to `size` bytes at `offset`: how many came (fewer only at the end of the file),
    // or -1 on a read error. Interrupted calls are resumed.
    long long read_at(void* into, std::size_t size, uint64_t offset) const noexcept;
    // One write of up to `size` bytes at `offset`: how many went out (a partial write is
    // possible), or -1 on an error. Interrupted calls are resumed. A write past the process's
    // file size limit fails (Failure::size_limit) rather than ending the process by SIGXFSZ.
    long long write_at(const void* from, std::size_t size, uint64_t offset) const noexcept;
    // Forces what was written to the storage device.
    bool sync() const noexcept;
    // Closes the file now; false when the close reports an error.
    bool close() noexcept;

  private:
    explicit Handle(std::intptr_t raw) : raw_(raw) {}
    // The descriptor (POSIX) or the handle's value (Windows); -1 for none.
    std::intptr_t raw_ = -1;
};

// Bytes read in their order, as they come: a list of names from a file, a FIFO or a pipe, or
// from standard input. Unlike Handle, the open and the reads wait for a FIFO's writer and its
// bytes, and nothing is read at an offset.
class InputStream {
  public:
    InputStream() = default;
    ~InputStream();
    InputStream(InputStream&& other) noexcept;
    InputStream& operator=(InputStream&& other) noexcept;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Opens `path` for reading; an invalid stream when the system refuses (errno says why).
    static InputStream open(const char* path) noexcept;
    // Standard input, left open when the stream goes.
    static InputStream standard_input() noexcept;

    bool valid() const noexcept { return raw_ != -1; }
    // True when the bytes come from a regular file: a read then never waits.
    bool regular() const noexcept { return regular_; }
    // Waits for bytes and reads up to `size` of them: how many came (0 at the end of the
    // stream), or -1 on an error (errno says which). Interrupted calls are resumed.
    long long read_some(void* into, std::size_t size) noexcept;

  private:
    std::intptr_t raw_ = -1; // the descriptor (POSIX) or the handle's value (Windows)
    bool owned_ = false;     // closed with the stream
    bool regular_ = false;
};

// The size of the regular file that `path` names (links followed), from the file system without
// opening the file; false for anything else, or when the file system cannot say.
bool regular_file_size(const char* path, uint64_t& size) noexcept;

// Blocks the signals that end a process by default and can be caught (interrupt, quit,
// hang-up, termination, broken pipe) on the calling thread while it lives, so that a run of
// writes that belong together is not cut between two of them; a signal that arrives meanwhile is
// delivered when the shield goes. On Windows it holds Ctrl-C and Ctrl-Break the same way.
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

// From now on a write past the file size limit of the process (`ulimit -f`), to any file the
// program writes, standard output included, fails (EFBIG) rather than ending the process by
// SIGXFSZ, so that the program can say so. For programs, not for the library's callers; on
// Windows, which has no such limit, it changes nothing.
void writes_fail_past_size_limit() noexcept;

// From now on the interrupt, quit, hang-up and termination signals (on Windows: Ctrl-C,
// Ctrl-Break and the closing of the console) only set a flag that `interrupted` reads, so that
// the program can stop between two files rather than during one.
void catch_interrupts() noexcept;
// The signal caught since catch_interrupts, or 0.
int interrupted() noexcept;
// Ends the process as the signal `sig` would have ended it without the handler (on Windows with
// the status of a console program ended by Ctrl-C, 0xC000013A).
[[noreturn]] void end_by_signal(int sig) noexcept;

// Writes `size` bytes to the stream's file without its buffer, in one call where the system
// takes them in one (continuing after a partial write). False on an error (errno says which).
bool write_unbuffered(std::FILE* stream, const void* bytes, std::size_t size) noexcept;

// True when the stream writes to a terminal (on Windows a console; the null device is none).
bool is_terminal(std::FILE* stream) noexcept;
// True when both streams are the same terminal (a redraw of one must clear a line of the other).
bool same_terminal(std::FILE* a, std::FILE* b) noexcept;
// Columns of the terminal behind `stream`, or 80 when it does not say.
int terminal_width(std::FILE* stream) noexcept;
// Makes the terminal behind `stream` obey escape sequences (on Windows: turns on the console's
// virtual terminal processing); false when it cannot, and a redraw must then do without them.
bool terminal_escapes(std::FILE* stream) noexcept;

// The program's arguments as UTF-8, whatever the system passed to main: on Windows they are
// taken again from the wide command line (the ANSI ones lose every character outside the code
// page), and what the program writes to a console is shown as UTF-8. On POSIX systems nothing
// changes. Called once, first thing in main.
void utf8_arguments(int& argc, char**& argv) noexcept;

// Output to the stream goes out byte for byte from now on. On Windows, where standard output is
// a text stream (each \n written becomes CR LF), this is binary mode, for output that must be
// the same bytes on every system (JSON Lines); elsewhere it changes nothing.
void binary_output(std::FILE* stream) noexcept;

// The text of the last error of a system call on this thread (strerror of errno).
const char* last_error() noexcept;
// Why the last call of this thread that failed (an open, a read, a write, a flush, a close)
// failed, as far as the layer names it.
Handle::Failure last_failure() noexcept;

// Runs fn(ctx, i) on up to `n` threads at once, this thread included (as i = 0), and returns when
// every call has returned: how many threads ran. When threads cannot be created it runs on fewer,
// down to this thread alone, so `fn` must share out its work itself (it may be called once).
unsigned run_parallel(unsigned n, void (*fn)(void* ctx, unsigned index), void* ctx) noexcept;

// A shared library loaded by its file name (a soname, or a DLL's name), its symbols bound now and
// kept to itself; nullptr when it cannot be loaded. Never unloaded.
void* load_library(const char* name) noexcept;
// The address of `symbol` in a library from load_library, or nullptr when it has none.
void* library_symbol(void* library, const char* symbol) noexcept;

} // namespace zandrel::os
