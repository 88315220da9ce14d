#pragma once
// How many workers a batch runs when its thread count is left to it, fitted to the
// processors and to the files as the batch meets them.
//
// A file costs the kernel two kinds of work. Its names and descriptors (the lookup,
// the unnamed output made in its folder, the link that names it, the closes on the
// process's one descriptor table) take some 15 us a file whatever its size, under
// locks that every worker shares; its bytes (the cipher, the read's and the write's
// copies, the pages tmpfs gives the output) take some 0.5 us a KiB, on each core
// alone. On 15 processors (AMD EPYC, tmpfs; one worker: 15 us a file of 4 KiB, 50 of
// 64 KiB, 150 of 256 KiB, 540 of 1 MiB) a tree of 4 KiB files is mostly the shared
// part, and more than 4 or 5 workers queue on its locks (15 took 1.3 times as long,
// with 1.3 times the system time); the larger the files, the less of a worker's time
// is spent there, so the more workers fit before they queue: the best counts of
// alternating series (2 to 6 series each, load 4 to 15) were 6-7 at 16 KiB (11 in one
// series), 6-10 at 64 KiB, 9-11 at 128 KiB, 9-12 at 256 KiB, 13-14 at 512 KiB and
// 12-15 at 1 MiB. Hence the rule: the small files' count, a fifth more of it for
// every doubling of the mean file size above 4 KiB, within the processors.
#include <algorithm>
#include <bit>
#include <cstdint>

namespace zel {

// The workers for files of 4 KiB and less (and for a batch whose files are not seen
// yet): a third of the processors, at least four, within them; on one processor two,
// which took 0.94 times the time of one there over 100,000 files of 4 KiB (most
// likely as one runs while the other waits for a lock the committing thread holds).
constexpr unsigned small_file_workers(unsigned processors) {
    if (processors <= 1) return 2;
    return processors / 3 > 4 ? processors / 3 : std::min(processors, 4u);
}

inline constexpr std::uint64_t SMALL_FILE_BYTES = 4 << 10;
// A fifth more workers for each doubling of the mean size.
inline constexpr unsigned DOUBLINGS_PER_WHOLE = 5;

// The workers for files of mean_file_bytes on average.
constexpr unsigned fitted_batch_workers(unsigned processors, std::uint64_t mean_file_bytes) {
    const unsigned small = small_file_workers(processors);
    if (small >= processors) return small;
    if (mean_file_bytes < 2 * SMALL_FILE_BYTES) return small;
    const auto doublings = unsigned(std::bit_width(mean_file_bytes / SMALL_FILE_BYTES)) - 1u;
    const std::uint64_t more = (std::uint64_t(small) * doublings + DOUBLINGS_PER_WHOLE / 2) / DOUBLINGS_PER_WHOLE;
    return unsigned(std::min<std::uint64_t>(small + more, processors));
}

}  // namespace zel
