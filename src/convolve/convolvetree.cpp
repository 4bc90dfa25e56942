// Placeholder until this part is built.
#include <RcppArmadillo.h>
