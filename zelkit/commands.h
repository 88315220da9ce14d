#pragma once
// The zelkit program: its commands on the batch engine and the file passes.
namespace zel {

// argv as main receives it; the exit status (zelkit/arguments.h).
int zelkit_main(int argc, char** argv);

}  // namespace zel
