#!/usr/bin/env python3
"""Orders the gates of the two-input S-box circuits for one kernel and writes them as
its header: cipher/sbox_circuits_sse2.h for the 128-bit kernel on x86, or
cipher/sbox_circuits_avx512.h for the AVX-512 one.

SSE2 has two-operand instructions only: a gate whose operands both live on costs a
copy, and with sixteen registers a long-lived signal costs a spill and reloads. On
AVX-512 the compiler fuses runs of gates into three-input instructions, and which runs
it finds follows the order too. How many instructions the compiler ends up with
depends on the order of the gates in ways no simple model of its register allocation
predicted (the counts of such a model and of the compiler's code hardly correlated),
so the order is tuned against the compiler itself: tools/circuit_search/round_probe.cpp,
the kernel's rounds and nothing else, is compiled for each candidate and its
instructions counted. Each sweep tries, for every
box in turn, fresh orders drawn by a randomised list schedule and small moves of the
best order so far, and keeps an order only when the rounds take fewer instructions.
The gates themselves are those of cipher/sbox_circuits.h; only their order changes.

usage: tune_orders.py [--kernel sse2|avx512] [--sweeps 12] [--jobs 8] [--seed 1] [--cxx c++]
           > cipher/sbox_circuits_KERNEL.h
(run from anywhere; the compiler should be the one the kernels are built with.)
"""
import argparse
import multiprocessing
import os
import random
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROBE = os.path.join(ROOT, "tools", "circuit_search", "round_probe.cpp")
INPUTS = 6

# What each kernel's rounds are compiled with: the slice's bytes, the instruction set,
# the array's name and how the header calls the code.
KERNELS = {
    "sse2": (16, [], "SBOX_SSE2_CIRCUITS", "the 128-bit kernel's rounds on x86\n// (two-operand SSE2)"),
    "avx512": (64, ["-mavx512f", "-mavx512vl", "-mavx512bw", "-mgfni"], "SBOX_AVX512_CIRCUITS",
               "the AVX-512 kernel's rounds\n// (gates fused into three-input instructions)"),
}


def parse_circuits(text, name):
    """The circuits of array `name`: a list of (gates, outputs), a gate (op, a, b, c)."""
    start = text.index(f"std::array<SBoxCircuit, 8> {name} =")
    body = text[start:text.index("}};", start)]
    boxes = []
    for m in re.finditer(r"\{(\d+),\s*\{\{(.*?)\}\},\s*\{([\d, ]+)\}\}", body, re.S):
        gates = [(op, int(a), int(b), int(c))
                 for op, a, b, c in re.findall(r"\{GateOp::(\w+), (\d+), (\d+), (\d+)\}", m.group(2))]
        assert len(gates) == int(m.group(1))
        boxes.append((gates, [int(x) for x in m.group(3).split(",")]))
    assert len(boxes) == 8
    return boxes


def operands(gate):
    op, a, b, c = gate
    return [a] if op == "NOT" else [a, b]


def reorder(gates, outputs, order):
    """The same circuit with gate order[k] as gate k, its signals renumbered."""
    signal = {s: s for s in range(INPUTS)}
    for k, g in enumerate(order):
        signal[INPUTS + g] = INPUTS + k
    moved = []
    for g in order:
        op, a, b, c = gates[g]
        moved.append((op, signal[a], signal[b], signal[c]))
    return moved, [signal[o] for o in outputs]


def made_from(gates):
    return [[s - INPUTS for s in operands(g) if s >= INPUTS] for g in gates]


def drawn_order(gates, rng, noise):
    """A list schedule: of the gates whose operands are made, the one that ends most
    lives (and so needs no copy), with noise."""
    before = made_from(gates)
    left = {}
    for g in gates:
        for s in operands(g):
            left[s] = left.get(s, 0) + 1
    used = set(s for g in gates for s in operands(g))
    done, order = set(), []
    while len(order) < len(gates):
        pick, pick_score = None, None
        for i, g in enumerate(gates):
            if i in done or any(d not in done for d in before[i]):
                continue
            ins = operands(g)
            ending = [s for s in set(ins) if left[s] == ins.count(s)]
            in_place = (g[1] in ending) if g[0] in ("ANDNOT", "NOT") else bool(ending)
            score = 3 * in_place + 1.5 * len(ending) - (INPUTS + i in used) + rng.gauss(0, noise)
            if pick_score is None or score > pick_score:
                pick, pick_score = i, score
        for s in operands(gates[pick]):
            left[s] -= 1
        done.add(pick)
        order.append(pick)
    return order


def moved_order(gates, order, rng, moves):
    """`order` with a few gates moved elsewhere between their operands and readers."""
    order = list(order)
    before = made_from(gates)
    readers = [[h for h in range(len(gates)) if g in before[h]] for g in range(len(gates))]
    for _ in range(moves):
        g = rng.randrange(len(gates))
        order.remove(g)
        at = {x: k for k, x in enumerate(order)}
        low = max([at[d] + 1 for d in before[g]], default=0)
        high = min([at[h] for h in readers[g]], default=len(order))
        order.insert(rng.randint(low, max(low, high)), g)
    return order


def format_array(name, boxes):
    lines = [f"inline constexpr std::array<SBoxCircuit, 8> {name} = {{{{"]
    for j, (gates, outputs) in enumerate(boxes):
        text = ""
        for i, (op, a, b, c) in enumerate(gates):
            text += ("" if i == 0 else ",\n       " if i % 4 == 0 else ", ") + f"{{GateOp::{op}, {a}, {b}, {c}}}"
        lines.append(f"    // S{j + 1}: {len(gates)} gates\n    {{{len(gates)},\n     {{{{{text}}}}},\n"
                     f"     {{{outputs[0]}, {outputs[1]}, {outputs[2]}, {outputs[3]}}}}},")
    lines.append("}};")
    return "\n".join(lines)


class Probe:
    def __init__(self, cxx, folder, kernel):
        self.cxx, self.folder = cxx, folder
        self.slice_bytes, self.flags = KERNELS[kernel][0], KERNELS[kernel][1]

    def instructions(self, boxes):
        fd, header = tempfile.mkstemp(suffix=".h", dir=self.folder)
        with os.fdopen(fd, "w") as f:
            f.write('#include "cipher/circuit.h"\nnamespace zel {\n' + format_array("ZEL_PROBE_CIRCUITS", boxes) +
                    "\n}\n")
        try:
            asm = subprocess.run([self.cxx, "-std=c++20", "-O3", *self.flags, "-I", ROOT, f'-DZEL_PROBE_HEADER="{header}"',
                                  f"-DZEL_PROBE_SLICE_BYTES={self.slice_bytes}", "-S", "-o", "-", PROBE],
                                 check=True, capture_output=True, text=True).stdout
        finally:
            os.unlink(header)
        return sum(1 for line in asm.splitlines() if re.match(r"^\t[a-z]", line))


def trial(job):
    probe, base, orders, box, seed, fresh = job
    rng = random.Random(seed)
    gates, outputs = base[box]
    order = drawn_order(gates, rng, rng.choice([0.3, 1, 2, 4])) if fresh else \
        moved_order(gates, orders[box], rng, rng.choice([1, 2, 3, 5]))
    tried = [reorder(g, o, orders[j]) for j, (g, o) in enumerate(base)]
    tried[box] = reorder(gates, outputs, order)
    return box, order, probe.instructions(tried)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", choices=sorted(KERNELS), default="sse2")
    ap.add_argument("--sweeps", type=int, default=12)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cxx", default=os.environ.get("CXX", "c++"))
    ap.add_argument("--start", help="a header of the kernel's to start from (by default the plain order)")
    args = ap.parse_args()
    name, what = KERNELS[args.kernel][2], KERNELS[args.kernel][3]

    with open(os.path.join(ROOT, "cipher", "sbox_circuits.h")) as f:
        base = parse_circuits(f.read(), "SBOX_CIRCUITS")
    orders = [list(range(len(g))) for g, _ in base]
    if args.start:
        # Recover each box's order from a tuned header by matching its gates to the base's.
        with open(args.start) as f:
            start = parse_circuits(f.read(), name)
        for j, ((gates, _), (tuned, _)) in enumerate(zip(base, start)):
            orders[j] = match_order(gates, tuned)

    with tempfile.TemporaryDirectory() as folder:
        probe = Probe(args.cxx, folder, args.kernel)
        plain = probe.instructions(base)
        best = probe.instructions([reorder(g, o, orders[j]) for j, (g, o) in enumerate(base)])
        print(f"plain order {plain} instructions; start {best}", file=sys.stderr, flush=True)
        seed = args.seed * 1_000_003
        with multiprocessing.Pool(args.jobs) as pool:
            for sweep in range(args.sweeps):
                for box in range(8):
                    jobs = [(probe, base, orders, box, seed + k, k % 2 == 0) for k in range(args.jobs * 2)]
                    seed += len(jobs)
                    for b, order, count in pool.map(trial, jobs):
                        if count < best:
                            best, orders[b] = count, order
                print(f"sweep {sweep + 1}: {best}", file=sys.stderr, flush=True)
        version = subprocess.run([args.cxx, "--version"], capture_output=True, text=True).stdout.splitlines()[0]

    tuned = [reorder(g, o, orders[j]) for j, (g, o) in enumerate(base)]
    print("#pragma once\n"
          "// Generated by tools/circuit_search/tune_orders.py; do not edit by hand. The\n"
          "// circuits of cipher/sbox_circuits.h, each box's gates in the order that left the\n"
          f"// fewest instructions in {what}: {plain} in the plain order, {best} in this\n"
          f"// one, by {version}.\n"
          '#include "cipher/circuit.h"\n\n'
          "namespace zel {\n\n" + format_array(name, tuned) + "\n\n}  // namespace zel")


def match_order(gates, tuned):
    """The order of `gates` that `tuned` holds: gate k of tuned is base gate order[k]."""
    signal = {s: s for s in range(INPUTS)}
    order, left = [], set(range(len(gates)))
    for k, (op, a, b, c) in enumerate(tuned):
        for g in sorted(left):
            ga, gb = gates[g][1], gates[g][2]
            if gates[g][0] == op and signal.get(ga) == a and (op == "NOT" or signal.get(gb) == b):
                signal[INPUTS + g] = INPUTS + k
                order.append(g)
                left.remove(g)
                break
        else:
            raise SystemExit(f"gate {k} of the tuned circuit is not one of the base circuit's")
    return order


if __name__ == "__main__":
    main()
