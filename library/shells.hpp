// What the classic routines of Zandrel_LiDAR.cpp are made of, for the tests and the fuzz
// targets: the decisions of the routines that end the process, without the exit, and the texts
// they print.
#pragma once

#include "rebuild.hpp"

namespace zandrel {

// check_las, with the file's name and the header bytes that its messages print shown with their
// control characters escaped when `escape` (Pelgrin writing to a terminal); check_las itself
// prints them as they are.
int16_t check_las_shown(const char* filename, bool escape);

// Recounts the point records of a LAS file and rewrites its header block in place, as
// update_header does; prints nothing but the messages of check_las.
Rebuild rebuild_header(const char* filename);

// The message that update_header prints for an outcome, a format with one %s for the file name;
// nullptr when the outcome prints nothing of its own.
const char* rebuild_message(Rebuild outcome);

// check_DEM up to its decision: prints every message that check_DEM prints, the final line
// included, and returns whether the name is acceptable instead of ending the process.
bool dem_name_ok(const char* name);

} // namespace zandrel
