// The native kernel set: five in-place kernels (H, X, CX, CCX, CSWAP) over a borrowed view of
// an amplitude array. Self-contained: the view and plain qubit indices are the whole interface.
// The caller validates every qubit index before calling a kernel.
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

/// A share of a kernel's work: part `index` of `count` contiguous parts of its pairs, in the
/// order of their indices, so that `count` threads may each run one part of the same call. The
/// whole kernel is part 0 of 1; the parts of one call together make exactly the whole.
struct Part {
    unsigned index = 0;
    unsigned count = 1;
};

// Every qubit index k must satisfy 2^(k+1) <= view.size(). A kernel checks this, and the largest
// element it will touch, before its first access; a broken precondition throws the view's
// std::out_of_range("n < this->size()") with the amplitudes untouched.

/// The builds of the loop of the four exchange kernels (x, cx, ccx, cswap): kPlain moves one
/// amplitude at a time, kAvx2 and kAvx512 whole vector registers. The widest this processor
/// runs is chosen at load time; all move the same bits. Tests switch between them.
enum class ExchangePath { kPlain, kAvx2, kAvx512 };
/// Whether this build and this processor can run `path`.
bool exchange_path_available(ExchangePath path);
/// Switches the exchange kernels to `path`; false, and nothing changes, when it is not available.
bool set_exchange_path(ExchangePath path);

/// Hadamard on qubit q: ((b + a)·f, (a − b)·f) for each pair a (bit q clear), b, with f = 1.0 / sqrt(2.0).
void native_h(AmplitudeView view, std::uint64_t q, Part part = {});
/// Pauli X on qubit q: exchanges each amplitude with its partner across bit q.
void native_x(AmplitudeView view, std::uint64_t q, Part part = {});
/// X on t where bit c is set. c == t changes nothing.
void native_cx(AmplitudeView view, std::uint64_t c, std::uint64_t t, Part part = {});
/// X on t where bits c1 and c2 are set. t equal to a control changes nothing; c1 == c2 acts as cx.
void native_ccx(AmplitudeView view, std::uint64_t c1, std::uint64_t c2, std::uint64_t t, Part part = {});
/// Exchanges qubits t1 and t2 where bit c is set. t1 == t2 changes nothing. When c is one of two
/// different targets, the call swaps the two qubits if c is the lower of them and otherwise does nothing.
void native_cswap(AmplitudeView view, std::uint64_t c, std::uint64_t t1, std::uint64_t t2, Part part = {});

}  // namespace native
