#pragma once

namespace quirelle
{

/** Halves or doubles the rate of two channels at once through a half-band low-pass made of two
    chains of first-order allpass sections, each chain running at the lower rate (the
    polyphase IIR half-band of Valenzuela and Constantinides). The six coefficients are an
    elliptic design: flat to a millionth of a dB up to an eighth of the higher rate, and at
    least 114 dB down from three eighths of it to its Nyquist frequency, so halving 192 kHz
    keeps everything to 24 kHz and folds nothing audible back into it. The delay is about
    three samples of the higher rate at low frequencies; the phase is not linear, but it only
    bends near the band edge, far above anything sung.

    The two channels and the two chains go side by side in the four lanes of one float vector:
    a sample of both channels costs three allpass steps. Both calls work on whole samples of
    the lower rate; the caller keeps any odd sample of the higher rate for the next call.
    Holds no memory beyond its state: nothing here allocates. */
class HalfbandPair
{
public:
    static constexpr int sectionsPerChain = 3;

    void clear() noexcept;

    /** Low-passes 2 * count samples of each channel and keeps every second one: count
        samples out of each. The output may be the input itself (in place). */
    void decimate(const float* inA, const float* inB, float* outA, float* outB,
                  int count) noexcept;

    /** Doubles the rate: 2 * count samples out of each channel from count samples in, the
        images above the lower rate's Nyquist frequency filtered away, at unity gain. The
        output must not overlap the input. */
    void interpolate(const float* inA, const float* inB, float* outA, float* outB,
                     int count) noexcept;

private:
    // Lanes: channel A on the first chain, B on the first, A on the second, B on the second.
    // state[0] holds the chains' previous inputs, state[k] the previous output of section k.
    float state[sectionsPerChain + 1][4] = {};
};

} // namespace quirelle
