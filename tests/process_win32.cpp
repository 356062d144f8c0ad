// The tests' Windows process layer: children started with CreateProcessW, their standard output
// read through a pipe, and the routines that end the process run in this test program started
// again. The only file of the tests that includes <windows.h>.
#include "support.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <thread>

namespace testsupport {

namespace {

std::wstring wide(const std::string& utf8) {
    return u8path(utf8).wstring();
}

// One argument as the C runtime splits a command line: quoted when it holds a blank or a quote
// (or is empty), with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    return out + L"\"";
}

// An inheritable handle, closed at the end of the scope.
struct Owned {
    HANDLE h = nullptr;
    Owned() = default;
    explicit Owned(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Owned() {
        if (h != nullptr) {
            CloseHandle(h);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

// Sets environment variables for the scope, putting the old values back after it.
class EnvironmentScope {
  public:
    explicit EnvironmentScope(const std::vector<std::pair<std::string, std::string>>& env) {
        for (const auto& [name, value] : env) {
            const std::wstring key = wide(name);
            wchar_t old[32768];
            const DWORD n = GetEnvironmentVariableW(key.c_str(), old, 32768);
            saved_.push_back({key, n > 0 ? std::optional<std::wstring>(old) : std::nullopt});
            SetEnvironmentVariableW(key.c_str(), wide(value).c_str());
        }
    }
    ~EnvironmentScope() {
        for (const auto& [key, value] : saved_) {
            SetEnvironmentVariableW(key.c_str(), value ? value->c_str() : nullptr);
        }
    }
    EnvironmentScope(const EnvironmentScope&) = delete;
    EnvironmentScope& operator=(const EnvironmentScope&) = delete;

  private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

} // namespace

Outcome spawn(const Spawn& how) {
    std::fflush(nullptr);
    std::wstring command;
    for (const std::string& arg : how.args) {
        command += (command.empty() ? L"" : L" ") + quoted(wide(arg));
    }
    SECURITY_ATTRIBUTES sa = inheritable();
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    if (!CreatePipe(&out_read, &out_write, &sa, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    Owned reader(out_read);
    Owned writer(out_write);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    Owned in_read, in_write;
    if (how.input) {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, &sa, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        in_read.h = r;
        in_write.h = w;
        SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    } else {
        in_read.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                OPEN_EXISTING, 0, nullptr);
    }
    Owned err;
    if (!how.err_path.empty()) {
        err.h = CreateFileW(wide(how.err_path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                            CREATE_ALWAYS, 0, nullptr);
    } else {
        HANDLE copy = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(),
                        &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
        err.h = copy;
    }

    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in_read.h;
    start.hStdOutput = out_write;
    start.hStdError = err.h;
    PROCESS_INFORMATION process{};
    const std::wstring cwd = wide(how.cwd);
    BOOL started = FALSE;
    DWORD error = 0;
    {
        const EnvironmentScope env(how.env);
        // Under Wine a start can fail now and then while its server is busy: tried three times.
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            if (attempt > 0) {
                Sleep(200);
            }
            started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT, nullptr,
                                     how.cwd.empty() ? nullptr : cwd.c_str(), &start, &process);
            error = started ? 0 : GetLastError();
        }
    }
    if (!started) {
        throw std::runtime_error("CreateProcessW failed for " + how.args.front() + " (error " +
                                 std::to_string(error) + ")");
    }
    Owned process_handle(process.hProcess);
    Owned thread_handle(process.hThread);
    // The child holds its own copies now: the pipe ends when the child ends.
    CloseHandle(writer.h);
    writer.h = nullptr;
    CloseHandle(in_read.h);
    in_read.h = nullptr;

    std::thread feeder;
    if (how.input) {
        feeder = std::thread([&] {
            DWORD put = 0;
            WriteFile(in_write.h, how.input->data(), static_cast<DWORD>(how.input->size()), &put,
                      nullptr);
            CloseHandle(in_write.h);
            in_write.h = nullptr;
        });
    }
    Outcome result;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(reader.h, buf, sizeof buf, &got, nullptr) && got > 0) {
        result.raw.append(buf, got);
    }
    if (feeder.joinable()) {
        feeder.join();
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.status = static_cast<int>(code);
    result.out = text_of(result.raw);
    return result;
}

Outcome run_routine(const std::string& routine, const std::string& argument,
                    const std::string& cwd) {
    // The argument goes through a file: it may be longer than a command line, or not UTF-8.
    TempDir scratch;
    const std::string argument_file = scratch.file("argument");
    write_file(argument_file, Bytes(argument.begin(), argument.end()));
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    const std::u8string self_utf8 = fs::path(std::wstring(self, n)).u8string();
    return spawn(Spawn{.args = {std::string(self_utf8.begin(), self_utf8.end()), "--child", routine,
                                argument_file},
                       .cwd = cwd});
}

std::vector<std::string> exported_names(const std::string& module) {
    std::vector<std::string> names;
    // Mapped as an image, so that the export directory is found at its relative address; the
    // low bits of the handle mark such a mapping.
    const HMODULE loaded = LoadLibraryExW(
        wide(module).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
    if (loaded == nullptr) {
        ADD_FAILURE() << "cannot map " << module;
        return names;
    }
    const auto* base = reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(loaded) &
                                                              ~static_cast<uintptr_t>(3));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress != 0 && dir.Size != 0) {
        const auto* exports =
            reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
        const auto* name_rvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            names.emplace_back(reinterpret_cast<const char*>(base + name_rvas[i]));
        }
    }
    FreeLibrary(loaded);
    return names;
}

std::string set_size(const std::string& path, uint64_t size) {
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return "cannot open it: error " + std::to_string(GetLastError());
    }
    // Sparse first, so that the new size takes no room on the disk (where the file system has
    // sparse files at all).
    DWORD returned = 0;
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    const bool done = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    const DWORD error = GetLastError();
    CloseHandle(h);
    return done ? "" : "error " + std::to_string(error);
}

HeldFile::HeldFile(const std::string& path, bool share_read) {
    const HANDLE h =
        CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    share_read ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING, 0, nullptr);
    handle_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
}

HeldFile::~HeldFile() {
    if (handle_ != nullptr) {
        CloseHandle(handle_);
    }
}

} // namespace testsupport
