// Prints, for every test tune, the key the engine learns from the sung lead, whether it is the
// tune's key, how many seconds of singing it took to report a key, and whether the reported
// key changed afterwards. Usage: quirelle-key-table [block size [tune name]]

#include "engine/KeyInfo.h"
#include "tests/support/KeyMelodies.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
std::string keyName(const quirelle::KeyInfo& k)
{
    if (!k.valid)
        return "-";
    return std::string(quirelle::pitchNames[k.pitchClass]) + (k.minor ? " minor" : " major");
}
} // namespace

int main(int argc, char** argv)
{
    int blockSize = 512;
    if (argc > 1)
    {
        char* end = nullptr;
        const long value = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || value < 1 || value > 65536)
        {
            std::fprintf(stderr, "quirelle-key-table: block size must be 1 to 65536, not '%s'\n",
                         argv[1]);
            return 1;
        }
        blockSize = static_cast<int>(value);
    }
    const std::string only = argc > 2 ? argv[2] : "";

    std::printf("%-28s %-10s %-10s %-10s %-5s %8s %8s %7s\n", "tune", "key", "first", "final",
                "right", "to key s", "sung s", "changes");
    int right = 0, within8 = 0, flips = 0;
    double sum = 0.0;
    for (const quirelle::test::KeyMelody& m : quirelle::test::keyMelodies())
    {
        if (!only.empty() && only != m.name)
            continue;
        const quirelle::test::KeyTrial t = quirelle::test::runKeyTrial(m, blockSize);
        const bool ok = t.firstKey == m.key && t.finalKey == m.key;
        right += ok ? 1 : 0;
        within8 += (ok && t.singingToKey >= 0.0 && t.singingToKey <= 8.0) ? 1 : 0;
        flips += t.relativeFlip ? 1 : 0;
        if (ok)
            sum += t.singingToKey;
        std::printf("%-28s %-10s %-10s %-10s %-5s %8.2f %8.2f %7d%s\n", m.name, keyName(m.key).c_str(),
                    keyName(t.firstKey).c_str(), keyName(t.finalKey).c_str(), ok ? "yes" : "NO",
                    t.singingToKey, t.singingSeconds, t.keyChanges,
                    t.relativeFlip ? " relative flip" : "");
    }
    std::printf("right %d of 12, right within 8 s of singing %d of 12, relative flips %d, "
                "mean seconds to a right key %.2f\n",
                right, within8, flips, right > 0 ? sum / right : 0.0);
    return 0;
}
