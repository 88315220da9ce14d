#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace zel {

ConsoleState console_state() { return {}; }

void wait_for_key_press() {
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace zel
