// The POSIX side of the operating-system layer.
#include "platform.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zandrel::os {

// Closes only while a descriptor is held; -1 marks a handle that is empty, moved from or closed.
Handle::~Handle() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Handle& Handle::operator=(Handle&& other) noexcept {
    // Without this guard a self-move would close the descriptor and then keep it.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        // Leaves the source empty so its destructor cannot close the descriptor now owned here.
        other.fd_ = -1;
    }
    return *this;
}

Handle Handle::open(const char* path, Mode mode) noexcept {
    const int access = mode == Mode::update ? O_RDWR : O_RDONLY;
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs run by exec, and O_NOCTTY stops a
        // terminal from becoming the controlling terminal; the open is retried when a signal
        // interrupts it.
        fd = ::open(path, access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return Handle(fd);
}

bool Handle::info(FileInfo& out) const noexcept {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        return false;
    }
    out.regular = S_ISREG(st.st_mode);
    out.directory = S_ISDIR(st.st_mode);
    // A negative st_size is reported as 0.
    out.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    out.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
    out.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return true;
}

// Repeats pread until `size` bytes are in, the end of the file or an error, so a short count means
// the end: asking 10 bytes at offset 4 of an 8-byte file reads 4, then 0, and returns 4.
long long Handle::read_at(void* into, std::size_t size, uint64_t offset) const noexcept {
    std::size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(into);
    while (done < size) {
        if (offset + done > static_cast<uint64_t>(INT64_MAX)) {
            break; // past any offset the system can reach: the end of the file
        }
        const ssize_t got =
            ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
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
    for (;;) {
        // A single pwrite that may write fewer than `size` bytes; that count, or -1, goes to the
        // caller.
        const ssize_t put = ::pwrite(fd_, from, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        return put;
    }
}

bool Handle::sync() const noexcept {
    return ::fsync(fd_) == 0;
}

bool Handle::close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close whatever it reports, so it is never closed twice.
    return fd < 0 || ::close(fd) == 0 || errno == EINTR;
}

bool is_terminal(std::FILE* stream) noexcept {
    return ::isatty(::fileno(stream)) == 1;
}

const char* last_error() noexcept {
    return std::strerror(errno);
}

namespace {

// What one created thread runs: fn(ctx, index).
struct ThreadCall {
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

// Runs fn for indices 0 .. n-1, with index 0 on the calling thread, up to 64 indices. A failed
// thread creation stops further creation, and the count that ran is returned. With n of 0 or 1
// only fn(ctx, 0) runs and 1 is returned.
unsigned run_parallel(unsigned n, void (*fn)(void* ctx, unsigned index), void* ctx) noexcept {
    constexpr unsigned kMostThreads = 64;
    if (n > kMostThreads) {
        n = kMostThreads;
    }
    pthread_t threads[kMostThreads];
    // Each thread reads its ThreadCall from this frame, which lives until every thread is joined.
    ThreadCall calls[kMostThreads];
    unsigned started = 1; // this thread is index 0
    for (; started < n; ++started) {
        calls[started] = {fn, ctx, started};
        if (pthread_create(&threads[started], nullptr, thread_main, &calls[started]) != 0) {
            break;
        }
    }
    fn(ctx, 0);
    for (unsigned i = 1; i < started; ++i) {
        pthread_join(threads[i], nullptr);
    }
    return started;
}

} // namespace zandrel::os
