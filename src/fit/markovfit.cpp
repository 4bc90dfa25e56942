#include "fit/markovfit.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "engine/treepasses.h"
#include "models/smallmodel.h"
#include "special/armadillo.h"
#include "special/parallel.h"

namespace markovfit {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxLogStep = 3.0;          // largest move of a log rate in one step
constexpr double kArmijo = 1e-4;             // sufficient decrease
constexpr double kGradientTolerance = 1e-7;  // relative to max(1, |f|)
constexpr double kValueTolerance = 1e-13;    // relative change of f that counts as none
constexpr int kStallSteps = 3;
constexpr double kNewtonGradient = 1e-9;
constexpr double kNewtonStep = 1e-5;  // central differences of the gradient
constexpr double kFewChanges = 1e-2;  // expected changes on the tree of a rate tried at 0

// f and its gradient in the free log rates.
struct Objective {
    Problem const& problem;
    std::vector<std::size_t> const& free;
    int evaluations = 0;

    std::vector<double> rates(std::vector<double> const& theta) const {
        std::vector<double> r(problem.nParams, 0.0);
        for (std::size_t i = 0; i < free.size(); ++i) r[free[i]] = std::exp(theta[i]);
        return r;
    }

    // Returns f (+Inf where impossible) and writes its gradient into g.
    double operator()(std::vector<double> const& theta, std::vector<double>& g) {
        ++evaluations;
        const std::vector<double> r = rates(theta);
        const Point v = evaluate(problem, r, true);
        g.assign(free.size(), 0.0);
        if (!std::isfinite(v.logLik)) return kInf;
        for (std::size_t i = 0; i < free.size(); ++i) {
            const double d = -v.gradient[free[i]] * r[free[i]];
            if (!std::isfinite(d)) return kInf;
            g[i] = d;
        }
        return -v.logLik;
    }
};

// Whether coordinate i is held at a bound: there, with the gradient pushing
// it outwards.
bool held(double theta, double g, Settings const& s) {
    return (theta <= s.lower && g > 0.0) || (theta >= s.upper && g < 0.0);
}

double clampTo(double x, Settings const& s) { return std::min(std::max(x, s.lower), s.upper); }

// The largest gradient of the coordinates not held.
double freeGradient(std::vector<double> const& theta, std::vector<double> const& g,
                    Settings const& s) {
    double m = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        if (!held(theta[i], g[i], s)) m = std::max(m, std::fabs(g[i]));
    }
    return m;
}

// Newton steps from theta (f, g at it): the Hessian of the coordinates inside
// the box by central differences of g.
void newtonSteps(Objective& objective, Settings const& s, std::vector<double>& theta, double& f,
                 std::vector<double>& g, morvathen::InterruptPoll const& poll) {
    const std::size_t d = theta.size();
    std::vector<double> gUp, gDown, trialG;
    for (int iter = 0; iter < s.newtonSteps; ++iter) {
        poll();
        std::vector<std::size_t> inside;
        for (std::size_t i = 0; i < d; ++i) {
            if (theta[i] > s.lower && theta[i] < s.upper) inside.push_back(i);
        }
        if (inside.empty()) return;
        double gMax = 0.0;
        for (std::size_t i : inside) gMax = std::max(gMax, std::fabs(g[i]));
        if (gMax <= kNewtonGradient * std::max(1.0, std::fabs(f))) return;
        const std::size_t m = inside.size();
        arma::mat h(m, m);
        for (std::size_t a = 0; a < m; ++a) {
            std::vector<double> up = theta, down = theta;
            up[inside[a]] += kNewtonStep;
            down[inside[a]] -= kNewtonStep;
            const double fu = objective(up, gUp), fd = objective(down, gDown);
            if (!std::isfinite(fu) || !std::isfinite(fd)) return;
            for (std::size_t b = 0; b < m; ++b) {
                h(a, b) = (gUp[inside[b]] - gDown[inside[b]]) / (2.0 * kNewtonStep);
            }
        }
        h = 0.5 * (h + h.t());
        if (!h.is_finite()) return;
        arma::vec values;
        arma::mat vectors;
        if (!arma::eig_sym(values, vectors, h) || values.min() <= 1e-6) return;
        arma::vec gi(m);
        for (std::size_t a = 0; a < m; ++a) gi(a) = g[inside[a]];
        arma::vec step = -(vectors * ((vectors.t() * gi) / values));
        const double big = arma::abs(step).max();
        if (big > 2.0) step *= 2.0 / big;
        double size = 1.0;
        bool moved = false;
        std::vector<double> trial;
        double fTrial = kInf;
        for (int halving = 0; halving < 30; ++halving) {
            trial = theta;
            for (std::size_t a = 0; a < m; ++a) {
                trial[inside[a]] = clampTo(theta[inside[a]] + size * step(a), s);
            }
            fTrial = objective(trial, trialG);
            if (std::isfinite(fTrial) && fTrial <= f) {
                moved = true;
                break;
            }
            size *= 0.5;
        }
        if (!moved) return;
        theta = trial;
        f = fTrial;
        g = trialG;
    }
}

End searchFrom(Problem const& problem, std::vector<std::size_t> const& free,
               std::vector<double> theta, Settings const& s,
               morvathen::InterruptPoll const& poll) {
    Objective objective{problem, free};
    const std::size_t d = free.size();
    double treeLength = 0.0;
    for (std::size_t r = 0; r < problem.tree.nEdges; ++r) treeLength += problem.tree.lengths[r];
    End end;
    for (double& t : theta) t = clampTo(t, s);
    std::vector<double> g;
    double f = objective(theta, g);
    if (!std::isfinite(f) || d == 0) {
        end.theta = theta;
        end.value = f;
        end.evaluations = objective.evaluations;
        return end;
    }
    arma::mat hInv(d, d, arma::fill::eye);
    bool scaled = false;
    std::vector<bool> heldBefore(d, false);
    for (std::size_t i = 0; i < d; ++i) heldBefore[i] = held(theta[i], g[i], s);
    int stall = 0;
    int iter = 0;
    bool converged = false;
    std::vector<double> trial(d), gTrial;
    arma::vec dir(d);
    for (; iter < s.maxit; ++iter) {
        poll();
        if (freeGradient(theta, g, s) <= kGradientTolerance * std::max(1.0, std::fabs(f))) {
            converged = true;
            break;
        }
        // Rates heading for 0 with fewer than kFewChanges expected changes on
        // the tree crawl there in the log scale (the gradient in the log rate
        // vanishes with the rate): tried at the lower bound at once.
        {
            bool any = false;
            trial = theta;
            for (std::size_t i = 0; i < d; ++i) {
                if (theta[i] > s.lower && g[i] > 0.0 && std::exp(theta[i]) * treeLength < kFewChanges) {
                    trial[i] = s.lower;
                    any = true;
                }
            }
            if (any) {
                const double fJump = objective(trial, gTrial);
                if (std::isfinite(fJump) && fJump <= f) {
                    theta = trial;
                    f = fJump;
                    g = gTrial;
                }
            }
        }
        std::vector<bool> isHeld(d);
        bool changed = false;
        for (std::size_t i = 0; i < d; ++i) {
            isHeld[i] = held(theta[i], g[i], s);
            changed = changed || isHeld[i] != heldBefore[i];
        }
        heldBefore = isHeld;
        if (changed) {
            hInv.eye();
            scaled = false;
        }
        // The step on the coordinates not held.
        arma::vec gv(d);
        for (std::size_t i = 0; i < d; ++i) gv(i) = isHeld[i] ? 0.0 : g[i];
        arma::mat hFree = hInv;
        for (std::size_t i = 0; i < d; ++i) {
            if (isHeld[i]) {
                hFree.row(i).zeros();
                hFree.col(i).zeros();
            }
        }
        dir = -(hFree * gv);
        if (arma::dot(dir, gv) >= 0.0 || !dir.is_finite()) {
            hInv.eye();
            scaled = false;
            dir = -gv;
        }
        const double big = arma::abs(dir).max();
        if (big > kMaxLogStep) dir *= kMaxLogStep / big;
        // Projected backtracking.
        double size = 1.0, fTrial = kInf;
        bool accepted = false;
        for (int halving = 0; halving < 40; ++halving) {
            double predicted = 0.0;
            for (std::size_t i = 0; i < d; ++i) {
                trial[i] = isHeld[i] ? theta[i] : clampTo(theta[i] + size * dir(i), s);
                predicted += g[i] * (trial[i] - theta[i]);
            }
            fTrial = objective(trial, gTrial);
            if (std::isfinite(fTrial) && fTrial <= f + kArmijo * predicted) {
                accepted = true;
                break;
            }
            size *= 0.5;
        }
        if (!accepted) {
            if (arma::norm(hInv - arma::eye(d, d), "inf") == 0.0) {
                converged = true;  // no descent along the gradient itself: at the end
                break;
            }
            hInv.eye();
            scaled = false;
            continue;
        }
        arma::vec sv(d), yv(d);
        for (std::size_t i = 0; i < d; ++i) {
            sv(i) = trial[i] - theta[i];
            yv(i) = gTrial[i] - g[i];
        }
        const double change = f - fTrial;
        theta = trial;
        g = gTrial;
        const double fOld = f;
        f = fTrial;
        const double sy = arma::dot(sv, yv);
        if (sy > 1e-12 * arma::norm(sv) * arma::norm(yv)) {
            if (!scaled) {
                hInv.eye();
                hInv *= sy / arma::dot(yv, yv);
                scaled = true;
            }
            const arma::vec hy = hInv * yv;
            const double rho = 1.0 / sy;
            hInv += (rho * rho * arma::dot(yv, hy) + rho) * (sv * sv.t()) -
                    rho * (hy * sv.t() + sv * hy.t());
        }
        if (change <= kValueTolerance * std::max(1.0, std::fabs(fOld))) {
            if (++stall >= kStallSteps) {
                converged = true;
                ++iter;
                break;
            }
        } else {
            stall = 0;
        }
    }
    newtonSteps(objective, s, theta, f, g, poll);
    end.theta = theta;
    end.value = f;
    end.convergence = converged ? 0 : 1;
    end.iterations = iter;
    end.evaluations = objective.evaluations;
    return end;
}

// The rate matrix's spectral form, Q = V diag(lambda) V^-1, in complex
// arithmetic (real spectra too), with G_i = V^-1 dQ_i V; `ok` false when the
// eigenvectors are ill-conditioned (condition number above 1e4) or not found.
struct Spectral {
    bool ok = false;
    std::size_t k = 0;
    arma::cx_vec lambda;
    arma::cx_mat v, vInv;
    std::vector<arma::cx_mat> g;
};

Spectral spectralOf(Problem const& problem, std::vector<double> const& rates) {
    Spectral sp;
    const std::size_t k = problem.k;
    sp.k = k;
    arma::mat q(k, k, arma::fill::zeros);
    for (std::size_t y = 0; y < k; ++y) {
        for (std::size_t x = 0; x < k; ++x) {
            const int v = problem.index[x + y * k];
            if (x != y && v > 0) {
                q(x, y) = rates[static_cast<std::size_t>(v) - 1];
                q(x, x) -= q(x, y);
            }
        }
    }
    if (!q.is_finite() || !arma::eig_gen(sp.lambda, sp.v, q)) return sp;
    if (!arma::inv(sp.vInv, sp.v) || !sp.vInv.is_finite()) return sp;
    if (!(arma::norm(sp.v, 1) * arma::norm(sp.vInv, 1) <= 1e4)) return sp;
    sp.g.resize(problem.nParams);
    arma::mat dq(k, k);
    for (std::size_t i = 0; i < problem.nParams; ++i) {
        dq.zeros();
        for (std::size_t y = 0; y < k; ++y) {
            for (std::size_t x = 0; x < k; ++x) {
                if (x != y && problem.index[x + y * k] == static_cast<int>(i) + 1) {
                    dq(x, y) = 1.0;
                    dq(x, x) -= 1.0;
                }
            }
        }
        sp.g[i] = sp.vInv * arma::cx_mat(dq, arma::mat(k, k, arma::fill::zeros)) * sp.v;
    }
    sp.ok = true;
    return sp;
}

// Complex numbers as two doubles with plain arithmetic (std::complex's
// multiplication takes a slow path for infinities that is not needed here).
struct Cx {
    double re = 0.0, im = 0.0;
};
inline Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
inline Cx operator*(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Cx operator*(Cx a, double b) { return {a.re * b, a.im * b}; }

// (e^{d} - 1) / d for |d| < 1/10, by its series in Horner's form,
// 1 + d/2 (1 + d/3 (1 + ... (1 + d/n))), with n the fewest terms whose
// first term left out, |d|^n / (n + 1)!, is below 1e-17.
constexpr double kReciprocals[11] = {0.0,     1.0,     1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5,
                                     1.0 / 6, 1.0 / 7, 1.0 / 8, 1.0 / 9, 1.0 / 10};
inline Cx expm1Ratio(Cx d) {
    const double r2 = d.re * d.re + d.im * d.im;
    const int terms = r2 <= 1e-8 ? 4 : r2 <= 1e-6 ? 5 : r2 <= 1e-4 ? 7 : 10;
    Cx sum{1.0, 0.0};
    for (int n = terms; n >= 2; --n) sum = Cx{1.0, 0.0} + d * sum * kReciprocals[n];
    return sum;
}

// What the pass below needs of its scalar, real (a real spectrum) or complex.
inline double realPart(double a) { return a; }
inline double realPart(Cx a) { return a.re; }
inline double squaredModulus(double a) { return a * a; }
inline double squaredModulus(Cx a) { return a.re * a.re + a.im * a.im; }
inline void asScalar(std::complex<double> z, double& out) { out = z.real(); }
inline void asScalar(std::complex<double> z, Cx& out) { out = {z.real(), z.imag()}; }
inline double expm1Ratio(double d) {
    const double r2 = d * d;
    const int terms = r2 <= 1e-8 ? 4 : r2 <= 1e-6 ? 5 : r2 <= 1e-4 ? 7 : 10;
    double sum = 1.0;
    for (int n = terms; n >= 2; --n) sum = 1.0 + d * sum * kReciprocals[n];
    return sum;
}
// expm1(lambda t) and exp(lambda t).
inline void branchExponentials(double lambda, double t, double& em1, double& e) {
    em1 = std::expm1(lambda * t);
    e = std::exp(lambda * t);
}
inline void branchExponentials(Cx lambda, double t, Cx& em1, Cx& e) {
    const double zr = lambda.re * t, zi = lambda.im * t;
    const double ea = std::exp(zr);
    const double c = std::cos(zi), sn = std::sin(zi), h = std::sin(0.5 * zi);
    em1 = {std::expm1(zr) * c - 2.0 * h * h, ea * sn};
    e = {ea * c, ea * sn};
}

template <class S>
void spectralPass(Problem const& problem, Spectral const& sp, Point& out);

// The log-likelihood and its gradient from the spectral form: every branch's
// P(t) = I + V diag(expm1(lambda t)) V^-1 formed once and kept for both
// passes; the gradient term of a branch,
//   U' dP_i L / U' P L = sum_ab alpha_a F_ab G_i(a, b) beta_b / U' P L,
// alpha = V' U, beta = V^-1 L, F the divided differences of t -> e^{lambda t}
// (engine/treepasses.h, models/smallmodel.h), summed over the branches into
// one k x k matrix M per set of root weights before the parameters are
// taken: sum_ab M_ab G_i(a, b).  Given or conditional roots; false when the
// spectral form does not hold (the caller then takes the engine's passes).
// Real arithmetic where the spectrum and the eigenvectors are real.
bool spectralPoint(Problem const& problem, std::vector<double> const& rates, Point& out) {
    if (problem.rootKind == RootWeighting::Stationary) return false;
    const Spectral sp = spectralOf(problem, rates);
    if (!sp.ok) return false;
    const bool real = !arma::any(arma::imag(sp.lambda) != 0.0) && !arma::any(arma::vectorise(arma::imag(sp.v)) != 0.0);
    if (real) {
        spectralPass<double>(problem, sp, out);
    } else {
        spectralPass<Cx>(problem, sp, out);
    }
    return true;
}

template <class S>
void spectralPass(Problem const& problem, Spectral const& sp, Point& out) {
    const std::size_t k = problem.k, kk = k * k;
    const TreeArrays& tree = problem.tree;
    const std::size_t nTips = tree.nTips, nEdges = tree.nEdges;
    if (nTips < 2 || nEdges != 2 * nTips - 2) morvathen::fail("the edge matrix does not fit the tips");
    const std::size_t nNodes = nTips + nEdges / 2, rootRow = nTips;
    const engine::CheckedRows rows{tree, nNodes};
    // Plain copies: V (x + k a), V^-1 (a + k y), lambda, and 1 / (lambda_a -
    // lambda_b) where they differ.
    std::vector<S> v(kk), vInv(kk), lambda(k), invDiff(kk), g(problem.nParams * kk);
    for (std::size_t e = 0; e < kk; ++e) {
        asScalar(sp.v(e), v[e]);
        asScalar(sp.vInv(e), vInv[e]);
    }
    for (std::size_t i = 0; i < problem.nParams; ++i) {
        for (std::size_t e = 0; e < kk; ++e) asScalar(sp.g[i](e), g[i * kk + e]);
    }
    for (std::size_t a = 0; a < k; ++a) asScalar(sp.lambda(a), lambda[a]);
    for (std::size_t b = 0; b < k; ++b) {
        for (std::size_t a = 0; a < k; ++a) {
            const std::complex<double> d = sp.lambda(a) - sp.lambda(b);
            asScalar(std::abs(d) > 0.0 ? 1.0 / d : std::complex<double>(0.0), invDiff[a + k * b]);
        }
    }

    // Transition matrices of every branch, and the exponentials e^{lambda t}.
    std::vector<double> pAll(nEdges * kk);
    std::vector<S> expAll(nEdges * k);
    for (std::size_t r = 0; r < nEdges; ++r) {
        const double t = tree.lengths[r];
        S em1[engine::kMaxStates];
        for (std::size_t a = 0; a < k; ++a) branchExponentials(lambda[a], t, em1[a], expAll[r * k + a]);
        S w[engine::kMaxStates * engine::kMaxStates];  // V diag(expm1(lambda t))
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t x = 0; x < k; ++x) w[x + k * a] = v[x + k * a] * em1[a];
        }
        double* p = &pAll[r * kk];
        for (std::size_t y = 0; y < k; ++y) {
            for (std::size_t x = 0; x < k; ++x) {
                double acc = 0.0;
                for (std::size_t a = 0; a < k; ++a) acc += realPart(w[x + k * a] * vInv[a + k * y]);
                const double value = (x == y ? 1.0 : 0.0) + acc;
                p[x + k * y] = value > 0.0 ? value : 0.0;
            }
        }
    }
    auto transition = [&](std::size_t r, double*) -> const double* { return &pAll[r * kk]; };

    std::vector<double> insideValues(nNodes * k, 0.0);
    engine::tipRowsFrom(problem.tipRows, nTips, k)(insideValues.data());
    const engine::InterleavedTable<0> inside = engine::interleaved<0>(insideValues.data(), k);
    std::vector<double> kept(nEdges * k);
    long scaleExponent = 0;
    engine::upPass<0>(rows, nEdges, k, transition, inside, scaleExponent, kept.data());

    const double* rootL = &insideValues[rootRow * k];
    double rootSum = 0.0;
    for (std::size_t s = 0; s < k; ++s) rootSum += rootL[s];
    std::vector<double> rho(k);
    double weighted = 0.0;
    const bool conditional = problem.rootKind == RootWeighting::Conditional;
    if (conditional) {
        double squares = 0.0;
        for (std::size_t s = 0; s < k; ++s) squares += rootL[s] * rootL[s];
        weighted = rootSum > 0.0 ? squares / rootSum : 0.0;
        for (std::size_t s = 0; s < k; ++s) rho[s] = rootL[s] / rootSum;
    } else {
        for (std::size_t s = 0; s < k; ++s) {
            rho[s] = problem.rootWeights[s];
            weighted += rho[s] * rootL[s];
        }
    }
    out.logLik = std::log(weighted) - static_cast<double>(scaleExponent) * M_LN2;
    out.gradient.assign(problem.nParams, std::numeric_limits<double>::quiet_NaN());
    if (!(weighted > 0.0) || !std::isfinite(out.logLik)) {
        out.logLik = -kInf;
        return;
    }

    const std::size_t nSets = conditional ? 2 : 1;
    std::vector<double> outsideValues(nSets * nNodes * k, 0.0);
    const engine::InterleavedTable<0> outside[2] = {
        engine::interleaved<0>(outsideValues.data(), k),
        engine::interleaved<0>(outsideValues.data() + (conditional ? nNodes * k : 0), k)};
    const std::vector<double> ones(k, 1.0);
    const double* weights[2] = {rho.data(), ones.data()};
    std::vector<S> m(2 * kk, S{});
    bool failed = false;
    auto visit = [&](std::size_t row, std::size_t c, const double* const* u, const double* p) {
        if (failed) return;
        double l[engine::kMaxStates], pl[engine::kMaxStates];
        for (std::size_t s = 0; s < k; ++s) l[s] = inside(c, s);
        engine::normalizeRow(l, k);
        engine::branchMessage(p, l, k, pl);
        const double t = tree.lengths[row];
        const S* e = &expAll[row * k];
        S beta[engine::kMaxStates], f[engine::kMaxStates * engine::kMaxStates];
        for (std::size_t b = 0; b < k; ++b) {
            S acc{};
            for (std::size_t y = 0; y < k; ++y) acc = acc + vInv[b + k * y] * l[y];
            beta[b] = acc;
        }
        // F is symmetric: the pairs a <= b, copied across.
        for (std::size_t b = 0; b < k; ++b) {
            for (std::size_t a = 0; a <= b; ++a) {
                const S d = (lambda[b] - lambda[a]) * t;
                if (a == b) {
                    f[a + k * b] = e[a] * t;
                } else if (squaredModulus(d) >= 0.01) {
                    f[a + k * b] = (e[a] - e[b]) * invDiff[a + k * b];
                } else {
                    f[a + k * b] = e[a] * (expm1Ratio(d) * t);
                }
                f[b + k * a] = f[a + k * b];
            }
        }
        for (std::size_t j = 0; j < nSets; ++j) {
            double den = 0.0;
            for (std::size_t s = 0; s < k; ++s) den += u[j][s] * pl[s];
            if (!(den > 0.0)) {
                failed = true;
                return;
            }
            S alpha[engine::kMaxStates];
            for (std::size_t a = 0; a < k; ++a) {
                S acc{};
                for (std::size_t x = 0; x < k; ++x) acc = acc + v[x + k * a] * u[j][x];
                alpha[a] = acc * (1.0 / den);
            }
            S* mj = &m[j * kk];
            for (std::size_t b = 0; b < k; ++b) {
                for (std::size_t a = 0; a < k; ++a) {
                    mj[a + k * b] = mj[a + k * b] + alpha[a] * f[a + k * b] * beta[b];
                }
            }
        }
    };
    if (conditional) {
        engine::downPass<0, 2>(rows, nEdges, k, transition, inside, kept.data(), weights, rootRow,
                               outside, visit);
    } else {
        engine::downPass<0, 1>(rows, nEdges, k, transition, inside, kept.data(), weights, rootRow,
                               outside, visit);
    }
    if (failed) return;
    for (std::size_t i = 0; i < problem.nParams; ++i) {
        double gj[2] = {0.0, 0.0};
        for (std::size_t j = 0; j < nSets; ++j) {
            double acc = 0.0;
            for (std::size_t e = 0; e < kk; ++e) acc += realPart(m[j * kk + e] * g[i * kk + e]);
            gj[j] = acc;
        }
        out.gradient[i] = conditional ? 2.0 * gj[0] - gj[1] : gj[0];
    }
}

}  // namespace

Point evaluate(Problem const& problem, std::vector<double> const& rates, bool gradient) {
    Point out;
    try {
        if (gradient && spectralPoint(problem, rates, out)) return out;
        const SmallModel model =
            makeSmallModel(problem.index.data(), problem.k, rates.data(), rates.size());
        engine::RootRule rule;
        rule.kind = problem.rootKind;
        rule.weights = problem.rootWeights;
        const engine::TreePassOutput v =
            engine::treePasses(problem.tree, model, rule, gradient, false,
                               engine::tipRowsFrom(problem.tipRows, problem.tree.nTips, problem.k));
        out.logLik = std::isnan(v.logLik) ? -kInf : v.logLik;
        out.gradient = v.gradient;
    } catch (morvathen::Error const&) {
        out.logLik = -kInf;
    }
    if (gradient && out.gradient.size() != problem.nParams) {
        out.gradient.assign(problem.nParams, std::numeric_limits<double>::quiet_NaN());
    }
    return out;
}

std::vector<End> fitStarts(Problem const& problem, std::vector<std::size_t> const& free,
                           const double* starts, std::size_t nStarts, Settings const& settings,
                           int threads, morvathen::InterruptPoll const& poll) {
    for (std::size_t i : free) {
        if (i >= problem.nParams) morvathen::fail("a free rate out of range");
    }
    std::vector<End> ends(nStarts);
    morvathen::parallelFor(
        nStarts, threads,
        [&](std::size_t j, morvathen::InterruptPoll const& itemPoll) {
            std::vector<double> theta(free.size());
            for (std::size_t i = 0; i < free.size(); ++i) theta[i] = starts[j + i * nStarts];
            ends[j] = searchFrom(problem, free, theta, settings, itemPoll);
        },
        poll);
    return ends;
}

std::vector<double> logRateHessian(Problem const& problem, std::vector<double> const& rates,
                                   std::vector<std::size_t> const& free, double h, int threads,
                                   morvathen::InterruptPoll const& poll) {
    const std::size_t d = free.size();
    for (std::size_t i : free) {
        if (i >= problem.nParams) morvathen::fail("a free rate out of range");
    }
    // Item 2a + 0: theta_a + h, 2a + 1: theta_a - h; the gradient of log L
    // in the free log rates there.
    std::vector<double> grads(2 * d * d, 0.0);
    morvathen::parallelFor(
        2 * d, threads,
        [&](std::size_t item, morvathen::InterruptPoll const&) {
            const std::size_t a = item / 2;
            std::vector<double> r = rates;
            r[free[a]] = std::exp(std::log(rates[free[a]]) + (item % 2 == 0 ? h : -h));
            const Point v = evaluate(problem, r, true);
            for (std::size_t b = 0; b < d; ++b) {
                grads[item * d + b] = v.gradient[free[b]] * r[free[b]];
            }
        },
        poll);
    std::vector<double> out(d * d);
    for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < d; ++b) {
            out[b + d * a] = (grads[(2 * a) * d + b] - grads[(2 * a + 1) * d + b]) / (2.0 * h);
        }
    }
    for (std::size_t a = 0; a < d; ++a) {
        for (std::size_t b = 0; b < a; ++b) {
            const double m = 0.5 * (out[a + d * b] + out[b + d * a]);
            out[a + d * b] = out[b + d * a] = m;
        }
    }
    return out;
}

}  // namespace markovfit
