#include "platform/process.h"

#include <cstdlib>

namespace zel {

// The C runtime's argv already holds the bytes of each name, in whatever encoding the
// file system uses.
void program_arguments(int*, char***) {}

const char* environment_value(const char* name) { return std::getenv(name); }

}  // namespace zel
