// The host side of the core's test build: what the package's exports/ gives
// the core (random numbers, special functions, Armadillo's streams), here
// without R.
#ifndef MORVATHEN_TESTS_CORE_HOST_H
#define MORVATHEN_TESTS_CORE_HOST_H

#include <cstdint>
#include <sstream>

namespace coretest {

// Restarts the generator behind morvathen::rng from the given seed.
void seedGenerator(std::uint64_t seed);

// While a capture is alive, Armadillo's error stream writes into it.
class ErrorCapture {
public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

}  // namespace coretest

#endif
