#include "cli/run.h"

// The reference build is the program as first specified: one thread on the slow
// reference cipher, kept to measure the fast one against.
static zel::PassOptions build_options() {
    zel::PassOptions options;
#ifdef ZEL_REFERENCE_KERNEL
    options.kernel = &zel::REFERENCE_KERNEL;
    options.threads = 1;
#endif
    return options;
}

int main(int argc, char** argv) { return zel::run(argc, argv, build_options()); }
