#include "cli/run.h"

// The literal build is the same program on the slow reference cipher, kept to measure
// the fast kernel against.
#ifdef ZEL_LITERAL_KERNEL
static const zel::BlockKernel& KERNEL = zel::LITERAL_KERNEL;
#else
static const zel::BlockKernel& KERNEL = zel::FAST_KERNEL;
#endif

int main(int argc, char** argv) { return zel::run(argc, argv, KERNEL); }
