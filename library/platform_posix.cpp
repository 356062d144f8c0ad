// The POSIX side of the operating-system layer.
#include "platform.hpp"

#include <cerrno>
#include <cstring>

#include <atomic>
#include <csignal>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zandrel::os {

// Closes only a descriptor of zero or more, so a moved-from or failed handle (-1) is left alone;
// an error from this close is dropped, and Handle::close is the way to learn of one.
Handle::~Handle() {
    if (raw_ >= 0) {
        ::close(static_cast<int>(raw_));
    }
}

Handle& Handle::operator=(Handle&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its dead number in
    // raw_.
    if (this != &other) {
        if (raw_ >= 0) {
            ::close(static_cast<int>(raw_));
        }
        raw_ = other.raw_;
        other.raw_ = -1;
    }
    return *this;
}

namespace {

// ENOTDIR counts as missing because a part of the path that is no directory means no file of that
// name; EPERM joins EACCES, EDQUOT joins ENOSPC, and any errno not listed becomes other.
Handle::Failure failure_of(int error) {
    using Failure = Handle::Failure;
    switch (error) {
    case 0:
        return Failure::none;
    case ENOENT:
    case ENOTDIR:
        return Failure::missing;
    case EACCES:
    case EPERM:
        return Failure::denied;
    case ETXTBSY:
    case EBUSY:
        return Failure::in_use;
    case EMFILE:
    case ENFILE:
        return Failure::too_many_open;
    case ENAMETOOLONG:
        return Failure::name_too_long;
    case EROFS:
        return Failure::read_only_fs;
    case EFBIG:
        return Failure::size_limit;
    case ENOSPC:
    case EDQUOT:
        return Failure::no_space;
    case EIO:
        return Failure::io_error;
    default:
        return Failure::other;
    }
}

} // namespace

Handle::Failure last_failure() noexcept {
    // Reads errno as it is now, so it must be called before anything else that may set errno.
    return failure_of(errno);
}

Handle Handle::open(const char* path, Mode mode, Failure* why) noexcept {
    const int access = mode == Mode::update ? O_RDWR : O_RDONLY;
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting for a FIFO's writer, O_NOCTTY keeps a terminal
        // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs
        // started by exec; an open cut by a signal is tried again.
        fd = ::open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (why != nullptr) {
        *why = fd >= 0 ? Failure::none : failure_of(errno);
    }
    // A failed open leaves fd at -1, the invalid value, so the handle comes back invalid.
    return Handle(fd);
}

bool Handle::info(FileInfo& out) const noexcept {
    struct stat st;
    if (::fstat(static_cast<int>(raw_), &st) != 0) {
        return false;
    }
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    // A negative st_size becomes 0 rather than wrapping: cast as it is, -1 would read as 2^64-1.
    out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

InputStream::~InputStream() {
    // Standard input is never owned, so the stream that wraps it never closes it.
    if (owned_ && raw_ >= 0) {
        ::close(static_cast<int>(raw_));
    }
}

InputStream::InputStream(InputStream&& other) noexcept
    : raw_(other.raw_), owned_(other.owned_), regular_(other.regular_) {
    // The source is left invalid and unowned, so its destructor closes nothing.
    other.raw_ = -1;
    other.owned_ = false;
}

InputStream& InputStream::operator=(InputStream&& other) noexcept {
    if (this != &other) {
        if (owned_ && raw_ >= 0) {
            ::close(static_cast<int>(raw_));
        }
        raw_ = other.raw_;
        owned_ = other.owned_;
        regular_ = other.regular_;
        other.raw_ = -1;
        other.owned_ = false;
    }
    return *this;
}

namespace {

bool regular_descriptor(int fd) {
    struct stat st;
    // False also when the status cannot be read.
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

InputStream InputStream::open(const char* path) noexcept {
    InputStream in;
    int fd;
    do {
        // No O_NONBLOCK here, unlike Handle::open: the open waits for a FIFO's writer.
        fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        in.raw_ = fd;
        in.owned_ = true;
        in.regular_ = regular_descriptor(fd);
    }
    return in;
}

InputStream InputStream::standard_input() noexcept {
    InputStream in;
    in.raw_ = STDIN_FILENO;
    in.regular_ = regular_descriptor(STDIN_FILENO);
    return in;
}

long long InputStream::read_some(void* into, std::size_t size) noexcept {
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(raw_), into, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got;
    }
}

bool regular_file_size(const char* path, uint64_t& size) noexcept {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file gives that file's size.
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

long long Handle::read_at(void* into, std::size_t size, uint64_t offset) const noexcept {
    std::size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(into);
    // Calls pread until `size` bytes came or one read returns 0; after a signal the remaining part
    // is asked for again. An error after some bytes came still returns -1, and those bytes are not
    // counted.
    while (done < size) {
        // An offset past INT64_MAX has no off_t: with offset 2^63 the loop stops at once and 0
        // bytes are reported.
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) {
            break; // past any offset the system can reach: the end of the file
        }
        const ssize_t got = ::pread(static_cast<int>(raw_), bytes + done, size - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

long long Handle::write_at(const void* from, std::size_t size, uint64_t offset) const noexcept {
    // A write at or past the file size limit (RLIMIT_FSIZE, `ulimit -f`), even one inside the
    // file, fails with EFBIG and raises SIGXFSZ, which ends the process by default (in whichever
    // thread leaves it unblocked). Such a write is refused here before it is tried, so that the
    // failure is the caller's to report; one that reaches the limit part way is cut short by the
    // system without the signal, and its next part is refused here.
    rlimit limit{};
    // With a limit of 1000 bytes, a write at offset 1000 is refused here; one of 10 bytes at 999
    // goes to pwrite, which takes 1 byte, and the next call, at 1000, is refused. When getrlimit
    // fails the write is tried as asked.
    if (size > 0 && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        offset >= static_cast<uint64_t>(limit.rlim_cur)) {
        errno = EFBIG;
        return -1;
    }
    for (;;) {
        // Only one pwrite: a partial write is returned for the caller to continue.
        const ssize_t put =
            ::pwrite(static_cast<int>(raw_), from, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        return put;
    }
}

bool Handle::sync() const noexcept {
    return ::fsync(static_cast<int>(raw_)) == 0;
}

bool Handle::close() noexcept {
    const int fd = static_cast<int>(raw_);
    // raw_ is cleared first, so a second close, or the destructor, finds -1 and does nothing.
    raw_ = -1;
    // The descriptor is gone after close whatever it reports, so it is never closed twice.
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
}

namespace {

// SIGPIPE is blocked by a shield but, unlike the other four, never caught by catch_interrupts.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE};

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kEndingSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Set only by note_signal; a later signal overwrites an earlier one, so interrupted reports the
// last.
std::atomic<int> caught_signal{0};

extern "C" void note_signal(int sig) {
    caught_signal.store(sig, std::memory_order_relaxed);
}

} // namespace

static_assert(sizeof(sigset_t) <= 256, "the saved signal mask fits its room");

SignalShield::SignalShield() noexcept {
    const sigset_t block = ending_signals();
    sigset_t old;
    // Each shield saves the mask it found and its destructor puts that back, so nested shields
    // keep the signals blocked until the outermost goes; when pthread_sigmask fails, active_ stays
    // false and the destructor leaves the mask alone.
    active_ = pthread_sigmask(SIG_BLOCK, &block, &old) == 0;
    std::memcpy(saved_, &old, sizeof old);
}

SignalShield::~SignalShield() {
    if (active_) {
        sigset_t old;
        std::memcpy(&old, saved_, sizeof old);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
}

bool ensure_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // fcntl fails with EBADF only on a closed descriptor; an open one, or any other failure,
        // is left as it is.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is taken: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Numbers are checked from 0 up, so a lower free number would already have been filled;
        // any other result is a failure.
        if (opened != fd) {
            if (opened >= 0) {
                ::close(opened);
            }
            return false;
        }
    }
    return true;
}

void writes_fail_past_size_limit() noexcept {
    // With SIGXFSZ ignored, a write past the limit returns EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

void catch_interrupts() noexcept {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls that the signal cuts, so the handler only stores the number
    // and reads and writes go on.
    action.sa_flags = SA_RESTART;
    for (const int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
        ::sigaction(sig, &action, nullptr);
    }
}

int interrupted() noexcept {
    return caught_signal.load(std::memory_order_relaxed);
}

void end_by_signal(int sig) noexcept {
    // The default action is put back and the signal unblocked (a shield may hold it) before it is
    // raised; should the process outlive raise, it exits with 128 + sig, 130 for SIGINT (2).
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

bool write_unbuffered(std::FILE* stream, const void* bytes, std::size_t size) noexcept {
    const int fd = ::fileno(stream);
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t put = ::write(fd, p, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes also fails, so the loop cannot spin without progress.
        if (put <= 0) {
            return false;
        }
        p += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool is_terminal(std::FILE* stream) noexcept {
    return ::isatty(::fileno(stream)) == 1;
}

bool same_terminal(std::FILE* a, std::FILE* b) noexcept {
    struct stat sa {};
    struct stat sb {};
    return is_terminal(a) && is_terminal(b) && ::fstat(::fileno(a), &sa) == 0 &&
           ::fstat(::fileno(b), &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

int terminal_width(std::FILE* stream) noexcept {
    winsize size{};
    // A ws_col of 0, or a failed ioctl on a stream that is no terminal, gives 80.
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

bool terminal_escapes(std::FILE* stream) noexcept {
    // Any terminal is taken to obey escape sequences; nothing is switched on.
    return is_terminal(stream);
}

void utf8_arguments(int&, char**&) noexcept {}

void binary_output(std::FILE*) noexcept {}

const char* last_error() noexcept {
    return std::strerror(errno);
}

namespace {

// What one created thread runs: fn(ctx, index).
struct ThreadCall {
    // Each created thread has its own entry in run_parallel's calls array, which lives until every
    // thread is joined.
    void (*fn)(void*, unsigned);
    void* ctx;
    unsigned index;
};

void* thread_main(void* arg) {
    const ThreadCall* call = static_cast<const ThreadCall*>(arg);
    call->fn(call->ctx, call->index);
    return nullptr;
}

} // namespace

unsigned run_parallel(unsigned n, void (*fn)(void* ctx, unsigned index), void* ctx) noexcept {
    constexpr unsigned kMostThreads = 64;
    // n is capped at 64; n of 0 or 1 runs fn once on this thread and returns 1. With n = 8 and
    // pthread_create failing for index 5, indices 0 to 4 run and 5 is returned.
    if (n > kMostThreads) {
        n = kMostThreads;
    }
    pthread_t threads[kMostThreads];
    ThreadCall calls[kMostThreads];
    unsigned started = 1; // this thread is index 0
    for (; started < n; ++started) {
        calls[started] = {fn, ctx, started};
        if (pthread_create(&threads[started], nullptr, thread_main, &calls[started]) != 0) {
            break;
        }
    }
    // This thread takes its share before waiting, so the work starts on every thread at once.
    fn(ctx, 0);
    for (unsigned i = 1; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
    return started;
}

void* load_library(const char* name) noexcept {
    // RTLD_NOW binds every symbol at load, failing then rather than at the first call; RTLD_LOCAL
    // keeps the library's symbols out of lookups for libraries loaded later.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* library_symbol(void* library, const char* symbol) noexcept {
    // A null library gives null without calling dlsym.
    return library == nullptr ? nullptr : dlsym(library, symbol);
}

} // namespace zandrel::os
