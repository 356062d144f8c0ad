/*
 * Answers, through POSIX calls on a stream's descriptor, whether it is a terminal, whether two
 * streams share one terminal device, and how many columns it has.
 */
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zandrel {

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) == 1;
}

bool same_terminal(std::FILE* a, std::FILE* b) {
    struct stat sa {};
    struct stat sb {};
    // Both must be terminals first, since the device numbers of two ordinary files could also
    // match; equal st_rdev then means one terminal behind two descriptors.
    return is_terminal(a) && is_terminal(b) && fstat(fileno(a), &sa) == 0 &&
           fstat(fileno(b), &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

int terminal_width(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace zandrel
