// Block-run throughput on one core: each kernel against the reference one.
#include <benchmark/benchmark.h>

#include <vector>

#include "cipher/block_cipher.h"
#include "cipher/key_register.h"

namespace {

void run_kernel(benchmark::State& state, zel::BlockRun run) {
    const std::size_t blocks = std::size_t(state.range(0));
    std::vector<std::uint8_t> data(blocks * zel::BLOCK_BYTES, 0x5A);
    zel::KeyRegister key = zel::advance_key(0x0123456789ABCDEFull);
    for (auto _ : state) {
        run(data.data(), blocks, &key);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

void BM_dispatch_encode(benchmark::State& s) { run_kernel(s, zel::DISPATCH_KERNEL.encode); }
void BM_dispatch_decode(benchmark::State& s) { run_kernel(s, zel::DISPATCH_KERNEL.decode); }
void BM_table_encode(benchmark::State& s) { run_kernel(s, zel::TABLE_KERNEL.encode); }
void BM_reference_encode(benchmark::State& s) { run_kernel(s, zel::REFERENCE_KERNEL.encode); }

// The jump over one chunk of the largest default size.
void BM_jump_matrix_one_chunk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zel::jump_matrix(32768));
}

}  // namespace

BENCHMARK(BM_dispatch_encode)->Arg(8192)->Arg(32768);
BENCHMARK(BM_dispatch_decode)->Arg(8192)->Arg(32768);
BENCHMARK(BM_table_encode)->Arg(8192);
BENCHMARK(BM_reference_encode)->Arg(8192);
BENCHMARK(BM_jump_matrix_one_chunk);

BENCHMARK_MAIN();
