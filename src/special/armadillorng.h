// Armadillo's random numbers (randu, randn, randi and the like) from the
// core's generator (special/random.h), included by Armadillo itself through
// ARMA_RNG_ALT (special/armadillo.h).
//
// In the package the core's uniform is R's unif_rand, and every function
// below draws exactly as RcppArmadillo's R-based generator does (runif(a, b)
// as a + (b - a) u, u uniform in the open interval, a polar Box-Muller for the
// normals), so a core unit and an exports unit make the same draws.  The seed
// is R's to set (set.seed()); set_seed does nothing.
//
// Armadillo includes this file inside its namespace arma, after <cmath> and
// <cstdlib>; special/armadillo.h has declared the core's generator before.
#ifndef MORVATHEN_SPECIAL_ARMADILLORNG_H
#define MORVATHEN_SPECIAL_ARMADILLORNG_H

class arma_rng_alt {
public:
    typedef unsigned int seed_type;

    inline static void set_seed(const seed_type) {}

    arma_inline static int randi_val() { return static_cast<int>(uniformBetween(0, RAND_MAX)); }
    arma_inline static double randu_val() { return uniformBetween(0, 1); }

    inline static double randn_val() {
        double a;
        double b;
        double w;
        do {
            a = 2.0 * uniformBetween(0, 1) - 1.0;
            b = 2.0 * uniformBetween(0, 1) - 1.0;
            w = a * a + b * b;
        } while (w >= 1.0);
        return a * std::sqrt((-2.0 * std::log(w)) / w);
    }

    template <typename eT>
    inline static void randn_dual_val(eT& out1, eT& out2) {
        typedef typename promote_type<eT, float>::result eTp;
        eTp a;
        eTp b;
        eTp w;
        do {
            a = eTp(2) * eTp(uniformBetween(0, RAND_MAX)) * (eTp(1) / eTp(RAND_MAX)) - eTp(1);
            b = eTp(2) * eTp(uniformBetween(0, RAND_MAX)) * (eTp(1) / eTp(RAND_MAX)) - eTp(1);
            w = a * a + b * b;
        } while (w >= eTp(1));
        const eTp k = std::sqrt((eTp(-2) * std::log(w)) / w);
        out1 = eT(a * k);
        out2 = eT(b * k);
    }

    template <typename eT>
    inline static void randi_fill(eT* mem, const uword n, const int a, const int b) {
        if (a == 0 && b == RAND_MAX) {
            for (uword i = 0; i < n; ++i) mem[i] = uniformBetween(0, RAND_MAX);
        } else {
            const uword length = b - a + 1;
            const double scale = double(length) / double(RAND_MAX);
            for (uword i = 0; i < n; ++i) {
                mem[i] = (std::min)(b, (int(double(uniformBetween(0, RAND_MAX)) * scale) + a));
            }
        }
    }

    inline static int randi_max_val() { return RAND_MAX; }

private:
    // A uniform on (a, b) for a < b, as R's runif(a, b) draws it.
    inline static double uniformBetween(double a, double b) {
        double u;
        do {
            u = ::morvathen::rng::uniform();
        } while (u <= 0.0 || u >= 1.0);
        return a + (b - a) * u;
    }
};

#endif
