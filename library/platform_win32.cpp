// The Windows side of the operating-system layer. Names arrive as UTF-8 and become UTF-16 at the
// last moment; files are opened with CreateFileW, sharing read, write and delete with other
// programs; sizes and offsets are 64 bits throughout (never off_t or struct stat, which are 32
// bits here).
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <limits>

#include <fcntl.h>
#include <io.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace zandrel::os {

namespace {

HANDLE handle_of(std::intptr_t raw) {
    return reinterpret_cast<HANDLE>(raw);
}

// A UTF-16 copy of a UTF-8 name, on the stack when it is short; empty when the name is not UTF-8.
class WideName {
  public:
    explicit WideName(const char* utf8) {
        const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
        if (needed <= 0) {
            return;
        }
        if (static_cast<std::size_t>(needed) > sizeof local_ / sizeof local_[0]) {
            heap_ = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * needed));
            if (heap_ == nullptr) {
                return;
            }
        }
        wchar_t* into = heap_ != nullptr ? heap_ : local_;
        if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, into, needed) == needed) {
            text_ = into;
        }
    }
    ~WideName() { std::free(heap_); }
    WideName(const WideName&) = delete;
    WideName& operator=(const WideName&) = delete;
    const wchar_t* get() const { return text_; }

  private:
    wchar_t local_[512];
    wchar_t* heap_ = nullptr;
    const wchar_t* text_ = nullptr;
};

// The most one ReadFile or WriteFile is asked for (their counts are 32 bits).
constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;

OVERLAPPED at_offset(uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// Between the Windows epoch (1601) and the Unix one (1970), in ticks of 100 ns.
constexpr int64_t kEpochTicks = 116444736000000000LL;

} // namespace

Handle::~Handle() {
    if (raw_ != -1) {
        CloseHandle(handle_of(raw_));
    }
}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        if (raw_ != -1) {
            CloseHandle(handle_of(raw_));
        }
        raw_ = other.raw_;
        other.raw_ = -1;
    }
    return *this;
}

namespace {

Handle::Failure failure_of(DWORD error) {
    using Failure = Handle::Failure;
    switch (error) {
    case ERROR_SUCCESS:
        return Failure::none;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_UNICODE_TRANSLATION:
        return Failure::missing;
    case ERROR_ACCESS_DENIED:
        return Failure::denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return Failure::in_use;
    case ERROR_TOO_MANY_OPEN_FILES:
        return Failure::too_many_open;
    case ERROR_FILENAME_EXCED_RANGE:
        return Failure::name_too_long;
    case ERROR_WRITE_PROTECT:
        return Failure::read_only_fs;
    case ERROR_FILE_TOO_LARGE:
        return Failure::size_limit;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return Failure::no_space;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
        return Failure::io_error;
    default:
        return Failure::other;
    }
}

} // namespace

#ifdef ZANDREL_TEST_HOOKS
namespace {

// Built into a test program only: the Nth read-only open, N taken from the environment variable
// ZANDREL_FAIL_READ_OPEN, fails as if access were denied.
bool fail_this_read_open() {
    static std::atomic<int> read_opens{0};
    char text[16];
    const DWORD n = GetEnvironmentVariableA("ZANDREL_FAIL_READ_OPEN", text, sizeof text);
    return n > 0 && n < sizeof text && read_opens.fetch_add(1) + 1 == std::atoi(text);
}

} // namespace
#endif

Handle Handle::open(const char* path, Mode mode, Failure* why) noexcept {
    const WideName name(path);
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_NO_UNICODE_TRANSLATION;
#ifdef ZANDREL_TEST_HOOKS
    if (mode == Mode::read && fail_this_read_open()) {
        if (why != nullptr) {
            *why = Failure::denied;
        }
        return Handle();
    }
#endif
    if (name.get() != nullptr) {
        const DWORD access = mode == Mode::update ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
        // Backup semantics let a folder open too, so that its status can say what it is.
        h = CreateFileW(name.get(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        // A file with the read-only attribute is never written, even where the system would let
        // this program open it so (Wine run by root).
        BY_HANDLE_FILE_INFORMATION status;
        if (h != INVALID_HANDLE_VALUE && mode == Mode::update &&
            GetFileInformationByHandle(h, &status) &&
            (status.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
            error = ERROR_ACCESS_DENIED;
        }
    }
    if (why != nullptr) {
        *why = failure_of(error);
    }
    SetLastError(error);
    return Handle(h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h));
}

Handle::Failure last_failure() noexcept {
    return failure_of(GetLastError());
}

InputStream::~InputStream() {
    if (owned_ && raw_ != -1) {
        CloseHandle(handle_of(raw_));
    }
}

InputStream::InputStream(InputStream&& other) noexcept
    : raw_(other.raw_), owned_(other.owned_), regular_(other.regular_) {
    other.raw_ = -1;
    other.owned_ = false;
}

InputStream& InputStream::operator=(InputStream&& other) noexcept {
    if (this != &other) {
        if (owned_ && raw_ != -1) {
            CloseHandle(handle_of(raw_));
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

// errno for the Windows error of a failed open, so that the caller can name it as on POSIX.
int errno_of(DWORD error) {
    switch (failure_of(error)) {
    case Handle::Failure::missing:
        return ENOENT;
    case Handle::Failure::denied:
        return EACCES;
    case Handle::Failure::in_use:
        return EBUSY;
    case Handle::Failure::too_many_open:
        return EMFILE;
    case Handle::Failure::name_too_long:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

} // namespace

InputStream InputStream::open(const char* path) noexcept {
    InputStream in;
    const WideName name(path);
    if (name.get() == nullptr) {
        errno = ENOENT;
        return in;
    }
    const HANDLE h = CreateFileW(name.get(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return in;
    }
    in.raw_ = reinterpret_cast<std::intptr_t>(h);
    in.owned_ = true;
    in.regular_ = GetFileType(h) == FILE_TYPE_DISK;
    return in;
}

InputStream InputStream::standard_input() noexcept {
    InputStream in;
    const intptr_t h = _get_osfhandle(0);
    if (h != -1 && h != -2) {
        in.raw_ = h;
        in.regular_ = GetFileType(handle_of(h)) == FILE_TYPE_DISK;
    }
    return in;
}

long long InputStream::read_some(void* into, std::size_t size) noexcept {
    const auto want = static_cast<DWORD>(size < kMostAtOnce ? size : kMostAtOnce);
    DWORD got = 0;
    if (!ReadFile(handle_of(raw_), into, want, &got, nullptr)) {
        const DWORD error = GetLastError();
        // The writer of a pipe has closed it: the end of the stream.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return 0;
        }
        errno = EIO;
        return -1;
    }
    return got;
}

bool regular_file_size(const char* path, uint64_t& size) noexcept {
    const WideName wide(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (wide.get() == nullptr || !GetFileAttributesExW(wide.get(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return false;
    }
    size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
    return true;
}

bool Handle::info(FileInfo& out) const noexcept {
    const HANDLE h = handle_of(raw_);
    const DWORD type = GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        // A console, the null device, a pipe: not a file, with nothing more to say.
        if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
            return false;
        }
        out = FileInfo{};
        return true;
    }
    BY_HANDLE_FILE_INFORMATION status;
    if (!GetFileInformationByHandle(h, &status)) {
        return false;
    }
    out.directory = (status.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.directory;
    out.size = uint64_t{status.nFileSizeHigh} << 32 | status.nFileSizeLow;
    const int64_t ticks =
        static_cast<int64_t>(uint64_t{status.ftLastWriteTime.dwHighDateTime} << 32 |
                             status.ftLastWriteTime.dwLowDateTime) -
        kEpochTicks;
    out.mtime_sec = ticks / 10000000;
    out.mtime_nsec = ticks % 10000000 * 100;
    if (out.mtime_nsec < 0) {
        out.mtime_sec -= 1;
        out.mtime_nsec += 1000000000;
    }
    out.device = status.dwVolumeSerialNumber;
    out.inode = uint64_t{status.nFileIndexHigh} << 32 | status.nFileIndexLow;
    return true;
}

long long Handle::read_at(void* into, std::size_t size, uint64_t offset) const noexcept {
    std::size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(into);
    while (done < size) {
        if (offset + done > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            break; // past any offset the system can reach: the end of the file
        }
        OVERLAPPED where = at_offset(offset + done);
        const auto want = static_cast<DWORD>(size - done < kMostAtOnce ? size - done : kMostAtOnce);
        DWORD got = 0;
        if (!ReadFile(handle_of(raw_), bytes + done, want, &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return static_cast<long long>(done);
}

long long Handle::write_at(const void* from, std::size_t size, uint64_t offset) const noexcept {
    OVERLAPPED where = at_offset(offset);
    const auto want = static_cast<DWORD>(size < kMostAtOnce ? size : kMostAtOnce);
    DWORD put = 0;
    if (!WriteFile(handle_of(raw_), from, want, &put, &where)) {
        return -1;
    }
    return put;
}

bool Handle::sync() const noexcept {
    return FlushFileBuffers(handle_of(raw_)) != 0;
}

bool Handle::close() noexcept {
    const std::intptr_t raw = raw_;
    raw_ = -1;
    return raw == -1 || CloseHandle(handle_of(raw)) != 0;
}

// --- Console control events -----------------------------------------------------------------
//
// One handler serves both uses: after catch_interrupts an event only sets the flag that
// `interrupted` reads; while a shield lives it is held, and ends the process when the last shield
// goes; otherwise the system's own handling ends the process at once.

namespace {

std::atomic<int> caught_signal{0};
std::atomic<int> held_signal{0};
std::atomic<int> shields{0};
std::atomic<bool> catching{false};
std::atomic<bool> handler_installed{false};

int signal_of(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return SIGINT;
    case CTRL_BREAK_EVENT:
        return SIGBREAK;
    default: // the console closes, the user logs off, the system shuts down
        return SIGTERM;
    }
}

BOOL WINAPI on_control(DWORD event) {
    const int sig = signal_of(event);
    if (catching.load()) {
        caught_signal.store(sig);
        if (sig == SIGTERM) {
            // The process ends when this handler returns: wait here, while the program stops
            // between two files and leaves through its own exit (the system allows some seconds).
            Sleep(INFINITE);
        }
        return TRUE;
    }
    if (shields.load() > 0) {
        held_signal.store(sig);
        return TRUE;
    }
    return FALSE;
}

void install_handler() {
    if (!handler_installed.exchange(true)) {
        SetConsoleCtrlHandler(on_control, TRUE);
    }
}

// Ends the process as Ctrl-C ends a console program.
constexpr UINT kStatusControlCExit = 0xC000013A;

} // namespace

SignalShield::SignalShield() noexcept {
    install_handler();
    shields.fetch_add(1);
    active_ = true;
}

SignalShield::~SignalShield() {
    if (active_ && shields.fetch_sub(1) == 1 && !catching.load()) {
        if (const int sig = held_signal.exchange(0); sig != 0) {
            end_by_signal(sig);
        }
    }
}

bool ensure_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        const intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2) {
            continue;
        }
        const int opened = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened < 0) {
            return false;
        }
        if (opened != fd) {
            const bool moved = _dup2(opened, fd) == 0;
            _close(opened);
            if (!moved) {
                return false;
            }
        }
    }
    return true;
}

void writes_fail_past_size_limit() noexcept {}

void catch_interrupts() noexcept {
    catching.store(true);
    install_handler();
}

int interrupted() noexcept {
    return caught_signal.load();
}

void end_by_signal(int) noexcept {
    ExitProcess(kStatusControlCExit);
}

bool write_unbuffered(std::FILE* stream, const void* bytes, std::size_t size) noexcept {
    const int fd = _fileno(stream);
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const auto want = static_cast<unsigned>(size < kMostAtOnce ? size : kMostAtOnce);
        const int put = _write(fd, p, want);
        if (put <= 0) {
            return false;
        }
        p += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

namespace {

// The console behind a stream, or nothing (a file, a pipe, the null device).
HANDLE console_of(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd < 0) {
        return nullptr;
    }
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || h == nullptr || GetFileType(h) != FILE_TYPE_CHAR ||
        !GetConsoleMode(h, &mode)) {
        return nullptr;
    }
    return h;
}

} // namespace

bool is_terminal(std::FILE* stream) noexcept {
    return console_of(stream) != nullptr;
}

bool same_terminal(std::FILE* a, std::FILE* b) noexcept {
    // A process has one console at most.
    return is_terminal(a) && is_terminal(b);
}

int terminal_width(std::FILE* stream) noexcept {
    CONSOLE_SCREEN_BUFFER_INFO screen;
    const HANDLE h = console_of(stream);
    if (h != nullptr && GetConsoleScreenBufferInfo(h, &screen)) {
        const int columns = screen.srWindow.Right - screen.srWindow.Left + 1;
        if (columns > 0) {
            return columns;
        }
    }
    return 80;
}

bool terminal_escapes(std::FILE* stream) noexcept {
    const HANDLE h = console_of(stream);
    DWORD mode = 0;
    if (h == nullptr || !GetConsoleMode(h, &mode)) {
        return false;
    }
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

namespace {

UINT console_output_page = 0;

void restore_console_page() {
    SetConsoleOutputCP(console_output_page);
}

} // namespace

void utf8_arguments(int& argc, char**& argv) noexcept {
    // The console shows what the program writes as UTF-8 until the program ends.
    if (console_output_page == 0) {
        console_output_page = GetConsoleOutputCP();
        if (console_output_page != 0 && console_output_page != CP_UTF8 &&
            SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(restore_console_page);
        }
    }
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return;
    }
    // One block: the pointers (and the closing null one), then the texts.
    std::size_t bytes = sizeof(char*) * (static_cast<std::size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        bytes += n > 0 ? static_cast<std::size_t>(n) : 1;
    }
    auto* block = static_cast<char**>(std::malloc(bytes));
    if (block != nullptr) {
        char* text = reinterpret_cast<char*>(block + count + 1);
        char* const end = reinterpret_cast<char*>(block) + bytes;
        for (int i = 0; i < count; ++i) {
            block[i] = text;
            const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text,
                                              static_cast<int>(end - text), nullptr, nullptr);
            if (n <= 0) {
                *text = '\0';
            }
            text += n > 0 ? n : 1;
        }
        block[count] = nullptr;
        argc = count;
        argv = block; // kept for the whole run
    }
    LocalFree(wide);
}

void binary_output(std::FILE* stream) noexcept {
    std::fflush(stream);
    _setmode(_fileno(stream), _O_BINARY);
}

const char* last_error() noexcept {
    return std::strerror(errno);
}

namespace {

struct ThreadCall {
    void (*fn)(void*, unsigned);
    void* ctx;
    unsigned index;
};

DWORD WINAPI thread_main(void* arg) {
    const auto* call = static_cast<const ThreadCall*>(arg);
    call->fn(call->ctx, call->index);
    return 0;
}

} // namespace

unsigned run_parallel(unsigned n, void (*fn)(void* ctx, unsigned index), void* ctx) noexcept {
    constexpr unsigned kMostThreads = 64;
    if (n > kMostThreads) {
        n = kMostThreads;
    }
    HANDLE threads[kMostThreads];
    ThreadCall calls[kMostThreads];
    unsigned started = 1; // this thread is index 0
    for (; started < n; ++started) {
        calls[started] = {fn, ctx, started};
        threads[started] = CreateThread(nullptr, 0, thread_main, &calls[started], 0, nullptr);
        if (threads[started] == nullptr) {
            break;
        }
    }
    fn(ctx, 0);
    for (unsigned i = 1; i < started; ++i) {
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
    return started;
}

void* load_library(const char* name) noexcept {
    const WideName wide(name);
    return wide.get() == nullptr ? nullptr : static_cast<void*>(LoadLibraryW(wide.get()));
}

void* library_symbol(void* library, const char* symbol) noexcept {
    if (library == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), symbol));
}

} // namespace zandrel::os
