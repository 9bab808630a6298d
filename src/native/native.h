// The native kernel set: five in-place kernels (H, X, CX, CCX, CSWAP) over a borrowed view of
// an amplitude array. Self-contained: the view and plain qubit indices are the whole interface.
// The caller validates every qubit index (2^(k+1) <= length) before calling a kernel.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace native {

/// One complex amplitude, real part then imaginary part (the layout of complex128).
struct NativeAmplitude {
    double re;
    double im;
};

/// A mutable view of `length` contiguous amplitudes, for one call.
class AmplitudeView {
public:
    AmplitudeView(NativeAmplitude* data, std::uint64_t length) : data_(data), length_(length) {}
    std::uint64_t size() const { return length_; }
    NativeAmplitude* data() const { return data_; }
    /// Element n; n >= size() is a broken precondition and throws std::out_of_range("n < this->size()").
    NativeAmplitude& at(std::uint64_t n) const {
        if (!(n < size())) throw std::out_of_range("n < this->size()");
        return data_[n];
    }

private:
    NativeAmplitude* data_;
    std::uint64_t length_;
};

void native_h(AmplitudeView view, std::uint64_t q);
void native_x(AmplitudeView view, std::uint64_t q);
void native_cx(AmplitudeView view, std::uint64_t c, std::uint64_t t);
void native_ccx(AmplitudeView view, std::uint64_t c1, std::uint64_t c2, std::uint64_t t);
void native_cswap(AmplitudeView view, std::uint64_t c, std::uint64_t t1, std::uint64_t t2);

}  // namespace native
