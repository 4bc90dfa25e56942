#include "convolve/counttables.h"

#include <algorithm>
#include <cmath>

#include "special/pclt.h"
#include "special/rmath.h"
#include "twostate/chain.h"

namespace counts {

namespace {

// Multiply-adds between two looks at the interrupt hook.
constexpr long long kPollEvery = 1LL << 22;

CountTable singleEntry(double v) {
    CountTable t;
    if (v != 0.0) t.p.assign(1, v);  // NaN is kept
    return t;
}

bool holdsNaN(const CountTable& t) {
    for (double v : t.p) {
        if (std::isnan(v)) return true;
    }
    return false;
}

}  // namespace

double largest(const CountTable& t) {
    double m = 0.0;
    for (double v : t.p) {
        if (v > m) m = v;
    }
    return m;
}

void trimNegligible(CountTable& t) {
    if (t.p.empty() || holdsNaN(t)) return;
    const double m = largest(t);
    if (!(m > 0.0)) {
        t.p.clear();
        t.offset = 0;
        return;
    }
    const double cut = m * kNegligible;
    std::size_t first = 0;
    std::size_t last = t.p.size();  // one past the last kept
    while (first < last && t.p[first] < cut) ++first;
    while (last > first && t.p[last - 1] < cut) --last;
    if (first == 0 && last == t.p.size()) return;
    t.offset += static_cast<long long>(first);
    t.p.erase(t.p.begin() + static_cast<std::ptrdiff_t>(last), t.p.end());
    t.p.erase(t.p.begin(), t.p.begin() + static_cast<std::ptrdiff_t>(first));
}

CountTable convolveCounts(const CountTable& x, const CountTable& y, long long maxCount,
                          const morvathen::InterruptPoll& interrupt) {
    CountTable out;
    if (x.empty() || y.empty()) return out;
    const long long first = x.offset + y.offset;
    if (first > maxCount) return out;
    const long long length = std::min(x.size() + y.size() - 1, maxCount - first + 1);
    out.offset = first;
    out.p.assign(static_cast<std::size_t>(length), 0.0);
    double* dst = out.p.data();
    const double* yp = y.p.data();
    long long work = 0;
    for (long long i = 0; i < x.size() && i < length; ++i) {
        const double xi = x.p[static_cast<std::size_t>(i)];
        const long long n = std::min(y.size(), length - i);
        double* d = dst + i;
        for (long long j = 0; j < n; ++j) d[j] += xi * yp[j];
        work += n;
        if (work > kPollEvery) {
            interrupt();
            work = 0;
        }
    }
    trimNegligible(out);
    return out;
}

void addCounts(CountTable& acc, const CountTable& x) {
    if (x.empty()) return;
    if (acc.empty()) {
        acc = x;
        return;
    }
    const long long first = std::min(acc.offset, x.offset);
    const long long end = std::max(acc.offset + acc.size(), x.offset + x.size());
    if (first != acc.offset || end != acc.offset + acc.size()) {
        std::vector<double> wider(static_cast<std::size_t>(end - first), 0.0);
        std::copy(acc.p.begin(), acc.p.end(),
                  wider.begin() + static_cast<std::ptrdiff_t>(acc.offset - first));
        acc.p.swap(wider);
        acc.offset = first;
    }
    double* d = acc.p.data() + (x.offset - acc.offset);
    for (long long i = 0; i < x.size(); ++i) d[i] += x.p[static_cast<std::size_t>(i)];
}

NodeCounts tipCounts(double weight0, double weight1) {
    NodeCounts tip;
    tip.state[0] = singleEntry(weight0);
    tip.state[1] = singleEntry(weight1);
    return tip;
}

void tipStateWeights(int state, bool unconstrained, double& weight0, double& weight1) {
    if (unconstrained) {
        weight0 = weight1 = 1.0;
        return;
    }
    switch (state) {
    case 0:
        weight0 = 1.0;
        weight1 = 0.0;
        return;
    case 1:
        weight0 = 0.0;
        weight1 = 1.0;
        return;
    case -1:
        weight0 = weight1 = 1.0;
        return;
    default:
        morvathen::fail("Invalid tip state in initialization.");
    }
}

long long branchTransitionRows(double t, double rate0to1, double rate1to0) {
    const double lambda = std::fmax(rate0to1, rate1to0) * t;
    if (std::isnan(rate0to1) || std::isnan(rate1to0) || !std::isfinite(lambda) || lambda < 0) {
        return -1;
    }
    if (lambda == 0.0) return 1;
    // Beyond this the rows would not fit in memory anyway (and the search
    // below would lose its integer steps).
    if (lambda > 1e12) return -1;
    // log P(N >= n) for N Poisson with mean lambda, n > lambda - 1, bounded
    // above through n! >= sqrt(2 pi n) (n / e)^n and the geometric tail:
    // P(N >= n) <= P(N = n) / (1 - lambda / (n + 1)).  The transitions on
    // the branch are a thinning of that process (uniformization at the faster
    // rate).  The table's largest entry is at least 1 / (2n), so the rows
    // from n on are negligible once P(N >= n) < 2^-1000 / (4n).
    const double logLambda = std::log(lambda);
    auto negligibleFrom = [&](double n) {
        const double logPmf = -lambda + n * logLambda - (n * std::log(n) - n) -
                              0.5 * std::log(2.0 * M_PI * n);
        const double logTail = logPmf - std::log1p(-lambda / (n + 1.0));
        return logTail <= -1000.0 * M_LN2 - std::log(4.0 * n);
    };
    double lo = std::floor(lambda) + 1.0;  // lambda / (lo + 1) < 1
    if (negligibleFrom(lo)) return static_cast<long long>(lo);
    double step = 64.0 + std::ceil(std::sqrt(lambda));
    double hi = lo + step;
    while (!negligibleFrom(hi)) {
        lo = hi;
        step *= 2.0;
        hi = lo + step;
    }
    while (hi - lo > 1.0) {
        const double mid = std::floor((lo + hi) / 2.0);
        if (negligibleFrom(mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return static_cast<long long>(hi);
}

namespace {

// Poisson probabilities of 0..n-1 with mean lambda, into q: R's density at
// every 64th count from the mode outwards, the ratio recursion in between
// (p(k + 1) = p(k) lambda / (k + 1)), so that each value is within a few
// dozen rounding errors of the density, at a fraction of its cost.
void poissonProbabilities(double lambda, long long n, double* q) {
    if (!(lambda > 0.0)) {
        for (long long k = 0; k < n; ++k) q[k] = k == 0 ? 1.0 : 0.0;
        return;
    }
    // (the floor compared as a double: beyond 2^63 its conversion is undefined)
    const double top = std::floor(lambda);
    const long long mode = top >= static_cast<double>(n - 1) ? n - 1 : static_cast<long long>(top);
    for (long long k = mode; k < n; ++k) {
        q[k] = (k - mode) % 64 == 0 ? morvathen::rmath::dpois(static_cast<double>(k), lambda, 0)
                                    : q[k - 1] * (lambda / static_cast<double>(k));
    }
    for (long long k = mode - 1; k >= 0; --k) {
        q[k] = (mode - k) % 64 == 0 ? morvathen::rmath::dpois(static_cast<double>(k), lambda, 0)
                                    : q[k + 1] * (static_cast<double>(k + 1) / lambda);
    }
}

// Probabilities of 0..n-1 transitions from a state left at rate b, the other
// left at rate c (b != c), from the closed form
//   P(0) = e^{-bt},
//   P(k) = b^ceil(k/2) c^floor(k/2) t^k / k! e^{-mt} 1F1(alpha_k; beta_k; x),
// m = max(b, c), x = |c - b| t, (alpha, beta) = (i, 2i) for k = 2i - 1 and
// (i + 1 or i, 2i + 1) for k = 2i (i + 1 when c > b), in plain arithmetic:
// the prefactor by the ratio recursion and 1F1 by its series, whose terms
// are all positive (so nothing cancels).  For x <= 1 the series ends within
// twenty terms, and with m t <= 600 nothing kept underflows; returns false
// (nothing written) outside that range, where the log-space form is used.
bool seriesTransitionProbabilities(double t, double b, double c, long long n, double* q) {
    const double m = std::fmax(b, c);
    const double x = std::fabs(c - b) * t;
    if (!(t > 0.0) || !(x <= 1.0) || !(m * t <= 600.0) || !(b >= 0.0) || !(c >= 0.0)) {
        return false;
    }
    q[0] = std::exp(-b * t);
    double pre = std::exp(-m * t);
    for (long long k = 1; k < n; ++k) {
        pre *= ((k % 2 == 1) ? b : c) * t / static_cast<double>(k);
        const double i = static_cast<double>((k + 1) / 2);
        const double alpha = (k % 2 == 1) ? i : (c > b ? i + 1.0 : i);
        const double beta = (k % 2 == 1) ? 2.0 * i : 2.0 * i + 1.0;
        double term = 1.0, sum = 1.0;
        for (int j = 0; j < 64; ++j) {
            term *= (alpha + j) / (beta + j) * (x / (j + 1));
            sum += term;
            if (term <= 1e-17 * sum) break;
        }
        q[k] = pre * sum;
    }
    return true;
}

}  // namespace

BranchCounts countedBranchCounts(double t, double rate0to1, double rate1to0, bool countZeroToOne,
                                 long long rows, long long maxCount,
                                 std::vector<double>& workspace) {
    BranchCounts branch;
    if (rows < 1) rows = 1;
    arma::Mat<double> column(static_cast<arma::uword>(rows), 1);
    const long long sigma = countZeroToOne ? 1 : -1;
    // With equal rates the transitions are a Poisson process: the same
    // probabilities from either state.
    const bool poisson = rate0to1 == rate1to0 && std::isfinite(rate0to1 * t);
    if (poisson) poissonProbabilities(rate0to1 * t, rows, column.memptr());
    for (int s = 0; s < 2; ++s) {
        const double leave = s == 0 ? rate0to1 : rate1to0;
        const double other = s == 0 ? rate1to0 : rate0to1;
        if (!poisson && !seriesTransitionProbabilities(t, leave, other, rows, column.memptr())) {
            pclt(t, leave, other, column.col(0), workspace);
            for (long long k = 0; k < rows; ++k) column[k] = std::exp(column[k]);
        }
        const double* q = column.memptr();
        for (int c = 0; c < 2; ++c) {
            // m counted transitions from s to c go with T = 2m + shift in all.
            const long long shift = sigma * (s - c);
            const long long first = shift < 0 ? 1 : 0;
            long long last = (rows - 1 - shift) / 2;  // rows - 1 - shift >= -1
            if (rows - 1 - shift < 0) last = -1;
            if (maxCount >= 0) last = std::min(last, maxCount);
            CountTable& table = branch.to[s][c];
            if (last < first) continue;
            table.offset = first;
            table.p.resize(static_cast<std::size_t>(last - first + 1));
            for (long long m = first; m <= last; ++m) {
                table.p[static_cast<std::size_t>(m - first)] = q[2 * m + shift];
            }
            trimNegligible(table);
        }
    }
    return branch;
}

BranchCounts uncountedBranchCounts(double t, double rate0to1, double rate1to0) {
    const arma::mat p = twoStateTransProb(rate0to1, rate1to0, t);
    BranchCounts branch;
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) branch.to[s][c] = singleEntry(p(s, c));
    }
    return branch;
}

void capBranchCounts(BranchCounts& branch, long long maxCount) {
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) {
            CountTable& table = branch.to[s][c];
            if (table.empty()) continue;
            if (table.offset > maxCount) {
                table.p.clear();
                table.offset = 0;
            } else if (table.offset + table.size() - 1 > maxCount) {
                table.p.resize(static_cast<std::size_t>(maxCount - table.offset + 1));
                trimNegligible(table);
            }
        }
    }
}

BranchMomentTable branchMoments(const BranchCounts& branch) {
    BranchMomentTable out;
    for (int s = 0; s < 2; ++s) {
        for (int c = 0; c < 2; ++c) {
            const CountTable& table = branch.to[s][c];
            double total = 0.0, first = 0.0;
            for (long long i = 0; i < table.size(); ++i) {
                const double v = table.p[static_cast<std::size_t>(i)];
                total += v;
                first += static_cast<double>(table.offset + i) * v;
            }
            const double mean = total > 0.0 ? first / total : 0.0;
            double second = 0.0;
            for (long long i = 0; i < table.size(); ++i) {
                const double d = static_cast<double>(table.offset + i) - mean;
                second += d * d * table.p[static_cast<std::size_t>(i)];
            }
            out.prob[s][c] = total;
            out.mean[s][c] = mean;
            out.variance[s][c] = total > 0.0 ? second / total : 0.0;
        }
    }
    return out;
}

CountTable sideCounts(const NodeCounts& child, const BranchCounts& branch, int s,
                      long long maxCount, const morvathen::InterruptPoll& interrupt) {
    CountTable side = convolveCounts(child.state[0], branch.to[s][0], maxCount, interrupt);
    addCounts(side, convolveCounts(child.state[1], branch.to[s][1], maxCount, interrupt));
    trimNegligible(side);
    return side;
}

NodeCounts joinSides(const CountTable left[2], const CountTable right[2], double logScaleBelow,
                     long long maxCount, const morvathen::InterruptPoll& interrupt) {
    NodeCounts node;
    for (int s = 0; s < 2; ++s) {
        node.state[s] = convolveCounts(left[s], right[s], maxCount, interrupt);
    }
    const double mA = largest(node.state[0]);
    const double mB = largest(node.state[1]);
    const double g = mB > mA ? mB : mA;
    node.logScale = logScaleBelow;
    if (g > 0.0) {
        for (int s = 0; s < 2; ++s) {
            for (double& v : node.state[s].p) v = v / g;
        }
        node.logScale += std::log(g);
    }
    return node;
}

}  // namespace counts
