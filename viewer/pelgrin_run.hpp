// The viewer's whole run as a call that returns its status, for the programs that drive it in
// process: the truncation sweeps and the fuzz target compile viewer/Pelgrin.cpp with
// PELGRIN_NO_MAIN and call this in place of main.
#pragma once

int pelgrin_run(int argc, char** argv);
