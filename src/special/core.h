// What every part of the numerical core shares: its error types, a message
// formatter, checked element access and the interrupt hook.
//
// The core (twostate/, convolve/, special/) is plain C++17 and Armadillo: it
// never calls into R to raise an error, allocate, warn or look for a user
// interrupt, so that any of it can run on a thread other than R's.  It reports
// every failure as a C++ exception; the entry frame of exports/ turns each
// kind into its R condition on the main thread:
//
//   morvathen::Error             an R error of class Rcpp::exception with the
//                                entry's call (what Rcpp::stop raises);
//   morvathen::IndexOutOfBounds  Rcpp's index_out_of_bounds, text "index out
//                                of bounds";
//   morvathen::Interrupted       R's interrupt (a worker that saw the user's
//                                interrupt through its hook);
//   anything else (the standard exceptions, the matrix library's errors) as
//   the frame reports any C++ exception: class <type>, C++Error, error.
//
// Exceptions are plain values: a worker can catch one, carry it as a
// std::exception_ptr and rethrow it on the main thread.
//
// No core file includes R's or Rcpp's headers: the core builds and runs
// without R (tests/core/, `make core-test`).  What it needs from its host
// program comes through small interfaces that the program defines at link
// time:
//   special/armadillo.h  Armadillo, configured as the package's R build
//                        configures it, and the streams it prints to;
//   special/random.h     uniform, normal and gamma draws (R's generator in
//                        the package: draws on R's thread only, inside the
//                        entry's random-number scope);
//   special/rmath.h      Poisson and gamma densities, log-gamma, Bessel
//                        functions (R's mathematical library in the package).
// The package defines them in exports/rservices.cpp.
#ifndef MORVATHEN_SPECIAL_CORE_H
#define MORVATHEN_SPECIAL_CORE_H

// Armadillo as the package configures it for R's linear algebra; below the
// boundary only its arma:: types and functions are used.
#include "special/armadillo.h"

#include <climits>
#include <cstddef>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace morvathen {

// R's integer NA, as R passes it to C.
constexpr int kNaInteger = INT_MIN;

// A failure with a message for the user.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// An index outside its object: nothing was read or written there.
class IndexOutOfBounds : public std::exception {
public:
    const char* what() const noexcept override { return "index out of bounds"; }
};

// The run was stopped by the user (raised by an interrupt hook).
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted"; }
};

namespace detail {

inline void formatRest(std::ostringstream& out, const char* f) {
    for (; *f; ++f) {
        if (f[0] == '%' && f[1] == '%') ++f;
        out << *f;
    }
}

// One conversion of `f` (which points at a '%') with `value`: flags, width
// and precision reset, then the stream set up for the conversion letter,
// then the value streamed.  Returns the text after the conversion.
template <class T>
const char* formatOne(std::ostringstream& out, const char* f, const T& value) {
    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(std::ios::adjustfield | std::ios::basefield | std::ios::floatfield |
               std::ios::showbase | std::ios::boolalpha | std::ios::showpoint |
               std::ios::showpos | std::ios::uppercase);
    const char* c = f + 1;
    if (*c == '.') {
        int precision = 0;
        for (++c; *c >= '0' && *c <= '9'; ++c) precision = 10 * precision + (*c - '0');
        out.precision(precision);
    }
    while (*c == 'l' || *c == 'h' || *c == 'z') ++c;
    switch (*c) {
    case 'd':
    case 'i':
    case 'u':
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'f':
        out.setf(std::ios::fixed, std::ios::floatfield);
        break;
    case 'e':
        out.setf(std::ios::scientific, std::ios::floatfield);
        out.setf(std::ios::dec, std::ios::basefield);
        break;
    case 'g':
        out.setf(std::ios::dec, std::ios::basefield);
        out.flags(out.flags() & ~std::ios::floatfield);
        break;
    case 's':
        out.setf(std::ios::boolalpha);
        break;
    default:
        break;
    }
    out << value;
    return *c ? c + 1 : c;
}

inline void formatInto(std::ostringstream& out, const char* f) { formatRest(out, f); }

template <class T, class... Rest>
void formatInto(std::ostringstream& out, const char* f, const T& value, const Rest&... rest) {
    for (; *f; ++f) {
        if (f[0] == '%' && f[1] == '%') {
            out << '%';
            ++f;
        } else if (f[0] == '%') {
            formatInto(out, formatOne(out, f, value), rest...);
            return;
        } else {
            out << *f;
        }
    }
}

}  // namespace detail

// printf-style text: %d, %g, %s, %.Nf and %% as R's C++ layer formats them
// (each value streamed with the conversion's stream settings).
template <class... Args>
std::string format(const char* fmt, const Args&... args) {
    std::ostringstream out;
    detail::formatInto(out, fmt, args...);
    return out.str();
}

// Throws Error with the formatted message.
template <class... Args>
[[noreturn]] void fail(const char* fmt, const Args&... args) {
    throw Error(format(fmt, args...));
}

[[noreturn]] inline void fail(const std::string& message) { throw Error(message); }

[[noreturn]] inline void throwIndexOutOfBounds() { throw IndexOutOfBounds(); }

// Element i of the n values at p; outside them, IndexOutOfBounds.
template <class T, class Index>
inline T& at(T* p, std::size_t n, Index i) {
    if constexpr (std::is_signed<Index>::value) {
        if (i < 0) throwIndexOutOfBounds();
    }
    if (static_cast<unsigned long long>(i) >= n) throwIndexOutOfBounds();
    return p[static_cast<std::size_t>(i)];
}

// The same for an Armadillo vector, whatever the matrix library's own checks.
template <class T, class Index>
inline const T& at(const arma::Col<T>& v, Index i) {
    return at(v.memptr(), static_cast<std::size_t>(v.n_elem), i);
}

// Checks of indices that come from user data, made whatever the build (the
// matrix library's own checks vanish under ARMA_NO_DEBUG), failing with the
// exception and text the matrix library's checks raise, so that both builds
// report the same errors.
[[noreturn]] inline void throwBounds(const char* what) { throw std::out_of_range(what); }

template <class M>
inline void checkElement(const M& m, arma::uword row, arma::uword col) {
    if (row >= m.n_rows || col >= m.n_cols) throwBounds("Mat::operator(): index out of bounds");
}
template <class M>
inline void checkElement(const M& m, arma::uword i) {
    if (i >= m.n_elem) throwBounds("Mat::operator(): index out of bounds");
}
template <class M>
inline void checkRow(const M& m, arma::uword row) {
    if (row >= m.n_rows) throwBounds("Mat::row(): index out of bounds");
}
template <class M>
inline void checkCol(const M& m, arma::uword col) {
    if (col >= m.n_cols) throwBounds("Mat::col(): index out of bounds");
}
template <class C>
inline void checkSlice(const C& cube, arma::uword slice) {
    if (slice >= cube.n_slices) throwBounds("Cube::slice(): index out of bounds");
}

// m(row, col), checked.
template <class eT>
inline eT& elem(arma::Mat<eT>& m, arma::uword row, arma::uword col) {
    checkElement(m, row, col);
    return m.at(row, col);
}
template <class eT>
inline const eT& elem(const arma::Mat<eT>& m, arma::uword row, arma::uword col) {
    checkElement(m, row, col);
    return m.at(row, col);
}
// v(i) of a vector, checked.
template <class eT>
inline const eT& elem(const arma::Col<eT>& v, arma::uword i) {
    checkElement(v, i);
    return v[i];
}

// The shape error of an element-wise product of a 2-vector and v.
template <class V>
inline void checkTwoElements(const V& v) {
    if (v.n_rows != 2 || v.n_cols != 1) {
        throw std::logic_error(format(
            "element-wise multiplication: incompatible matrix dimensions: 2x1 and %dx%d",
            v.n_rows, v.n_cols));
    }
}

// The interrupt hook.  Long loops of the core call it every so often; the
// entry on R's thread passes one that asks R whether the user interrupted
// (and throws if so); on a worker thread it is a no-op (the default) or a look
// at a flag the main thread sets, throwing Interrupted.
class InterruptPoll {
public:
    using Function = void (*)(void*);
    InterruptPoll() = default;
    explicit InterruptPoll(Function poll, void* context = nullptr)
        : poll_(poll), context_(context) {}
    void operator()() const {
        if (poll_) poll_(context_);
    }

private:
    Function poll_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace morvathen

#endif
