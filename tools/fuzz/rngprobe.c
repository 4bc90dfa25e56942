/* Probes of R's random state for the fuzz harness, built with R CMD SHLIB.
 *
 * morvathen_fuzz_rngprobe: one uniform from the generator's live state, then
 * one from the state saved in .Random.seed.  The two are equal when the last
 * code that drew wrote its state back.
 *
 * morvathen_fuzz_rngscope: draws one uniform inside Rcpp's RNG scope.  When
 * no scope is left open, opening reads R's state and closing writes it back,
 * so a following runif(1) continues the stream.  When an earlier call left a
 * scope open (a C++ frame skipped by a longjmp), the counter never returns to
 * zero, nothing is written back, and runif(1) repeats the same number. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>

SEXP morvathen_fuzz_rngprobe(void) {
    double live = unif_rand();
    GetRNGstate();
    double saved = unif_rand();
    PutRNGstate();
    SEXP r = PROTECT(allocVector(REALSXP, 2));
    REAL(r)[0] = live;
    REAL(r)[1] = saved;
    UNPROTECT(1);
    return r;
}

typedef unsigned long (*scope_fn)(void);

SEXP morvathen_fuzz_rngscope(void) {
    scope_fn enter = (scope_fn) R_GetCCallable("Rcpp", "enterRNGScope");
    scope_fn leave = (scope_fn) R_GetCCallable("Rcpp", "exitRNGScope");
    enter();
    double u = unif_rand();
    leave();
    return ScalarReal(u);
}
