#pragma once
// An input opened by someone else (a caller's descriptor), taken as the library's own
// input without reaching into the caller's: the library works on a duplicate, so that
// either side may close its own whenever it likes.
#include "platform/file_io.h"

namespace zel {

// A duplicate of the descriptor (a C runtime descriptor on Windows), checked as
// open_input checks a named file: a regular file open for reading. The caller's
// descriptor is left open and untouched; close the duplicate with close_quietly.
InputOpen open_input_descriptor(int descriptor, InputFile* in);

}  // namespace zel
