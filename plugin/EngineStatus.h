#pragma once

#include <atomic>

namespace quirelle
{

/** What the audio thread publishes after every block for the editor. Each field is its own
    lock-free atomic; a reader may see fields written by different blocks. */
struct EngineStatus
{
    std::atomic<int> keyPitchClass{-1};
    std::atomic<bool> keyMinor{false};
    std::atomic<bool> keyValid{false};
    std::atomic<int> chordRoot{-1};
    std::atomic<bool> chordMinor{false};
    std::atomic<bool> chordValid{false};
    std::atomic<bool> followSinger{true};
    std::atomic<bool> sidechainActive{false};
    std::atomic<float> lagMs{0.0f};
};

} // namespace quirelle
