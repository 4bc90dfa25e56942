// Addition and subtraction of quantities held as natural logs.
#include "special/logspace.h"

#include <cmath>
#include <limits>
#include <stdexcept>

double logspaceAdd(double a, double b) {
    // A NaN stays a NaN and an infinite quantity stays infinite; the sum
    // below would turn Inf - Inf into a NaN.
    if (std::isnan(a) || std::isnan(b)) return a + b;
    if (a == std::numeric_limits<double>::infinity() ||
        b == std::numeric_limits<double>::infinity()) {
        return std::numeric_limits<double>::infinity();
    }
    if (a == -std::numeric_limits<double>::infinity()) return b;
    // The smaller value goes into the exponent, so exp cannot overflow and
    // the result does not depend on the order of the arguments.
    if (a > b) {
        const double tmp = a;
        a = b;
        b = tmp;
        if (a == -std::numeric_limits<double>::infinity()) return b;
    }
    return std::log1p(std::exp(a - b)) + b;
}

namespace {
constexpr double kLn2 = 0.693147180559945309417;
}  // namespace

double logspaceSubtract(double a, double b) {
    // Ordered comparison: a NaN on either side passes and propagates.
    if (b >= a) {
        throw std::invalid_argument("Must have b < a for logspace subtraction.");
    }
    if (!std::isfinite(b) && b < 0) return a;
    // log(1 - e^d), d = b - a < 0: near 0, 1 - e^d would lose the digits
    // of the difference, so -expm1 is taken there.
    const double d = b - a;
    return a + (d > -kLn2 ? std::log(-std::expm1(d)) : std::log1p(-std::exp(d)));
}
