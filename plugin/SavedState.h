#pragma once

// The plug-in's saved state as bytes: the framework's packed XML form (a magic number, the text
// length, one line of XML, a zero byte) holding a "PARAMS" element with one "PARAM" child per
// parameter. Hosts and files hand over anything, so the reader here never gives the bytes to a
// general XML parser: it scans them once, front to back, with a bounded nesting depth, and
// refuses whatever it cannot read.

#include <array>
#include <cstddef>
#include <optional>

namespace quirelle
{

/** The parameter IDs a state holds, in the order the host lists the parameters. */
inline constexpr std::array<const char*, 9> stateParameterIds = {
    "on", "singers", "voicing", "blend", "width", "character", "humanize", "tuning", "key"};

/** Largest state read, in bytes; ours is well under a kilobyte. */
inline constexpr std::size_t maxStateBytes = 64 * 1024;

/** Deepest element nesting read; ours is two levels deep. */
inline constexpr int maxStateDepth = 16;

/** The values a readable state holds, by the index of the ID in stateParameterIds; empty
    where the state has no such parameter or its value is not a finite number. */
using StateValues = std::array<std::optional<double>, stateParameterIds.size()>;

/** The values of a state in the packed form, or nothing when the bytes are not one: too short
    or too long, a wrong magic number or length, text that is not well-formed, nested too
    deep, a document type declaration, or a root other than "PARAMS" (letter case aside).
    Elements, attributes and IDs it does not know are skipped. Reads each byte a bounded
    number of times and never recurses. */
std::optional<StateValues> readSavedState(const void* data, std::size_t sizeInBytes);

/** The number in `text` when it is a plain decimal number ("-12.3", "70", "1e2") that is
    finite as a double; nothing for words such as "nan" or "inf", for trailing text, and for
    numbers too large for a double. Surrounding white space is allowed. */
std::optional<double> readStateNumber(const char* text, std::size_t length);

} // namespace quirelle
