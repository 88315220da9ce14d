// Searches small circuits of AND, OR, XOR, ANDNOT and NOT for the eight S-boxes and
// writes them as the header cipher/sbox_circuits.h.
//
// Each trial builds the four output bits of one box top-down. A function is taken
// from what the circuit already holds where it can be (as it stands, or one or two
// gates away from held signals); otherwise it is split: on an input variable (Shannon
// with the XOR of the cofactors, the Davio form that costs two gates instead of a
// select's three, or a one-sided form where a cofactor is constant or the cofactors
// nest), or against a held signal by XOR, AND, OR or ANDNOT, the other operand then
// chosen within its don't-care interval. Moves are drawn at random, weighted by an
// estimate of what is left to build, so that every trial walks another variable order
// and sharing pattern; the smallest circuit of all trials is kept.
//
// A complement costs nothing while a circuit grows: every function may be taken as it
// is or as its complement (held, one or two gates away, or split), and the NOTs that
// this leaves are folded into the gates that read them at the end (fold_nots), so
// that only an output that comes out complemented keeps one. Sizes are counted after
// that folding.
//
// usage: zel_circuit_search [trials per box] [threads] [resume|resume-gates]
//            > cipher/sbox_circuits.h
// (defaults 20000 and 4; "resume" starts from the circuits checked in, "resume-gates"
// from the two-input ones only); the build has it with -DZEL_CIRCUIT_SEARCH=ON.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cipher/sbox_circuits.h"
#include "cipher/tables.h"

namespace {

using Truth = std::uint64_t;  // bit v: the value on the input whose bit m is input m

constexpr std::array<Truth, 6> VARIABLES = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                            0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
constexpr Truth ONES = ~0ull;

enum Op : std::uint8_t { AND, OR, XOR, ANDNOT, NOT };  // ANDNOT(a, b) = ~a & b
const char* const OP_NAMES[] = {"AND", "OR", "XOR", "ANDNOT", "NOT"};

struct Gate {
    Op op;
    int a, b;
};

// What a circuit is sized by: its two-input gates, or (for targets with a select; set
// before a search's threads start) its gates once selects replace what they can, a
// select then costing one gate where it costs three.
bool g_selects = false;

Truth apply(Op op, Truth a, Truth b) {
    switch (op) {
        case AND: return a & b;
        case OR: return a | b;
        case XOR: return a ^ b;
        case ANDNOT: return ~a & b;
        case NOT: return ~a;
    }
    return 0;
}

Truth cofactor(Truth f, int v, bool value) {
    const int shift = 1 << v;
    if (value) {
        const Truth h = f & VARIABLES[v];
        return h | (h >> shift);
    }
    const Truth l = f & ~VARIABLES[v];
    return l | (l << shift);
}

int support(Truth f) {
    int n = 0;
    for (int v = 0; v < 6; ++v) n += cofactor(f, v, false) != cofactor(f, v, true);
    return n;
}

// Rough gates still needed for a function of k variables not yet held.
constexpr double SUPPORT_COST[7] = {0, 1, 1, 3, 6, 12, 24};

struct Circuit {
    std::vector<Truth> signals;
    std::vector<Gate> gates;  // gate i makes signal 6 + i
    std::unordered_map<Truth, int> held;

    Circuit() {
        for (int v = 0; v < 6; ++v) {
            signals.push_back(VARIABLES[v]);
            held[VARIABLES[v]] = v;
        }
    }
    int find(Truth f) const {
        auto it = held.find(f);
        return it == held.end() ? -1 : it->second;
    }
    int add(Op op, int a, int b) {
        const Truth t = apply(op, signals[a], signals[b]);
        if (int i = find(t); i >= 0) return i;
        gates.push_back({op, a, b});
        signals.push_back(t);
        held[t] = int(signals.size()) - 1;
        return int(signals.size()) - 1;
    }
    double estimate(Truth f) const {
        if (find(f) >= 0 || find(~f) >= 0) return 0;
        return SUPPORT_COST[support(f)];
    }
};

struct Search {
    Circuit c;
    std::mt19937_64 rng;
    double beta;     // how strongly moves follow the estimate
    bool two_gates;  // whether to look two gates away from held signals

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    // One gate from held signals.
    int one_gate(Truth f) {
        const int n = int(c.signals.size());
        if (int i = c.find(~f); i >= 0) return c.add(NOT, i, i);
        for (int i = 0; i < n; ++i) {
            const Truth a = c.signals[i];
            for (int j = 0; j < n; ++j) {
                const Truth b = c.signals[j];
                if (j > i) {
                    if ((a & b) == f) return c.add(AND, i, j);
                    if ((a | b) == f) return c.add(OR, i, j);
                    if ((a ^ b) == f) return c.add(XOR, i, j);
                    // The complements cost nothing more: fold_nots puts the NOT
                    // into the gates that read it.
                    if ((a & b) == ~f) return c.add(NOT, c.add(AND, i, j), 0);
                    if ((a | b) == ~f) return c.add(NOT, c.add(OR, i, j), 0);
                    if ((a ^ b) == ~f) return c.add(NOT, c.add(XOR, i, j), 0);
                }
                if (i != j && (~a & b) == f) return c.add(ANDNOT, i, j);
                if (i != j && (~a & b) == ~f) return c.add(NOT, c.add(ANDNOT, i, j), 0);
            }
        }
        return -1;
    }

    // Two gates: t = a op b, then f = t op2 c with every operand held.
    int two_gate(Truth f) {
        const int n = int(c.signals.size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                if (i == j) continue;
                const Op ops[] = {AND, OR, XOR, ANDNOT};
                for (Op op : ops) {
                    if (op != ANDNOT && j < i) continue;
                    const Truth t = apply(op, c.signals[i], c.signals[j]);
                    if (c.find(t) >= 0) continue;
                    if (int k = c.find(f ^ t); k >= 0) return c.add(XOR, c.add(op, i, j), k);
                    const bool inside = (f & ~t) == 0, outside = (t & ~f) == 0, apart = (f & t) == 0;
                    if (!inside && !outside && !apart) continue;
                    for (int k = 0; k < n; ++k) {
                        const Truth u = c.signals[k];
                        if (inside && (t & u) == f) return c.add(AND, c.add(op, i, j), k);
                        if (inside && (~u & t) == f) return c.add(ANDNOT, k, c.add(op, i, j));
                        if (outside && (t | u) == f) return c.add(OR, c.add(op, i, j), k);
                        if (apart && (~t & u) == f) return c.add(ANDNOT, c.add(op, i, j), k);
                    }
                }
            }
        return -1;
    }

    // The cheaper end of a don't-care interval [lo, hi] by the estimate; also tries
    // dropping each variable that the interval allows to drop.
    Truth pick_in_interval(Truth lo, Truth hi) {
        Truth best = lo;
        double best_cost = c.estimate(lo);
        auto consider = [&](Truth g) {
            const double e = c.estimate(g);
            if (e < best_cost || (e == best_cost && uniform() < 0.5)) {
                best = g;
                best_cost = e;
            }
        };
        consider(hi);
        for (Truth g : {lo, hi})
            for (int v = 0; v < 6; ++v)
                for (bool value : {false, true}) {
                    const Truth h = cofactor(g, v, value);
                    if ((h & lo) == lo && (h & ~hi) == 0) consider(h);
                }
        return best;
    }

    struct Move {
        double cost;
        int kind;  // see realise
        int v;     // variable or held signal
        Truth p, q;
        bool neg = false;  // the move makes the complement
    };

    int build(Truth target, int depth = 0) {
        if (int i = c.find(target); i >= 0) return i;
        if (int i = one_gate(target); i >= 0) return i;
        if (two_gates && depth < 6) {
            if (int i = two_gate(target); i >= 0) return i;
            if (int i = two_gate(~target); i >= 0) return c.add(NOT, i, i);
        }

        std::vector<Move> moves;
        // Every move is also tried on the complement, which a free NOT turns back.
        for (bool neg : {false, true}) {
            const Truth f = neg ? ~target : target;
            const std::size_t first = moves.size();
            for (int v = 0; v < 6; ++v) {
                const Truth f0 = cofactor(f, v, false), f1 = cofactor(f, v, true), d = f0 ^ f1;
                if (d == 0) continue;
                if (f0 == 0) moves.push_back({1 + c.estimate(f1), 0, v, f1, 0});
                if (f1 == 0) moves.push_back({1 + c.estimate(f0), 1, v, f0, 0});
                if (f1 == ONES) moves.push_back({1 + c.estimate(f0), 2, v, f0, 0});
                if (f0 == ONES) moves.push_back({1 + c.estimate(~f1), 3, v, ~f1, 0});
                if (d == ONES) moves.push_back({1 + c.estimate(f0), 4, v, f0, 0});
                if ((f0 & ~f1) == 0) moves.push_back({2 + c.estimate(f0) + c.estimate(f1), 5, v, f0, f1});
                if ((f1 & ~f0) == 0) moves.push_back({2 + c.estimate(f1) + c.estimate(f0), 6, v, f1, f0});
                moves.push_back({2 + c.estimate(f0) + c.estimate(d), 7, v, f0, d});
                moves.push_back({2 + c.estimate(f1) + c.estimate(d), 8, v, f1, d});
                moves.push_back({(g_selects ? 1 : 3) + c.estimate(f0) + c.estimate(f1), 9, v, f0, f1});
            }
            const int sf = support(f);
            for (int k = 0; k < int(c.signals.size()); ++k) {
                const Truth s = c.signals[k];
                if (support(f ^ s) < sf) moves.push_back({1 + c.estimate(f ^ s), 10, k, f ^ s, 0});
                if ((f & ~s) == 0) {  // f = s & g, g in [f, f | ~s]
                    const Truth g = pick_in_interval(f, f | ~s);
                    if (support(g) < sf) moves.push_back({1 + c.estimate(g), 11, k, g, 0});
                }
                if ((s & ~f) == 0) {  // f = s | g, g in [f & ~s, f]
                    const Truth g = pick_in_interval(f & ~s, f);
                    if (support(g) < sf) moves.push_back({1 + c.estimate(g), 12, k, g, 0});
                }
                if ((s & f) == 0) {  // f = ~s & g, g in [f, f | s]
                    const Truth g = pick_in_interval(f, f | s);
                    if (support(g) < sf) moves.push_back({1 + c.estimate(g), 13, k, g, 0});
                }
            }
            for (std::size_t i = first; i < moves.size(); ++i) moves[i].neg = neg;
        }
        // Constant parts are the one-sided moves' business.
        std::erase_if(moves, [](const Move& m) {
            return m.p == 0 || m.p == ONES || (m.kind >= 5 && m.kind <= 9 && (m.q == 0 || m.q == ONES));
        });
        double total = 0;
        double low = 1e9;
        for (const Move& m : moves) low = std::min(low, m.cost);
        std::vector<double> weight;
        for (const Move& m : moves) {
            weight.push_back(std::exp(-beta * (m.cost - low)));
            total += weight.back();
        }
        double pick = uniform() * total;
        std::size_t chosen = 0;
        while (chosen + 1 < moves.size() && pick >= weight[chosen]) pick -= weight[chosen++];
        const Move& m = moves[chosen];
        if (m.neg) return c.add(NOT, realise(m, ~target, depth), 0);
        return realise(m, target, depth);
    }

    // Builds two parts in random order, so either may share from the other.
    std::pair<int, int> build_pair(Truth p, Truth q, int depth) {
        if (uniform() < 0.5) {
            const int a = build(p, depth + 1);
            return {a, build(q, depth + 1)};
        }
        const int b = build(q, depth + 1);
        return {build(p, depth + 1), b};
    }

    int realise(const Move& m, Truth f, int depth) {
        const int v = m.v;
        switch (m.kind) {
            case 0: return c.add(AND, v, build(m.p, depth + 1));
            case 1: return c.add(ANDNOT, v, build(m.p, depth + 1));
            case 2: return c.add(OR, v, build(m.p, depth + 1));
            case 3: return c.add(NOT, c.add(AND, v, build(m.p, depth + 1)), 0);
            case 4: return c.add(XOR, v, build(m.p, depth + 1));
            case 5: {  // f0 <= f1: f = f0 | (x & f1)
                auto [a, b] = build_pair(m.p, m.q, depth);
                return c.add(OR, a, c.add(AND, v, b));
            }
            case 6: {  // f1 <= f0: f = f1 | (~x & f0)
                auto [a, b] = build_pair(m.p, m.q, depth);
                return c.add(OR, a, c.add(ANDNOT, v, b));
            }
            case 7: {
                auto [a, d] = build_pair(m.p, m.q, depth);
                return c.add(XOR, a, c.add(AND, v, d));
            }
            case 8: {
                auto [a, d] = build_pair(m.p, m.q, depth);
                return c.add(XOR, a, c.add(ANDNOT, v, d));
            }
            case 9: {
                auto [a, b] = build_pair(m.p, m.q, depth);
                return c.add(OR, c.add(ANDNOT, v, a), c.add(AND, v, b));
            }
            case 10: return c.add(XOR, v, build(m.p, depth + 1));
            case 11: return c.add(AND, v, build(m.p, depth + 1));
            case 12: return c.add(OR, v, build(m.p, depth + 1));
            case 13: return c.add(ANDNOT, v, build(m.p, depth + 1));
        }
        (void)f;
        return -1;
    }
};

struct Result {
    std::vector<Gate> gates;
    std::array<int, 4> outputs{};
};

// Drops unused gates and renumbers the rest in their order.
Result prune(const Circuit& c, const std::array<int, 4>& outputs) {
    std::vector<bool> used(c.signals.size(), false);
    for (int o : outputs) used[o] = true;
    for (int i = int(c.signals.size()) - 1; i >= 6; --i)
        if (used[i]) {
            const Gate& g = c.gates[i - 6];
            used[g.a] = true;
            if (g.op != NOT) used[g.b] = true;
        }
    std::vector<int> renumber(c.signals.size(), -1);
    for (int v = 0; v < 6; ++v) renumber[v] = v;
    Result r;
    for (int i = 6; i < int(c.signals.size()); ++i)
        if (used[i]) {
            Gate g = c.gates[i - 6];
            g.a = renumber[g.a];
            g.b = g.op == NOT ? g.a : renumber[g.b];
            renumber[i] = 6 + int(r.gates.size());
            r.gates.push_back(g);
        }
    for (int n = 0; n < 4; ++n) r.outputs[n] = renumber[outputs[n]];
    return r;
}

// The NOTs folded into the gates that read them: each value is held as it is or as
// its complement, and each gate takes the one operation of AND, OR, ANDNOT and XOR
// that makes its function or the complement of it from what its operands hold
// (~x & ~y is the complement of x | y). Only an output held complemented keeps a NOT,
// so the search may treat every complement as free.
Result fold_nots(const Result& r) {
    const std::size_t n = 6 + r.gates.size();
    std::vector<int> where(n);
    std::vector<bool> flipped(n, false);
    for (int v = 0; v < 6; ++v) where[std::size_t(v)] = v;
    Result o;
    auto emit = [&](Op op, int a, int b) {
        o.gates.push_back({op, a, b});
        return 5 + int(o.gates.size());
    };
    // An output held complemented gets its NOT as soon as it is made, so that the
    // value need not stay live to the end.
    std::array<bool, 4> done{};
    auto emit_outputs = [&](std::size_t self) {
        for (std::size_t k = 0; k < 4; ++k)
            if (!done[k] && std::size_t(r.outputs[k]) == self) {
                o.outputs[k] = flipped[self] ? emit(NOT, where[self], where[self]) : where[self];
                done[k] = true;
            }
    };
    for (std::size_t i = 0; i < r.gates.size(); ++i) {
        const Gate& g = r.gates[i];
        const std::size_t self = 6 + i, ga = std::size_t(g.a), gb = std::size_t(g.b);
        if (g.op == NOT) {
            where[self] = where[ga];
            flipped[self] = !flipped[ga];
            emit_outputs(self);
            continue;
        }
        const int a = where[ga], b = where[gb];
        if (g.op == XOR) {
            where[self] = emit(XOR, a, b);
            flipped[self] = flipped[ga] != flipped[gb];
            emit_outputs(self);
            continue;
        }
        // The gate as (A ^ ca) & (B ^ cb), complemented when co.
        const bool ca = g.op != AND, cb = g.op == OR, co = g.op == OR;
        const bool na = flipped[ga] != ca, nb = flipped[gb] != cb;
        if (na && nb) {
            where[self] = emit(OR, a, b);
            flipped[self] = !co;
        } else {
            where[self] = na ? emit(ANDNOT, a, b) : nb ? emit(ANDNOT, b, a) : emit(AND, a, b);
            flipped[self] = co;
        }
        emit_outputs(self);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t out = std::size_t(r.outputs[k]);
        if (!done[k]) o.outputs[k] = flipped[out] ? emit(NOT, where[out], where[out]) : where[out];
    }
    return o;
}

std::size_t select_cost(const Result& r);

std::size_t cost(const Result& r) {
    const Result folded = fold_nots(r);
    return g_selects ? select_cost(folded) : folded.gates.size();
}

std::array<Truth, 4> output_truths(int box) {
    std::array<Truth, 4> t{};
    for (unsigned v = 0; v < 64; ++v)
        for (int n = 0; n < 4; ++n)
            if ((zel::SBOX_FLAT[std::size_t(box)][v] >> n) & 1) t[std::size_t(n)] |= 1ull << v;
    return t;
}

// Reloads that a register file of `registers` needs to run the gates in this order,
// evicting the value used farthest ahead (an output is stored as soon as it is made
// and dies there unless a later gate reads it).
int reloads(const Result& r, int registers) {
    const int n = 6 + int(r.gates.size());
    std::vector<std::vector<int>> uses(static_cast<std::size_t>(n));
    for (int i = 0; i < int(r.gates.size()); ++i) {
        const Gate& g = r.gates[std::size_t(i)];
        uses[std::size_t(g.a)].push_back(i);
        if (g.op != NOT && g.b != g.a) uses[std::size_t(g.b)].push_back(i);
    }
    std::vector<std::size_t> next(std::size_t(n), 0);
    std::vector<bool> held(std::size_t(n), false);  // inputs start in memory
    int in_use = 0, count = 0;
    auto next_use = [&](int v) {
        return next[std::size_t(v)] < uses[std::size_t(v)].size() ? uses[std::size_t(v)][next[std::size_t(v)]]
                                                                  : INT32_MAX;
    };
    auto make_room = [&](int time) {
        if (in_use < registers) return;
        int victim = -1, far = -1;
        for (int v = 0; v < n; ++v)
            if (held[std::size_t(v)] && next_use(v) > far && next_use(v) != time) {
                far = next_use(v);
                victim = v;
            }
        held[std::size_t(victim)] = false;
        --in_use;
    };
    for (int i = 0; i < int(r.gates.size()); ++i) {
        const Gate& g = r.gates[std::size_t(i)];
        for (int v : {g.a, g.b}) {
            if (g.op == NOT && v != g.a) continue;
            if (!held[std::size_t(v)]) {
                ++count;
                make_room(i);
                held[std::size_t(v)] = true;
                ++in_use;
            }
        }
        for (int v : {g.a, g.b}) {
            if (g.op == NOT && v != g.a) continue;
            if (next_use(v) == i) ++next[std::size_t(v)];
        }
        for (int v : {g.a, g.b})
            if (held[std::size_t(v)] && next_use(v) == INT32_MAX) {
                held[std::size_t(v)] = false;
                --in_use;
            }
        const int out = 6 + i;
        if (next_use(out) != INT32_MAX) {
            make_room(i);
            held[std::size_t(out)] = true;
            ++in_use;
        }
    }
    return count;
}

// Reorders the gates (any order that keeps operands first) so that fewer values are
// live at once: list scheduling that prefers the gate ending the most lives, then the
// one reading the newest values, ties broken at random; the order needing the fewest
// reloads of many tries is kept.
Result schedule(const Result& r, std::mt19937_64& rng, int tries, int registers) {
    const int n = 6 + int(r.gates.size());
    std::vector<int> remaining_uses(std::size_t(n), 0);
    for (const Gate& g : r.gates) {
        ++remaining_uses[std::size_t(g.a)];
        if (g.op != NOT && g.b != g.a) ++remaining_uses[std::size_t(g.b)];
    }
    Result best = r;
    int best_cost = reloads(r, registers);
    for (int t = 0; t < tries; ++t) {
        std::vector<int> left = remaining_uses, made_at(std::size_t(n), -1);
        for (int v = 0; v < 6; ++v) made_at[std::size_t(v)] = 0;
        std::vector<bool> done(r.gates.size(), false);
        std::vector<int> order;
        const double noise = std::uniform_real_distribution<double>(0, 2)(rng);
        for (std::size_t step = 0; step < r.gates.size(); ++step) {
            int pick = -1;
            double pick_score = -1e9;
            for (std::size_t i = 0; i < r.gates.size(); ++i) {
                if (done[i]) continue;
                const Gate& g = r.gates[i];
                if (made_at[std::size_t(g.a)] < 0 || made_at[std::size_t(g.b)] < 0) continue;
                double score = 0;
                for (int v : {g.a, g.b}) {
                    if (g.op == NOT && v != g.a) continue;
                    if (left[std::size_t(v)] == 1) score += 1;
                    score += 0.01 * made_at[std::size_t(v)];
                }
                score -= remaining_uses[std::size_t(6 + i)] > 0 ? 1 : 0;
                score += noise * std::uniform_real_distribution<double>(0, 1)(rng);
                if (score > pick_score) {
                    pick_score = score;
                    pick = int(i);
                }
            }
            const Gate& g = r.gates[std::size_t(pick)];
            --left[std::size_t(g.a)];
            if (g.op != NOT && g.b != g.a) --left[std::size_t(g.b)];
            done[std::size_t(pick)] = true;
            made_at[std::size_t(6 + pick)] = int(step) + 1;
            order.push_back(pick);
        }
        std::vector<int> renumber(static_cast<std::size_t>(n));
        for (int v = 0; v < 6; ++v) renumber[std::size_t(v)] = v;
        for (std::size_t k = 0; k < order.size(); ++k) renumber[std::size_t(6 + order[k])] = 6 + int(k);
        Result o;
        for (int i : order) {
            Gate g = r.gates[std::size_t(i)];
            g.a = renumber[std::size_t(g.a)];
            g.b = renumber[std::size_t(g.b)];
            o.gates.push_back(g);
        }
        for (int k = 0; k < 4; ++k) o.outputs[std::size_t(k)] = renumber[std::size_t(r.outputs[std::size_t(k)])];
        const int cost = reloads(o, registers);
        if (cost < best_cost) {
            best_cost = cost;
            best = o;
        }
    }
    return best;
}

bool verify(const Result& r, int box) {
    std::vector<Truth> s(VARIABLES.begin(), VARIABLES.end());
    for (const Gate& g : r.gates) s.push_back(apply(g.op, s[std::size_t(g.a)], s[std::size_t(g.b)]));
    const auto want = output_truths(box);
    for (int n = 0; n < 4; ++n)
        if (s[std::size_t(r.outputs[std::size_t(n)])] != want[std::size_t(n)]) return false;
    return true;
}

// A fresh search state over a circuit that already holds `keep`.
Search start_search(std::mt19937_64& rng, const Result* keep) {
    Search s;
    s.rng.seed(rng());
    s.beta = 0.3 + 3.0 * s.uniform();
    s.two_gates = s.uniform() < 0.95;
    if (keep) {
        std::vector<int> index = {0, 1, 2, 3, 4, 5};
        for (const Gate& g : keep->gates)
            index.push_back(s.c.add(g.op, index[std::size_t(g.a)], index[std::size_t(g.b)]));
    }
    return s;
}

// The gates that the outputs other than those in `drop` need, in their order.
Result cone_without(const Result& r, unsigned drop) {
    Circuit c;
    for (const Gate& g : r.gates) {
        c.gates.push_back(g);
        c.signals.push_back(apply(g.op, c.signals[std::size_t(g.a)], c.signals[std::size_t(g.b)]));
    }
    std::array<int, 4> outputs = r.outputs;
    for (int n = 0; n < 4; ++n)
        if ((drop >> n) & 1) outputs[std::size_t(n)] = 0;  // an input: keeps nothing alive
    return prune(c, outputs);
}

// One gate and every gate that reads it, directly or not, dropped; the rest stay,
// used or not, for the rebuild to draw on. *drop names the outputs lost.
Result without_gate(const Result& r, std::size_t gate, unsigned* drop) {
    std::vector<bool> dead(6 + r.gates.size(), false);
    dead[6 + gate] = true;
    for (std::size_t i = gate + 1; i < r.gates.size(); ++i) {
        const Gate& g = r.gates[i];
        dead[6 + i] = dead[std::size_t(g.a)] || (g.op != NOT && dead[std::size_t(g.b)]);
    }
    std::vector<int> renumber(6 + r.gates.size(), -1);
    for (int v = 0; v < 6; ++v) renumber[std::size_t(v)] = v;
    Result base;
    for (std::size_t i = 0; i < r.gates.size(); ++i)
        if (!dead[6 + i]) {
            Gate g = r.gates[i];
            g.a = renumber[std::size_t(g.a)];
            g.b = renumber[std::size_t(g.b)];
            renumber[6 + i] = 6 + int(base.gates.size());
            base.gates.push_back(g);
        }
    *drop = 0;
    for (int n = 0; n < 4; ++n) {
        const int o = r.outputs[std::size_t(n)];
        if (dead[std::size_t(o)]) *drop |= 1u << n;
        base.outputs[std::size_t(n)] = dead[std::size_t(o)] ? 0 : renumber[std::size_t(o)];
    }
    return base;
}

// Random trials, then rip-up and rebuild: one or two outputs are dropped with the
// gates only they used, or one gate with all that reads it, and what was lost is
// built again over what is left; the result is kept when it is no larger, so the
// search drifts along plateaus.
Result search_box(int box, long trials, unsigned seed, const Result* start) {
    const auto want = output_truths(box);
    Result best;
    std::size_t best_size = SIZE_MAX;
    std::mt19937_64 rng(seed * 1000003ull + std::uint64_t(box));
    long fresh = std::max(1L, trials / 10);
    if (start) {
        best = *start;
        best_size = cost(*start);
        fresh = 0;
    }
    Result current = best;
    std::size_t size = best_size;
    bool improved = false;
    for (long t = 0; t < trials; ++t) {
        Result base;
        unsigned drop = 15;
        if (t == fresh) {
            current = best;
            size = best_size;
        }
        if (t >= fresh) {
            if (rng() % 2 == 0) {
                base = without_gate(current, std::size_t(rng() % current.gates.size()), &drop);
            } else {
                drop = unsigned(1 + rng() % 15);
                if (__builtin_popcount(drop) > 2) drop = 1u << (rng() % 4);
                base = cone_without(current, drop);
            }
        }
        Search s = start_search(rng, t >= fresh ? &base : nullptr);
        std::array<int, 4> order = {0, 1, 2, 3};
        std::shuffle(order.begin(), order.end(), s.rng);
        std::array<int, 4> outputs{};
        for (int n : order) {
            if (t >= fresh && !((drop >> n) & 1))
                outputs[std::size_t(n)] = s.c.find(want[std::size_t(n)]);
            else
                outputs[std::size_t(n)] = s.build(want[std::size_t(n)]);
        }
        Result r = prune(s.c, outputs);
        // The walk also takes a step one gate uphill now and then, to leave a valley;
        // the smallest circuit it passes is what it returns.
        const std::size_t r_size = cost(r);
        if (r_size <= size || (r_size == size + 1 && rng() % 64 == 0)) {
            size = r_size;
            current = r;
        }
        if (r_size < best_size) {
            best_size = r_size;
            best = r;
            improved = true;
        }
    }
    // A circuit resumed from and not bettered stays exactly as it was.
    return start != nullptr && !improved ? *start : fold_nots(best);
}

// The circuits again for the gates other targets have: a select beside the two-input
// gates (NEON's BSL), and three-input cells (any function of three signals, as
// AVX-512's ternary logic computes it; counted only). Either is a cover of the gate circuit: a
// cell is a gate together with operand gates that nothing else reads, absorbed as
// long as the leaves of the tree stay within three; every gate that more than one
// reads, or an output, roots a cell of its own.
constexpr std::size_t SBOX_SIGNALS_MAX = 6 + zel::SBOX_MAX_GATES;

struct Cell {
    std::array<int, 3> leaves;
    int count;           // leaves in use
    std::uint8_t table;  // bit 4x + 2y + z: the value for leaves x, y, z
    std::size_t absorbed;
};

struct CellCircuit {
    std::vector<Cell> cells;
    std::array<int, 4> outputs{};
};

// The value of gate signal `root` over its tree down to `leaves`, each leaf given
// the three-variable truth table of its place.
std::uint8_t tree_table(const Result& r, int root, const std::vector<int>& leaves) {
    constexpr std::uint8_t PLACE[3] = {0xF0, 0xCC, 0xAA};
    for (std::size_t i = 0; i < leaves.size(); ++i)
        if (leaves[i] == root) return PLACE[i];
    const Gate& g = r.gates[std::size_t(root - 6)];
    const Truth a = tree_table(r, g.a, leaves);
    const Truth b = g.op == NOT ? a : tree_table(r, g.b, leaves);
    return std::uint8_t(apply(g.op, a, b));
}

// True for a select of the three leaves, the selector any of them; sets its order
// (selector, taken where it is 1, taken where it is 0).
bool as_select(std::uint8_t table, const std::vector<int>& leaves, std::array<int, 3>* order) {
    if (leaves.size() != 3) return false;
    constexpr std::uint8_t PLACE[3] = {0xF0, 0xCC, 0xAA};
    constexpr int PERMUTATIONS[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& p : PERMUTATIONS) {
        const std::uint8_t sel = PLACE[p[0]], hi = PLACE[p[1]], lo = PLACE[p[2]];
        if (std::uint8_t((sel & hi) | (~sel & lo)) == table) {
            *order = {leaves[std::size_t(p[0])], leaves[std::size_t(p[1])], leaves[std::size_t(p[2])]};
            return true;
        }
    }
    return false;
}

// The largest tree under `root` whose leaves stay within three (and, for selects,
// whose function is a select): a search over which absorbable leaves to open.
void best_tree(const Result& r, const std::vector<int>& fanout, const std::vector<bool>& is_output, bool selects,
               int root, std::vector<int> leaves, std::size_t absorbed, std::vector<int>* best,
               std::size_t* best_absorbed) {
    if (leaves.size() <= 3 && absorbed > *best_absorbed) {
        std::array<int, 3> order{};
        if (!selects || as_select(tree_table(r, root, leaves), leaves, &order)) {
            *best = leaves;
            *best_absorbed = absorbed;
        }
    }
    if (leaves.size() > 4) return;
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        const int leaf = leaves[i];
        if (leaf < 6 || fanout[std::size_t(leaf)] != 1 || is_output[std::size_t(leaf)]) continue;
        const Gate& g = r.gates[std::size_t(leaf - 6)];
        std::vector<int> next = leaves;
        next.erase(next.begin() + std::ptrdiff_t(i));
        for (const int operand : {g.a, g.b})
            if (std::find(next.begin(), next.end(), operand) == next.end()) next.push_back(operand);
        best_tree(r, fanout, is_output, selects, root, next, absorbed + 1, best, best_absorbed);
    }
}

CellCircuit cover(const Result& r, bool selects) {
    const std::size_t n = 6 + r.gates.size();
    std::vector<int> fanout(n, 0);
    std::vector<bool> is_output(n, false), is_root(n, false);
    for (const Gate& g : r.gates) {
        ++fanout[std::size_t(g.a)];
        if (g.op != NOT && g.b != g.a) ++fanout[std::size_t(g.b)];
    }
    for (const int o : r.outputs) is_output[std::size_t(o)] = is_root[std::size_t(o)] = true;
    // Roots from the last gate down: a root's tree names the roots below it.
    std::vector<std::vector<int>> tree(n);
    for (int s = int(n) - 1; s >= 6; --s) {
        if (!is_root[std::size_t(s)]) continue;
        const Gate& g = r.gates[std::size_t(s - 6)];
        std::vector<int> leaves = {g.a};
        if (g.op != NOT && g.b != g.a) leaves.push_back(g.b);
        std::vector<int> best = leaves;
        std::size_t best_absorbed = 0;
        best_tree(r, fanout, is_output, selects, s, leaves, 0, &best, &best_absorbed);
        tree[std::size_t(s)] = best;
        for (const int leaf : best)
            if (leaf >= 6) is_root[std::size_t(leaf)] = true;
    }
    std::vector<int> where(n, -1);
    for (int v = 0; v < 6; ++v) where[std::size_t(v)] = v;
    CellCircuit c;
    for (int s = 6; s < int(n); ++s) {
        if (!is_root[std::size_t(s)]) continue;
        const std::vector<int>& leaves = tree[std::size_t(s)];
        Cell cell{{0, 0, 0}, int(leaves.size()), tree_table(r, s, leaves), 0};
        for (std::size_t i = 0; i < 3; ++i) cell.leaves[i] = where[std::size_t(leaves[i < leaves.size() ? i : 0])];
        where[std::size_t(s)] = 6 + int(c.cells.size());
        c.cells.push_back(cell);
    }
    for (std::size_t k = 0; k < 4; ++k) c.outputs[k] = where[std::size_t(r.outputs[k])];
    return c;
}

Truth evaluate_cell(std::uint8_t table, Truth x, Truth y, Truth z) {
    Truth out = 0;
    for (int i = 0; i < 8; ++i)
        if ((table >> i) & 1) out |= ((i & 4) ? x : ~x) & ((i & 2) ? y : ~y) & ((i & 1) ? z : ~z);
    return out;
}

bool verify_cells(const CellCircuit& c, int box) {
    std::vector<Truth> s(VARIABLES.begin(), VARIABLES.end());
    for (const Cell& cell : c.cells)
        s.push_back(evaluate_cell(cell.table, s[std::size_t(cell.leaves[0])], s[std::size_t(cell.leaves[1])],
                                  s[std::size_t(cell.leaves[2])]));
    const auto want = output_truths(box);
    for (int n = 0; n < 4; ++n)
        if (s[std::size_t(c.outputs[std::size_t(n)])] != want[std::size_t(n)]) return false;
    return true;
}

std::size_t select_cost(const Result& r) { return cover(r, true).cells.size(); }

// A select circuit of the header as two-input gates: SELECT(a, b, c) is
// (a & b) | (~a & c), three gates the select cover makes one again.
Result expand_selects(const zel::SBoxCircuit& c) {
    Result r;
    std::vector<int> where(SBOX_SIGNALS_MAX, -1);
    for (int v = 0; v < 6; ++v) where[std::size_t(v)] = v;
    auto add = [&r](Op op, int a, int b) {
        r.gates.push_back({op, a, b});
        return 5 + int(r.gates.size());
    };
    for (std::size_t i = 0; i < c.gate_count; ++i) {
        const zel::Gate& g = c.gates[i];
        const int a = where[g.a], b = where[g.b], x = where[g.c];
        where[6 + i] = g.op == zel::GateOp::SELECT ? add(OR, add(AND, a, b), add(ANDNOT, a, x)) : add(Op(g.op), a, b);
    }
    for (std::size_t n = 0; n < 4; ++n) r.outputs[n] = where[c.outputs[n]];
    return r;
}

// A select cover written as gates: a cell of one gate is that gate, and the others
// are selects.
void print_select_circuit(const CellCircuit& c) {
    std::size_t k = 0;
    bool first = true;
    auto item = [&](const char* op, int a, int b, int c3) {
        std::printf("%s{GateOp::%s, %d, %d, %d}", first ? "" : k % 4 == 0 ? ",\n       " : ", ", op, a, b, c3);
        first = false;
        ++k;
    };
    for (const Cell& cell : c.cells) {
        std::vector<int> leaves(cell.leaves.begin(), cell.leaves.begin() + cell.count);
        std::array<int, 3> order{};
        if (cell.count == 3 && as_select(cell.table, leaves, &order)) {
            item("SELECT", order[0], order[1], order[2]);
            continue;
        }
        // One gate over its one or two leaves: which of the four ops (or NOT) it is.
        const int a = cell.leaves[0], b = cell.count > 1 ? cell.leaves[1] : cell.leaves[0];
        const std::uint8_t x = 0xF0, y = cell.count > 1 ? 0xCC : 0xF0;
        const std::uint8_t t = cell.table;
        if (t == std::uint8_t(x & y))
            item("AND", a, b, 0);
        else if (t == std::uint8_t(x | y))
            item("OR", a, b, 0);
        else if (t == std::uint8_t(x ^ y))
            item("XOR", a, b, 0);
        else if (t == std::uint8_t(~x & y))
            item("ANDNOT", a, b, 0);
        else if (t == std::uint8_t(x & ~y))
            item("ANDNOT", b, a, 0);
        else if (t == std::uint8_t(~x))
            item("NOT", a, a, 0);
        else {
            std::fprintf(stderr, "a cell of the select cover is neither a gate nor a select\n");
            std::exit(1);
        }
    }
}
}  // namespace

int main(int argc, char** argv) {
    const long trials = argc > 1 ? std::atol(argv[1]) : 20000;
    const unsigned threads = argc > 2 ? unsigned(std::atoi(argv[2])) : 4;
    // "resume": start from the circuits checked in, rather than from nothing;
    // "resume-gates": the two-input circuits so, the select circuits from nothing.
    const std::string mode = argc > 3 ? argv[3] : "";
    const bool resume = mode == "resume" || mode == "resume-gates";
    const bool resume_selects = mode == "resume";
    std::array<Result, 8> checked_in, checked_in_selects;
    for (std::size_t box = 0; box < 8; ++box) {
        const zel::SBoxCircuit& c = zel::SBOX_CIRCUITS[box];
        for (std::size_t i = 0; i < c.gate_count; ++i)
            checked_in[box].gates.push_back({Op(c.gates[i].op), c.gates[i].a, c.gates[i].b});
        for (std::size_t n = 0; n < 4; ++n) checked_in[box].outputs[n] = c.outputs[n];
        checked_in_selects[box] = expand_selects(zel::SBOX_SELECT_CIRCUITS[box]);
    }
    // Each box in `threads` searches of its own; the smallest result of each box wins.
    auto search_all = [&](const std::array<Result, 8>& start, bool from_start) {
        std::array<Result, 8> found;
        std::mutex lock;
        std::vector<std::thread> pool;
        std::atomic<int> next{0};
        const int jobs = 8 * int(threads);
        std::array<std::size_t, 8> found_size;
        found_size.fill(SIZE_MAX);
        for (unsigned w = 0; w < threads; ++w)
            pool.emplace_back([&] {
                for (int job; (job = next++) < jobs;) {
                    const int box = job % 8;
                    Result r = search_box(box, trials / long(threads), unsigned(job / 8) + 1,
                                          from_start ? &start[std::size_t(box)] : nullptr);
                    const std::size_t size = cost(r);
                    std::lock_guard<std::mutex> g(lock);
                    if (size < found_size[std::size_t(box)]) {
                        found_size[std::size_t(box)] = size;
                        found[std::size_t(box)] = r;
                    }
                }
            });
        for (auto& t : pool) t.join();
        return found;
    };
    g_selects = false;
    std::array<Result, 8> best = search_all(checked_in, resume);
    g_selects = true;
    std::array<Result, 8> best_selects = search_all(checked_in_selects, resume_selects);
    g_selects = false;

    // Sixteen vector registers, less the all-ones constant that NOT reads.
    constexpr int REGISTERS = 15;
    std::mt19937_64 order_rng(1);
    for (int box = 0; box < 8; ++box) {
        // A new order only when it reloads less: the compilers' register allocation
        // follows the model only roughly, and an order that measured well stays.
        const int before = reloads(best[std::size_t(box)], REGISTERS);
        const Result scheduled = schedule(best[std::size_t(box)], order_rng, 20000, REGISTERS);
        if (reloads(scheduled, REGISTERS) < before) best[std::size_t(box)] = scheduled;
        std::fprintf(stderr, "S%d: reloads %d -> %d\n", box + 1, before, reloads(best[std::size_t(box)], REGISTERS));
        const Result scheduled_selects = schedule(best_selects[std::size_t(box)], order_rng, 20000, REGISTERS);
        if (reloads(scheduled_selects, REGISTERS) < reloads(best_selects[std::size_t(box)], REGISTERS))
            best_selects[std::size_t(box)] = scheduled_selects;
    }
    std::size_t most = 0, total = 0;
    for (int box = 0; box < 8; ++box) {
        if (!verify(best[std::size_t(box)], box)) {
            std::fprintf(stderr, "box %d: circuit does not match the table\n", box + 1);
            return 1;
        }
        most = std::max(most, best[std::size_t(box)].gates.size());
        total += best[std::size_t(box)].gates.size();
        std::fprintf(stderr, "S%d: %zu gates\n", box + 1, best[std::size_t(box)].gates.size());
    }
    std::fprintf(stderr, "total %zu, average %.2f\n", total, double(total) / 8);
    std::array<CellCircuit, 8> cells, selects;
    std::size_t cell_total = 0, select_total = 0;
    for (int box = 0; box < 8; ++box) {
        // The cells from whichever of the two circuits gives fewer.
        cells[std::size_t(box)] = cover(best[std::size_t(box)], false);
        const CellCircuit other = cover(best_selects[std::size_t(box)], false);
        if (other.cells.size() < cells[std::size_t(box)].cells.size()) cells[std::size_t(box)] = other;
        selects[std::size_t(box)] = cover(best_selects[std::size_t(box)], true);
        if (!verify(best_selects[std::size_t(box)], box) || !verify_cells(cells[std::size_t(box)], box) ||
            !verify_cells(selects[std::size_t(box)], box)) {
            std::fprintf(stderr, "box %d: a cover does not match the table\n", box + 1);
            return 1;
        }
        cell_total += cells[std::size_t(box)].cells.size();
        select_total += selects[std::size_t(box)].cells.size();
    }
    // The cells are counted, not written: on AVX-512 the compiler fuses the plain
    // gates into ternary-logic instructions itself, which measures faster than the
    // cells written out.
    std::fprintf(stderr, "three-input cells %zu, with selects %zu\n", cell_total, select_total);
    if (most > zel::SBOX_MAX_GATES) {
        std::fprintf(stderr, "a circuit of %zu gates exceeds SBOX_MAX_GATES\n", most);
        return 1;
    }

    std::printf(
        "#pragma once\n"
        "// Generated by tools/circuit_search; do not edit by hand. %zu gates in all,\n"
        "// %.2f per box; the last run took %ld trials per box%s.\n"
        "// The S-boxes as straight-line circuits of cipher/circuit.h.\n"
        "#include \"cipher/circuit.h\"\n\n"
        "namespace zel {\n\n"
        "inline constexpr std::array<SBoxCircuit, 8> SBOX_CIRCUITS = {{\n",
        total, double(total) / 8, trials,
        resume_selects ? " from the circuits before"
        : resume       ? " from the gate circuits before"
                       : "");
    for (int box = 0; box < 8; ++box) {
        const Result& r = best[std::size_t(box)];
        std::printf("    // S%d: %zu gates\n    {%zu,\n     {{", box + 1, r.gates.size(), r.gates.size());
        for (std::size_t i = 0; i < r.gates.size(); ++i) {
            const Gate& g = r.gates[i];
            std::printf("%s{GateOp::%s, %d, %d, 0}",
                        i == 0       ? ""
                        : i % 4 == 0 ? ",\n       "
                                     : ", ",
                        OP_NAMES[g.op], g.a, g.b);
        }
        std::printf("}},\n     {%d, %d, %d, %d}},\n", r.outputs[0], r.outputs[1], r.outputs[2], r.outputs[3]);
    }
    std::printf("}};\n\n");
    std::printf(
        "// With a select gate, where one saves gates: %zu in all.\n"
        "inline constexpr std::array<SBoxCircuit, 8> SBOX_SELECT_CIRCUITS = {{\n",
        select_total);
    for (int box = 0; box < 8; ++box) {
        const CellCircuit& c = selects[std::size_t(box)];
        std::printf("    // S%d: %zu gates\n    {%zu,\n     {{", box + 1, c.cells.size(), c.cells.size());
        print_select_circuit(c);
        std::printf("}},\n     {%d, %d, %d, %d}},\n", c.outputs[0], c.outputs[1], c.outputs[2], c.outputs[3]);
    }
    std::printf("}};\n\n}  // namespace zel\n");
    return 0;
}
