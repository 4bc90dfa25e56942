// Addition and subtraction of positive quantities held as natural logs.
// The quantity 0 is -Inf.
#ifndef MORVATHEN_SPECIAL_LOGSPACE_H
#define MORVATHEN_SPECIAL_LOGSPACE_H

// log(e^a + e^b), symmetric in a and b; -Inf is the neutral element.
double logspaceAdd(double a, double b);

// log(e^a - e^b) for b < a; throws std::invalid_argument when b >= a.
double logspaceSubtract(double a, double b);

#endif
