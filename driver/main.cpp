// Entry point of the dralvex command; the run itself lives in run.cpp.
#include "driver/run.h"

int main(int argc, char** argv) {
  return run_dralvex(argc, argv);
}
