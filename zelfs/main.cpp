/*
 * Passes the command line to zelfs_main and exits with its result.
 */
#include "zelfs/run.h"

int main(int argc, char** argv) { return zel::zelfs_main(argc, argv); }
