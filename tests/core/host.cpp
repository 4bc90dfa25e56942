// The core's random numbers, special functions and Armadillo streams for the
// test build: a seeded 64-bit Mersenne twister, textbook algorithms for the
// special functions, std::cout and std::cerr.  Accurate enough for the tests
// (about 1e-13 relative where they are used); the package uses R's instead.
#include "host.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <random>

#include "special/armadillo.h"
#include "special/random.h"
#include "special/rmath.h"

namespace {

std::mt19937_64& generator() {
    static std::mt19937_64 g(20240601u);
    return g;
}

std::ostream*& errorStream() {
    static std::ostream* s = &std::cerr;
    return s;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

namespace coretest {

void seedGenerator(std::uint64_t seed) { generator().seed(seed); }

ErrorCapture::ErrorCapture() { errorStream() = &out_; }
ErrorCapture::~ErrorCapture() { errorStream() = &std::cerr; }

}  // namespace coretest

namespace morvathen {

std::ostream& armaOutputStream() { return std::cout; }
std::ostream& armaErrorStream() { return *errorStream(); }

namespace rng {

// 53 random bits: a multiple of 2^-53 in [0, 1).
double uniform() { return static_cast<double>(generator()() >> 11) * 0x1p-53; }

// Marsaglia's polar method.
double normal() {
    double a;
    double b;
    double w;
    do {
        a = 2.0 * uniform() - 1.0;
        b = 2.0 * uniform() - 1.0;
        w = a * a + b * b;
    } while (w >= 1.0 || w == 0.0);
    return a * std::sqrt(-2.0 * std::log(w) / w);
}

// Marsaglia and Tsang's squeeze method; shapes below 1 through
// Gamma(shape) = Gamma(shape + 1) U^(1 / shape).
double gamma(double shape, double scale) {
    if (!(shape >= 0.0) || !(scale >= 0.0)) return kNaN;
    if (shape == 0.0 || scale == 0.0) return 0.0;
    if (shape < 1.0) {
        double u;
        do {
            u = uniform();
        } while (u == 0.0);
        return gamma(shape + 1.0, scale) * std::pow(u, 1.0 / shape);
    }
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double x;
        double v;
        do {
            x = normal();
            v = 1.0 + c * x;
        } while (v <= 0.0);
        v = v * v * v;
        const double u = uniform();
        if (u < 1.0 - 0.0331 * x * x * x * x) return scale * d * v;
        if (u > 0.0 && std::log(u) < 0.5 * x * x + d * (1.0 - v + std::log(v))) {
            return scale * d * v;
        }
    }
}

}  // namespace rng

namespace rmath {

double lgammafn(double x) { return std::lgamma(x); }

double dpois(double x, double lambda, int giveLog) {
    if (std::isnan(x) || std::isnan(lambda)) return x + lambda;
    if (lambda < 0.0) return kNaN;
    double logP;
    if (x < 0.0 || x != std::floor(x) || !std::isfinite(x)) {
        logP = -kInf;
    } else if (lambda == 0.0) {
        logP = x == 0.0 ? 0.0 : -kInf;
    } else {
        logP = x * std::log(lambda) - lambda - std::lgamma(x + 1.0);
    }
    return giveLog ? logP : std::exp(logP);
}

double dgamma(double x, double shape, double scale, int giveLog) {
    if (std::isnan(x) || std::isnan(shape) || std::isnan(scale)) return x + shape + scale;
    if (shape < 0.0 || scale <= 0.0) return kNaN;
    double logD;
    if (x < 0.0) {
        logD = -kInf;
    } else if (x == 0.0) {
        logD = shape < 1.0 ? kInf : (shape == 1.0 ? -std::log(scale) : -kInf);
    } else if (shape == 0.0) {
        logD = -kInf;
    } else {
        logD =
            (shape - 1.0) * std::log(x) - x / scale - std::lgamma(shape) - shape * std::log(scale);
    }
    return giveLog ? logD : std::exp(logD);
}

// Half-integer orders only (the ones the core asks for): e^-x I_(k+1/2)(x)
// by Miller's backward recurrence I_(v-1) = I_(v+1) + (2v / x) I_v, started
// far enough above both the top order and x that the start's error has died
// out, and normalised by the closed form e^-x I_(1/2)(x) =
// (1 - e^(-2x)) / sqrt(2 pi x).  Unscaled values (expo 1) are multiplied by
// e^x.  Other orders give NaN.
double besselIEx(double x, double alpha, double expo, double* out) {
    if (std::isnan(x) || std::isnan(alpha)) return x + alpha;
    const long n = 1 + static_cast<long>(std::floor(alpha));
    const double nu = alpha - std::floor(alpha);
    if (x < 0.0 || alpha < 0.0) return kNaN;
    if (nu != 0.5) {
        for (long k = 0; k < n; ++k) out[k] = kNaN;
        return kNaN;
    }
    if (x == 0.0) {
        for (long k = 0; k < n; ++k) out[k] = 0.0;
        return 0.0;
    }
    const long start = n + 60 + static_cast<long>(10.0 * std::sqrt(x) + x / 4.0);
    double above = 0.0;  // order (j + 1) + 1/2
    double here = 1.0;   // order j + 1/2
    for (long j = start; j >= 1; --j) {
        if (j < n) out[j] = here;
        const double below = above + (2.0 * (j + 0.5) / x) * here;
        above = here;
        here = below;
        if (here > 1e250) {
            here *= 1e-250;
            above *= 1e-250;
            for (long k = j; k < n; ++k) out[k] *= 1e-250;
        }
    }
    out[0] = here;
    const double scaledHalf = -std::expm1(-2.0 * x) / std::sqrt(2.0 * M_PI * x);
    const double norm = scaledHalf / here;
    const double unscale = expo == 2.0 ? 1.0 : std::exp(x);
    for (long k = 0; k < n; ++k) out[k] *= norm * unscale;
    return out[n - 1];
}

}  // namespace rmath

}  // namespace morvathen
