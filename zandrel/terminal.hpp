// The few calls to the operating system that the program makes: whether a stream is a terminal,
// whether two streams are the same terminal, and how wide a terminal is.
#pragma once

#include <cstdio>

namespace zandrel {

bool is_terminal(std::FILE* stream);
// True when both streams are the same terminal (a redraw of one must clear a line of the other).
bool same_terminal(std::FILE* a, std::FILE* b);
// Columns of the terminal behind `stream`, or 80 when it does not say.
int terminal_width(std::FILE* stream);

} // namespace zandrel
