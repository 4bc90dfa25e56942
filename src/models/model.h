// What a model of a discrete trait on a tree gives the pruning passes of
// engine/, and the rule for the root.
//
// A model is a small record with these members (no base class, no virtual
// functions: the passes are templates over the model's type, so that the
// two-state chain's k = 2 is a constant the compiler unrolls):
//
//   static constexpr std::size_t kStates;   the number of states when fixed
//                                           at compile time, else 0
//   std::size_t states() const;             k (at most engine::kMaxStates)
//   std::size_t parameters() const;         the number of free parameters
//   void transition(double t, double* p) const;
//       P(t) = exp(Q t) of a branch of length t >= 0, column-major k x k:
//       P(x, y) at p[x + k y], x the state at the branch's top;
//   void transitionDerivatives(double t, double* dp) const;
//       dP(t) / d theta_i for every parameter i, block i at dp + i k k;
//   bool stationary(double* pi, double* dpi) const;
//       the stationary distribution pi (k values) and, when dpi is not null,
//       d pi / d theta_i (block i at dpi + i k); false when the chain has no
//       unique stationary distribution.
//
// Models: models/twostatemodel.h (the two-state chain in closed form) and
// models/smallmodel.h (any chain of up to engine::kMaxStates states with rates
// from an index matrix).  Tips enter as rows of weights, one per tip and
// state: the probability of what was observed at the tip given each state.
#ifndef MORVATHEN_MODELS_MODEL_H
#define MORVATHEN_MODELS_MODEL_H

// The root's weights: given weights; the chain's stationary distribution; or
// weights proportional to the root's own conditional likelihoods,
// w_s = L_root(s) / sum L_root, so that the likelihood is
// sum L_root(s)^2 / sum L_root(s).
enum class RootWeighting { Given = 0, Stationary = 1, Conditional = 2 };

#endif
