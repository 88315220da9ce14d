// Block-run throughput on one core: every kernel this CPU runs, by name, against the
// reference one; the dispatching entry says which kernel it runs.
#include <benchmark/benchmark.h>

#include <string>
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

// The jump over one chunk of the largest default size.
void BM_jump_matrix_one_chunk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zel::jump_matrix(32768));
}

}  // namespace

BENCHMARK(BM_jump_matrix_one_chunk);

int main(int argc, char** argv) {
    // kernel/<name>/encode and /decode for every kernel that runs here, as ZEL_KERNEL
    // names them; dispatch/<name> is the entry the passes call.
    const zel::KernelList kernels = zel::block_kernels();
    for (std::size_t i = 0; i < kernels.count; ++i) {
        const zel::BlockKernel* kernel = kernels.items[i];
        if (!kernel->runs_here()) continue;
        const std::string name = std::string("kernel/") + kernel->name;
        benchmark::RegisterBenchmark((name + "/encode").c_str(), run_kernel, kernel->encode)->Arg(32768);
        benchmark::RegisterBenchmark((name + "/decode").c_str(), run_kernel, kernel->decode)->Arg(32768);
    }
    const zel::BlockKernel* selected = zel::selected_kernel();
    const std::string dispatch = std::string("dispatch/") + (selected != nullptr ? selected->name : "none");
    benchmark::RegisterBenchmark((dispatch + "/encode").c_str(), run_kernel, zel::DISPATCH_KERNEL.encode)
        ->Arg(8192)
        ->Arg(32768);
    benchmark::RegisterBenchmark("kernel/reference/encode", run_kernel, zel::REFERENCE_KERNEL.encode)->Arg(8192);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
