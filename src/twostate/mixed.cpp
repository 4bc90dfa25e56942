#include "twostate/mixed.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "twostate/chain.h"
#include "twostate/likelihood.h"
#include "twostate/mapping.h"
#include "twostate/ratesgrid.h"

namespace {

// R is polled for an interrupt after about this much work (edges of the
// pruning passes plus expected jumps of the mappings), at least every
// kInterruptPollEvery iterations.
const int kInterruptPollEvery = 256;
const double kPollAfterWork = 65536.0;
// Log rates beyond this are outside the target (see the header).
const double kLogRateBound = 700.0;
// Acceptance rates the step sizes are tuned to: a two-dimensional random
// walk and a one-dimensional move.
const double kWalkTarget = 0.3;
const double kRidgeTarget = 0.44;

const double kNegInf = -std::numeric_limits<double>::infinity();

// The tree of the iteration at the current rates, or at a proposal: its
// transition matrices and partial likelihoods (kept for the mapping), and
// the log-likelihood they give.  The storage is reused from pass to pass;
// the table's tip rows are rewritten only when the tree changes.
struct Evaluated {
    PreparedTree tree;
    UniformizedChain chain{};
    double logLik = kNegInf;
    long long treeIndex = -1;  // the tree whose tip rows the table holds
};

// The trees of the sample as the passes read them; node numbers and branch
// lengths are checked once, before the run.
struct SampleTrees {
    TreeSampleView const* sample = nullptr;
    std::vector<arma::Mat<int>> edges;
    std::vector<arma::Col<int>> tips;
    std::vector<arma::mat> weights;  // when the sample has tip weights
    std::vector<const double*> lengths;
    std::vector<double> totalLength;
    std::size_t nLengths = 0;
};

// One pruning pass on tree j at rates (a, b): the table of PreparedTree and
// of PartLikelihoods, bit for bit, without allocating once the storage has
// grown.
void evaluate(SampleTrees const& trees, std::size_t j, double a, double b,
              arma::Col<double> const& pi, Evaluated& out) {
    PreparedTree& t = out.tree;
    arma::Mat<int> const& edge = trees.edges.at(j);
    const arma::uword nEdges = edge.n_rows;
    const arma::uword nTips = trees.sample->nTips;
    if (out.treeIndex != static_cast<long long>(j)) {
        t.table.zeros(nTips + nEdges / 2, 2);
        if (trees.weights.empty()) {
            setTipRows(trees.tips.at(j), t.table);
        } else {
            setTipRows(trees.weights.at(j), t.table);
        }
        out.treeIndex = static_cast<long long>(j);
    }
    if (t.transProbs.n_rows != 2 || t.transProbs.n_cols != 2 || t.transProbs.n_slices != nEdges) {
        t.transProbs.set_size(2, 2, nEdges);
    }
    const double* lengths = trees.lengths.at(j);
    if (nEdges > trees.nLengths) morvathen::throwIndexOutOfBounds();
    for (arma::uword i = 0; i < nEdges; ++i) {
        twoStateTransProbInto(a, b, lengths[i], t.transProbs.slice_memptr(i));
    }
    t.edge = &edge;
    t.nTips = nTips;
    t.branchLengths = lengths;
    out.chain = uniformizeTwoState(a, b);
    pruneInto(edge, t.transProbs, t.table, t.scaleExponent);
    const double scaled = t.table(nTips, 0) * pi[0] + t.table(nTips, 1) * pi[1];
    out.logLik = std::log(scaled) - static_cast<double>(t.scaleExponent) * M_LN2;
    if (std::isnan(out.logLik)) out.logLik = kNegInf;
}

// log prior density of the log rates (gamma priors and the Jacobian), up to
// a constant.
double logPriorPhi(const double prior[4], double phi0, double phi1) {
    return prior[0] * phi0 - prior[1] * std::exp(phi0) + prior[2] * phi1 -
           prior[3] * std::exp(phi1);
}

bool insideBounds(double phi0, double phi1) {
    return std::fabs(phi0) <= kLogRateBound && std::fabs(phi1) <= kLogRateBound;
}

// The log density of the independence proposal at phi; -Inf outside its cells.
double logProposal(MixedProposal const& q, double phi0, double phi1) {
    const std::vector<double>& b0 = q.breaks0;
    const std::vector<double>& b1 = q.breaks1;
    if (!(phi0 >= b0.front() && phi0 < b0.back() && phi1 >= b1.front() && phi1 < b1.back())) {
        return kNegInf;
    }
    const std::size_t a = static_cast<std::size_t>(
        std::upper_bound(b0.begin(), b0.end(), phi0) - b0.begin() - 1);
    const std::size_t b = static_cast<std::size_t>(
        std::upper_bound(b1.begin(), b1.end(), phi1) - b1.begin() - 1);
    const std::size_t n0 = b0.size() - 1;
    const double p = q.cellProbs[a + n0 * b];
    const double area = (b0[a + 1] - b0[a]) * (b1[b + 1] - b1[b]);
    return std::log(p) - std::log(area);
}

// One Metropolis-Hastings decision: draws the acceptance uniform, and takes
// the proposal (swapping it in) when accepted.  Returns min(1, ratio).
double decide(double logRatio, Evaluated& current, Evaluated& proposal, double& phi0,
              double& phi1, double newPhi0, double newPhi1, bool& accepted) {
    const double u = drawUniform();
    accepted = !std::isnan(logRatio) && std::log(u) < logRatio;
    if (accepted) {
        std::swap(current, proposal);
        phi0 = newPhi0;
        phi1 = newPhi1;
    }
    if (std::isnan(logRatio)) return 0.0;
    return logRatio >= 0.0 ? 1.0 : std::exp(logRatio);
}

double clampStep(double s) { return std::min(std::max(s, 1e-4), 50.0); }

}  // namespace

void checkMixedProblem(MixedProblem const& problem, MixedTuning const& tuning) {
    if (problem.iterationCount < 0) {
        morvathen::fail("iterationCount must not be negative, got %d", problem.iterationCount);
    }
    if (problem.adaptIterations < 0) {
        morvathen::fail("adaptIterations must not be negative, got %d", problem.adaptIterations);
    }
    if (problem.sample.nTrees < 1 && problem.iterationCount > 0) {
        morvathen::fail("the tree sample is empty");
    }
    checkSampleNodes(problem.sample);
    morvathen::checkTwoElements(problem.rootDistribution);
    const double a = problem.rate0to1;
    const double b = problem.rate1to0;
    if (!(a > 0.0) || !(b > 0.0) || !std::isfinite(a) || !std::isfinite(b)) {
        morvathen::fail("the starting rates must be positive and finite, got %g and %g", a, b);
    }
    for (double p : problem.prior) {
        if (!(p > 0.0) || !std::isfinite(p)) {
            morvathen::fail("the gamma priors' shapes and rates must be positive and finite");
        }
    }
    const MixedProposal& q = problem.proposal;
    const bool ordered = [&] {
        for (std::vector<double> const* v : {&q.breaks0, &q.breaks1}) {
            if (v->size() < 2) return false;
            for (std::size_t k = 0; k < v->size(); ++k) {
                if (!std::isfinite((*v)[k]) || (k > 0 && !((*v)[k] > (*v)[k - 1]))) return false;
            }
        }
        return true;
    }();
    if (!ordered) {
        morvathen::fail("the proposal's cell edges must be at least two finite increasing values "
                        "on each axis");
    }
    if (q.cellProbs.size() != (q.breaks0.size() - 1) * (q.breaks1.size() - 1)) {
        morvathen::fail("the proposal needs one probability per cell: %d x %d, got %d",
                        static_cast<long long>(q.breaks0.size() - 1),
                        static_cast<long long>(q.breaks1.size() - 1),
                        static_cast<long long>(q.cellProbs.size()));
    }
    for (double p : q.cellProbs) {
        if (!(p > 0.0) || !std::isfinite(p)) {
            morvathen::fail("the proposal's cell probabilities must be positive and finite");
        }
    }
    const double steps[5] = {tuning.walkScale, tuning.shape[0], tuning.shape[2], tuning.ridgeStep,
                             tuning.adapted + 1.0};
    for (double s : steps) {
        if (!(s > 0.0) || !std::isfinite(s)) {
            morvathen::fail("the step sizes must be positive and finite");
        }
    }
    if (!std::isfinite(tuning.shape[1])) morvathen::fail("the step sizes must be finite");
    if (!(tuning.rounds >= 0.0) || !(tuning.rounds <= kMixedMaxRounds) ||
        tuning.rounds != std::floor(tuning.rounds)) {
        morvathen::fail("the number of rounds must be 0 (chosen in the burn-in) or a whole "
                        "number from 1 to %g, got %g",
                        kMixedMaxRounds, tuning.rounds);
    }
    if (!(tuning.jumpSum >= 0.0) || !std::isfinite(tuning.jumpSum)) {
        morvathen::fail("the burn-in's sum of expected jumps must be finite and >= 0");
    }
    if (problem.sample.tipWeights) {
        for (arma::uword j = 0; j < problem.sample.nTrees; ++j) {
            checkTipWeights(sampleTipWeights(problem.sample, j));
        }
    }
}

double mixedRounds(double jumpsPerEdge) {
    const double j = std::isfinite(jumpsPerEdge) && jumpsPerEdge > 0.0 ? jumpsPerEdge : 0.0;
    const double k =
        std::floor(kMixedRoundShare * (kMixedMapPerEdge + kMixedMapPerJump * j) / 2.0);
    return std::min(std::max(k, 1.0), kMixedMaxRounds);
}

void twoStateMixedSampler(MixedProblem const& problem, MixedTuning& tuning, double* trace,
                          MixedMoves& moves, morvathen::InterruptPoll const& interrupt) {
    const TreeSampleView& sample = problem.sample;
    const std::size_t nTrees = static_cast<std::size_t>(sample.nTrees);
    SampleTrees trees;
    trees.sample = &sample;
    trees.nLengths = static_cast<std::size_t>(sample.nEdges);
    for (arma::uword j = 0; j < sample.nTrees; ++j) {
        trees.edges.push_back(sampleEdges(sample, j));
        if (sample.tipWeights) {
            trees.weights.push_back(sampleTipWeights(sample, j));
        } else {
            trees.tips.push_back(sampleTipStates(sample, j));
        }
        const double* lengths = sample.lengths + j * sample.nEdges;
        trees.lengths.push_back(lengths);
        double total = 0.0;
        for (arma::uword i = 0; i < sample.nEdges; ++i) total += lengths[i];
        trees.totalLength.push_back(total);
    }
    const double nEdges = std::max(1.0, static_cast<double>(sample.nEdges));
    const std::vector<double> treeWeights(nTrees, 1.0);
    const arma::Col<double>& pi = problem.rootDistribution;
    const double* prior = problem.prior;
    const MixedProposal& q = problem.proposal;
    // The cells' cumulative probabilities, for the draw of a cell.
    std::vector<double> cumulative(q.cellProbs.size());
    double total = 0.0;
    for (std::size_t k = 0; k < q.cellProbs.size(); ++k) cumulative[k] = (total += q.cellProbs[k]);
    const std::size_t n0 = q.breaks0.size() - 1;
    const bool chooseLocal = problem.useMove[0] && problem.useMove[1];

    Evaluated current;
    Evaluated proposal;
    MappingWorkspace workspace;
    // The jump counts' Poisson probabilities by recurrence (unifsample.h).
    workspace.branch.poissonByRecurrence = true;
    workspace.directAboveJumps = kDirectSamplerAboveJumps;  // long branches change by change
    double stats[4];
    double phi0 = std::log(problem.rate0to1);
    double phi1 = std::log(problem.rate1to0);
    const long long n = problem.iterationCount;
    double workSincePoll = 0.0;

    for (int i = 0; i < problem.iterationCount; ++i) {
        if (i % kInterruptPollEvery == kInterruptPollEvery - 1 || workSincePoll >= kPollAfterWork) {
            interrupt();
            workSincePoll = 0.0;
        }
        const bool adapting = i < problem.adaptIterations;

        const double uTree = drawUniform();
        const std::size_t j = static_cast<std::size_t>(
            sampleOnce(treeWeights.data(), treeWeights.size(), uTree));
        if (j >= nTrees) {
            morvathen::fail("the uniform %g of iteration %d selected no tree of the %d", uTree, i,
                            static_cast<long long>(nTrees));
        }
        auto evaluateAt = [&](double p0, double p1, Evaluated& out) {
            evaluate(trees, j, std::exp(p0), std::exp(p1), pi, out);
        };
        // The expected jumps per edge of a mapping on tree j at phi.
        auto jumpsPerEdge = [&](double p0, double p1) {
            return std::exp(std::max(p0, p1)) * trees.totalLength[j] / nEdges;
        };
        evaluateAt(phi0, phi1, current);
        double logTarget = current.logLik + logPriorPhi(prior, phi0, phi1);

        double rounds = tuning.rounds;
        if (!(rounds >= 1.0)) {
            const double mean = tuning.adapted > 0.0 ? tuning.jumpSum / tuning.adapted
                                                     : jumpsPerEdge(phi0, phi1);
            rounds = mixedRounds(mean);
            if (!adapting) tuning.rounds = rounds;
        }

        for (double round = 0.0; round < rounds; round += 1.0) {
            bool walk = problem.useMove[0];
            bool ridge = problem.useMove[1];
            if (chooseLocal) {
                walk = drawUniform() < 0.5;
                ridge = !walk;
            }

            // A symmetric proposal (new0, new1) of move k, accepted by the
            // Metropolis rule; in the burn-in its step is tuned towards the
            // acceptance rate `target`.
            auto symmetricMove = [&](int k, double new0, double new1, double& step,
                                     double target) {
                double logRatio = kNegInf;
                double newTarget = kNegInf;
                if (insideBounds(new0, new1)) {
                    evaluateAt(new0, new1, proposal);
                    newTarget = proposal.logLik + logPriorPhi(prior, new0, new1);
                    logRatio = newTarget - logTarget;
                }
                bool accepted = false;
                const double a =
                    decide(logRatio, current, proposal, phi0, phi1, new0, new1, accepted);
                if (accepted) logTarget = newTarget;
                if (adapting) {
                    step = clampStep(step * std::exp((a - target) /
                                                     std::pow(tuning.adapted + 1.0, 0.6)));
                } else {
                    moves.proposed[k] += 1;
                    moves.accepted[k] += accepted;
                }
            };

            // The random walk on the log rates.
            if (walk) {
                const double z0 = norm_rand();
                const double z1 = norm_rand();
                const double s = tuning.walkScale;
                symmetricMove(0, phi0 + s * tuning.shape[0] * z0,
                              phi1 + s * (tuning.shape[1] * z0 + tuning.shape[2] * z1),
                              tuning.walkScale, kWalkTarget);
            }

            // Both rates scaled by one factor: along the ridge of equal ratios.
            if (ridge) {
                const double delta = tuning.ridgeStep * norm_rand();
                symmetricMove(1, phi0 + delta, phi1 + delta, tuning.ridgeStep, kRidgeTarget);
            }

            // An independent draw from the grid approximation.
            if (problem.useMove[2]) {
                const double uCell = drawUniform() * total;
                std::size_t cell = static_cast<std::size_t>(
                    std::upper_bound(cumulative.begin(), cumulative.end(), uCell) -
                    cumulative.begin());
                cell = std::min(cell, cumulative.size() - 1);
                const std::size_t a0 = cell % n0;
                const std::size_t b0 = cell / n0;
                const double new0 =
                    q.breaks0[a0] + drawUniform() * (q.breaks0[a0 + 1] - q.breaks0[a0]);
                const double new1 =
                    q.breaks1[b0] + drawUniform() * (q.breaks1[b0 + 1] - q.breaks1[b0]);
                double logRatio = kNegInf;
                double newTarget = kNegInf;
                if (insideBounds(new0, new1)) {
                    evaluateAt(new0, new1, proposal);
                    newTarget = proposal.logLik + logPriorPhi(prior, new0, new1);
                    logRatio = newTarget - logTarget + logProposal(q, phi0, phi1) -
                               logProposal(q, new0, new1);
                }
                bool accepted = false;
                decide(logRatio, current, proposal, phi0, phi1, new0, new1, accepted);
                if (accepted) logTarget = newTarget;
                if (!adapting) {
                    moves.proposed[2] += 1;
                    moves.accepted[2] += accepted;
                }
            }
        }
        if (adapting) {
            tuning.adapted += 1.0;
            tuning.jumpSum += jumpsPerEdge(phi0, phi1);
        }

        // The Gibbs step at the rates held now: a mapping, then both rates.
        workSincePoll += nEdges * (2.0 + 2.0 * rounds) + jumpsPerEdge(phi0, phi1) * nEdges;
        drawPreparedMapping(current.tree, current.chain, pi, workspace, stats, interrupt);
        const double rate0to1 =
            drawPositiveGamma(prior[0] + stats[0], 1.0 / (stats[2] + prior[1]));
        const double rate1to0 =
            drawPositiveGamma(prior[2] + stats[1], 1.0 / (stats[3] + prior[3]));
        phi0 = std::log(rate0to1);
        phi1 = std::log(rate1to0);

        trace[i] = i;
        trace[i + n] = static_cast<double>(j + 1);
        trace[i + 2 * n] = twoStateCompleteDataLogPosterior(stats, 4, rate0to1, rate1to0, prior[0],
                                                            prior[1], prior[2], prior[3]);
        trace[i + 3 * n] = rate0to1;
        trace[i + 4 * n] = rate1to0;
        for (int k = 0; k < 4; ++k) trace[i + (5 + k) * n] = stats[k];
    }
}
