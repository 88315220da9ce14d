// The library's calls timed in-process, for bench/targets.py: buffer calls of one
// size, random reads through a reader, and sequential reads against a buffer decode.
// Prints one line of figures; the script compares runs under different processor sets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zel/zel.h"

namespace {

const std::uint8_t KEY[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

double now_us() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
    double best, median;
};

Figures summary(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

// zel_encode_buffer of `size` bytes, `reps` times after a warm-up.
int buffer(std::size_t size, int reps) {
    std::vector<std::uint8_t> plain(size, 0x5A), out(std::size_t(zel_encoded_size(size)));
    std::vector<double> t;
    std::size_t n = 0;
    for (int i = -3; i < reps; ++i) {
        const double start = now_us();
        if (zel_encode_buffer(KEY, plain.data(), size, out.data(), out.size(), &n) != ZEL_OK) return 1;
        if (i >= 0) t.push_back(now_us() - start);
    }
    const Figures f = summary(t);
    std::printf("best_us %.3f median_us %.3f\n", f.best, f.median);
    return 0;
}

// Reads of `length` bytes at random offsets of an encoded file, after a warm-up.
int random_reads(const char* path, std::size_t length, int reps) {
    zel_reader* r = nullptr;
    if (zel_reader_open(path, KEY, &r) != ZEL_OK) return 1;
    const std::uint64_t size = zel_reader_size(r);
    std::vector<std::uint8_t> out(length);
    std::mt19937_64 gen(1);
    std::vector<double> t;
    std::size_t got = 0;
    for (int i = -100; i < reps; ++i) {
        const std::uint64_t offset = gen() % (size - length);
        const double start = now_us();
        if (zel_reader_pread(r, out.data(), length, offset, &got) != ZEL_OK || got != length) return 1;
        if (i >= 0) t.push_back(now_us() - start);
    }
    zel_reader_close(r);
    const Figures f = summary(t);
    std::printf("best_us %.3f median_us %.3f\n", f.best, f.median);
    return 0;
}

// The whole encoded file read in 1 MiB pieces through a reader, against one buffer
// decode of the same encoding already in memory: bytes per microsecond, best of reps.
int sequential(const char* path, int reps) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 1;
    std::vector<std::uint8_t> coded;
    std::uint8_t chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) coded.insert(coded.end(), chunk, chunk + n);
    std::fclose(f);
    zel_reader* r = nullptr;
    if (zel_reader_open(path, KEY, &r) != ZEL_OK) return 1;
    const std::uint64_t size = zel_reader_size(r);
    std::vector<std::uint8_t> out(std::size_t(size) + (1 << 20));
    double reader_best = 1e30, buffer_best = 1e30;
    for (int i = 0; i < reps; ++i) {
        double start = now_us();
        std::size_t got = 0;
        for (std::uint64_t at = 0; at < size; at += got)
            if (zel_reader_pread(r, out.data() + at, 1 << 20, at, &got) != ZEL_OK) return 1;
        reader_best = std::min(reader_best, now_us() - start);
        start = now_us();
        if (zel_decode_buffer(KEY, coded.data(), coded.size(), out.data(), out.size(), &got) != ZEL_OK) return 1;
        buffer_best = std::min(buffer_best, now_us() - start);
    }
    zel_reader_close(r);
    std::printf("reader_mb_s %.1f buffer_mb_s %.1f\n", double(size) / reader_best, double(size) / buffer_best);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "buffer" && argc == 4) return buffer(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    if (mode == "read" && argc == 5)
        return random_reads(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
    if (mode == "sequential" && argc == 4) return sequential(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr,
                 "usage: zel_library_bench buffer SIZE REPS | read ENCODED_FILE LENGTH REPS | sequential "
                 "ENCODED_FILE REPS\n");
    return 2;
}
