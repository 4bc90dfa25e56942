// The core's random numbers.
//
// The core draws every random number through these three functions and holds
// no generator of its own.  The program it is linked into defines them: the
// package with R's generator (exports/rservices.cpp: unif_rand, norm_rand and
// rgamma, so that a draw under set.seed() is the one R makes), the core's test
// build with a seeded generator of the standard library (tests/core/).
//
// In the package they read and advance R's generator state: call them on R's
// thread only, inside an entry's random-number scope, never on a worker of
// special/parallel.h.
#ifndef MORVATHEN_SPECIAL_RANDOM_H
#define MORVATHEN_SPECIAL_RANDOM_H

namespace morvathen {
namespace rng {

// A uniform on [0, 1) (R's unif_rand: its generators never return 0 or 1,
// but callers that need the open interval check).
double uniform();

// A standard normal (R's norm_rand).
double normal();

// A gamma variate of the given shape and scale (R's rgamma(shape, scale)):
// NaN for a negative shape or scale, 0 for shape 0.
double gamma(double shape, double scale);

}  // namespace rng
}  // namespace morvathen

#endif
