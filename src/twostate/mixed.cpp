#include "twostate/mixed.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "special/random.h"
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
// transition matrices and partial likelihoods (kept for the mapping), the
// root weights at these rates and the log-likelihood they give.  The storage
// is reused from pass to pass; the table's tip rows are rewritten only when
// the tree changes.
struct Evaluated {
    PreparedTree tree;
    UniformizedChain chain{};
    arma::Col<double> rootWeights = arma::Col<double>(2, arma::fill::zeros);
    double logLik = kNegInf;
    long long treeIndex = -1;  // the tree whose tip rows the table holds
};

// The trees of the sample as the passes read them; node numbers and branch
// lengths are checked once, before the run.
struct SampleTrees {
    TreeSampleView const* sample = nullptr;
    std::vector<arma::Mat<int>> edges;
    std::vector<TipRows> tips;
    std::vector<const double*> lengths;
    std::vector<double> totalLength;
    std::size_t nLengths = 0;
};

// One pruning pass on tree j at rates (a, b): the table of PreparedTree and
// of PartLikelihoods, bit for bit, without allocating once the storage has
// grown.  The root weights: `pi` (Fixed), the stationary distribution at
// (a, b), or the root row normalised (Conditional).
void evaluate(SampleTrees const& trees, std::size_t j, double a, double b, GridRoot rule,
              arma::Col<double> const& pi, Evaluated& out) {
    PreparedTree& t = out.tree;
    arma::Mat<int> const& edge = trees.edges.at(j);
    const arma::uword nEdges = edge.n_rows;
    const arma::uword nTips = trees.sample->nTips;
    if (out.treeIndex != static_cast<long long>(j)) {
        t.table.zeros(nTips + nEdges / 2, 2);
        trees.tips.at(j).setRows(t.table);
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
    const double r0 = t.table(nTips, 0);
    const double r1 = t.table(nTips, 1);
    double scaled = 0.0;
    if (rule == GridRoot::Fixed) {
        out.rootWeights[0] = pi[0];
        out.rootWeights[1] = pi[1];
        scaled = r0 * pi[0] + r1 * pi[1];
    } else if (rule == GridRoot::Stationary) {
        out.rootWeights[0] = b / (a + b);
        out.rootWeights[1] = a / (a + b);
        scaled = r0 * out.rootWeights[0] + r1 * out.rootWeights[1];
    } else {
        // Weights proportional to the root row: sum_s L_s^2 / sum_s L_s (the
        // rescaling of the row cancels in the weights).
        const double sum = r0 + r1;
        out.rootWeights[0] = sum > 0.0 ? r0 / sum : 0.0;
        out.rootWeights[1] = sum > 0.0 ? r1 / sum : 0.0;
        scaled = sum > 0.0 ? (r0 * r0 + r1 * r1) / sum : 0.0;
    }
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
    if (problem.haveStartLogRates &&
        !(std::isfinite(problem.startLogRates[0]) && std::isfinite(problem.startLogRates[1]))) {
        morvathen::fail("the starting log rates must be finite, got %g and %g",
                        problem.startLogRates[0], problem.startLogRates[1]);
    }
    const long long nTrees = static_cast<long long>(problem.sample.nTrees);
    if (!problem.treeLogWeights.empty()) {
        if (static_cast<long long>(problem.treeLogWeights.size()) != nTrees) {
            morvathen::fail("the trees' log weights need one value per tree (%d), got %d", nTrees,
                            static_cast<long long>(problem.treeLogWeights.size()));
        }
        for (double c : problem.treeLogWeights) {
            if (!std::isfinite(c)) morvathen::fail("the trees' log weights must be finite");
        }
    }
    if (problem.startTree < -1 || problem.startTree >= nTrees) {
        morvathen::fail("the starting tree must be 0 (none yet) or a tree from 1 to %d, got %d",
                        nTrees, problem.startTree + 1);
    }
    for (arma::uword j = 0; j < problem.sample.nTrees; ++j) sampleTips(problem.sample, j).check();
}

double mixedRounds(double jumpsPerEdge) {
    const double j = std::isfinite(jumpsPerEdge) && jumpsPerEdge > 0.0 ? jumpsPerEdge : 0.0;
    const double k =
        std::floor(kMixedRoundShare * (kMixedMapPerEdge + kMixedMapPerJump * j) / 2.0);
    return std::min(std::max(k, 1.0), kMixedMaxRounds);
}

void twoStateMixedSampler(MixedProblem const& problem, MixedTuning& tuning, double* trace,
                          MixedMoves& moves, morvathen::InterruptPoll const& interrupt,
                          MixedEnd* end) {
    const TreeSampleView& sample = problem.sample;
    const std::size_t nTrees = static_cast<std::size_t>(sample.nTrees);
    SampleTrees trees;
    trees.sample = &sample;
    trees.nLengths = static_cast<std::size_t>(sample.nEdges);
    for (arma::uword j = 0; j < sample.nTrees; ++j) {
        trees.edges.push_back(sampleEdges(sample, j));
        trees.tips.push_back(sampleTips(sample, j));
        const double* lengths = sample.lengths + j * sample.nEdges;
        trees.lengths.push_back(lengths);
        double total = 0.0;
        for (arma::uword i = 0; i < sample.nEdges; ++i) total += lengths[i];
        trees.totalLength.push_back(total);
    }
    const double nEdges = std::max(1.0, static_cast<double>(sample.nEdges));
    const std::vector<double> treeWeights(nTrees, 1.0);
    // c_j of the target (all 0 when none are given).
    std::vector<double> treeLog(nTrees, 0.0);
    if (problem.treeLogWeights.size() == nTrees) treeLog = problem.treeLogWeights;
    const bool treeMoves = problem.treeInState && nTrees > 1;
    const GridRoot rule = problem.rootRule;
    const bool rootFollows = rule != GridRoot::Fixed;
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
    if (problem.haveStartLogRates) {
        phi0 = problem.startLogRates[0];
        phi1 = problem.startLogRates[1];
    }
    const long long n = problem.iterationCount;
    double workSincePoll = 0.0;
    // The tree of the state; -1 before the first iteration of a run without one.
    long long stateTree = problem.treeInState ? problem.startTree : -1;
    // Whether `current` holds the pass on the state's tree at phi.
    bool currentValid = false;

    // A tree from a uniform, with equal weights.
    auto drawTree = [&](double u, int i) {
        const std::size_t t =
            static_cast<std::size_t>(sampleOnce(treeWeights.data(), treeWeights.size(), u));
        if (t >= nTrees) {
            morvathen::fail("the uniform %g of iteration %d selected no tree of the %d", u, i,
                            static_cast<long long>(nTrees));
        }
        return t;
    };

    for (int i = 0; i < problem.iterationCount; ++i) {
        if (i % kInterruptPollEvery == kInterruptPollEvery - 1 || workSincePoll >= kPollAfterWork) {
            interrupt();
            workSincePoll = 0.0;
        }
        const bool adapting = i < problem.adaptIterations;

        // Step 1: the tree.
        const double uTree = drawUniform();
        const std::size_t drawn = drawTree(uTree, i);
        std::size_t j = drawn;
        if (!problem.treeInState || stateTree < 0) {
            currentValid = currentValid && stateTree == static_cast<long long>(drawn);
        } else {
            j = static_cast<std::size_t>(stateTree);
            if (drawn != j) {
                if (!currentValid) {
                    evaluate(trees, j, std::exp(phi0), std::exp(phi1), rule, pi, current);
                }
                evaluate(trees, drawn, std::exp(phi0), std::exp(phi1), rule, pi, proposal);
                const double logRatio =
                    proposal.logLik + treeLog[drawn] - (current.logLik + treeLog[j]);
                const double u = drawUniform();
                const bool accepted = !std::isnan(logRatio) && std::log(u) < logRatio;
                if (accepted) {
                    std::swap(current, proposal);
                    j = drawn;
                }
                currentValid = true;
                workSincePoll += nEdges * 2.0;
                if (!adapting) {
                    moves.treeProposed += 1;
                    moves.treeAccepted += accepted;
                }
            }
        }
        auto evaluateOn = [&](std::size_t tree, double p0, double p1, Evaluated& out) {
            evaluate(trees, tree, std::exp(p0), std::exp(p1), rule, pi, out);
        };
        // The expected jumps per edge of a mapping on tree j at phi.
        auto jumpsPerEdge = [&](double p0, double p1) {
            return std::exp(std::max(p0, p1)) * trees.totalLength[j] / nEdges;
        };
        if (!currentValid) evaluateOn(j, phi0, phi1, current);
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
                    evaluateOn(j, new0, new1, proposal);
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
                const double z0 = morvathen::rng::normal();
                const double z1 = morvathen::rng::normal();
                const double s = tuning.walkScale;
                symmetricMove(0, phi0 + s * tuning.shape[0] * z0,
                              phi1 + s * (tuning.shape[1] * z0 + tuning.shape[2] * z1),
                              tuning.walkScale, kWalkTarget);
            }

            // Both rates scaled by one factor: along the ridge of equal ratios.
            if (ridge) {
                const double delta = tuning.ridgeStep * morvathen::rng::normal();
                symmetricMove(1, phi0 + delta, phi1 + delta, tuning.ridgeStep, kRidgeTarget);
            }

            // An independent draw from the grid approximation (with a tree
            // drawn uniformly, when the tree is part of the state).
            if (problem.useMove[2]) {
                const std::size_t tree = treeMoves ? drawTree(drawUniform(), i) : j;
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
                    evaluateOn(tree, new0, new1, proposal);
                    newTarget = proposal.logLik + logPriorPhi(prior, new0, new1);
                    logRatio = newTarget - logTarget + logProposal(q, phi0, phi1) -
                               logProposal(q, new0, new1);
                    if (tree != j) logRatio += treeLog[tree] - treeLog[j];
                }
                bool accepted = false;
                decide(logRatio, current, proposal, phi0, phi1, new0, new1, accepted);
                if (accepted) {
                    logTarget = newTarget;
                    j = tree;
                }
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
        drawPreparedMapping(current.tree, current.chain, current.rootWeights, workspace, stats,
                            interrupt);
        double rate0to1 = drawPositiveGamma(prior[0] + stats[0], 1.0 / (stats[2] + prior[1]));
        double rate1to0 = drawPositiveGamma(prior[2] + stats[1], 1.0 / (stats[3] + prior[3]));
        double logRootTerm = 0.0;
        if (!rootFollows) {
            phi0 = std::log(rate0to1);
            phi1 = std::log(rate1to0);
            currentValid = false;
        } else {
            // The gamma draws ignore the root term w_s(r): accepted with
            // w_s(r') / w_s(r), s the mapping's root state.
            const std::size_t s =
                static_cast<std::size_t>(workspace.nodeStates.at(sample.nTips) == 1);
            const double new0 = std::log(rate0to1);
            const double new1 = std::log(rate1to0);
            const double oldWeight = current.rootWeights[s];
            double newWeight = 0.0;
            if (rule == GridRoot::Stationary) {
                const double a = std::exp(new0);
                const double b = std::exp(new1);
                newWeight = (s == 0 ? b : a) / (a + b);
            } else {
                evaluateOn(j, new0, new1, proposal);
                newWeight = proposal.rootWeights[s];
                workSincePoll += nEdges;
            }
            const double logRatio = std::log(newWeight) - std::log(oldWeight);
            const double u = drawUniform();
            const bool accepted = !std::isnan(logRatio) && std::log(u) < logRatio;
            if (accepted) {
                phi0 = new0;
                phi1 = new1;
                logRootTerm = std::log(newWeight);
                if (rule == GridRoot::Conditional) {
                    std::swap(current, proposal);
                    currentValid = true;
                } else {
                    currentValid = false;
                }
            } else {
                rate0to1 = std::exp(phi0);
                rate1to0 = std::exp(phi1);
                logRootTerm = std::log(oldWeight);
                currentValid = true;
            }
            if (!adapting) {
                moves.rootProposed += 1;
                moves.rootAccepted += accepted;
            }
        }
        stateTree = static_cast<long long>(j);

        trace[i] = i;
        trace[i + n] = static_cast<double>(j + 1);
        trace[i + 2 * n] = twoStateCompleteDataLogPosterior(stats, 4, rate0to1, rate1to0, prior[0],
                                                            prior[1], prior[2], prior[3]) +
                           logRootTerm;
        trace[i + 3 * n] = rate0to1;
        trace[i + 4 * n] = rate1to0;
        for (int k = 0; k < 4; ++k) trace[i + (5 + k) * n] = stats[k];
    }
    if (end) {
        end->logRates[0] = phi0;
        end->logRates[1] = phi1;
        end->tree = stateTree;
    }
}
