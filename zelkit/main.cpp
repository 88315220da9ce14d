/*
 * Hands the command line to zelkit_main and returns its status.
 */
#include "zelkit/commands.h"

int main(int argc, char** argv) { return zel::zelkit_main(argc, argv); }
