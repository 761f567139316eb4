// The conversion run: arguments, calibration images, the sequence, and one TIFF file per frame.
#pragma once

// Runs the command with its arguments (argv[0] is the program name). Returns the process exit
// status: 0 success, -1 a reported failure, -10 the sequence cannot be reopened, 1 out of memory.
int run_dralvex(int argc, char** argv);
