#pragma once

namespace zel {

// The program: 0 once mounted and cleanly unmounted (in the background: once mounted),
// 1 when SRC cannot be opened or the mount fails, 4 for the key setting, 7 for a
// command line that is not understood.
int zelfs_main(int argc, char** argv);

}  // namespace zel
