/*
 * Turns a block of bytes from the host into nine optional numbers, or refuses the block as a
 * whole. readSavedState checks the eight-byte header and cuts out the text; readDocument then
 * walks it with a Scanner, which holds the read position, and checks end tags against a fixed
 * array of open names. A PARAM element directly under the root goes to takeParameter, which
 * decodes its attributes and has readStateNumber convert the value. Tag names and raw attribute
 * values are views into the caller's bytes, which must stay unchanged until the parse ends. Broken
 * structure discards everything, while an unreadable parameter value only leaves its slot empty.
 */
#include "SavedState.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quirelle
{
namespace
{
constexpr std::uint32_t packedXmlMagic = 0x21324356;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Looser than XML's own rule: whatever is not a delimiter counts, so the bytes of a multi-byte
// UTF-8 character may form part of a name.
bool isNameChar(char c)
{
    switch (c)
    {
    case ' ': case '\t': case '\r': case '\n': case '<': case '>': case '/': case '=':
    case '"': case '\'': case '?': case '!': case '&': case '\0':
        return false;
    default:
        return true;
    }
}

// Folds only ASCII letters, independent of the locale. Only the root name is compared this way;
// "PARAM" and end tags must match exactly, so a root opened as "params" must also be closed as
// "params".
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

/** An attribute value with the XML character references replaced; nothing when it holds a
    reference that is not one of the five named ones or an ASCII character number. */
std::optional<std::string> decodeAttribute(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i)
    {
        if (raw[i] != '&')
        {
            out += raw[i];
            continue;
        }
        // The text between '&' and ';' may be at most seven characters long: "&#x0041;" has its
        // semicolon at offset 7 and passes.
        const auto semicolon = raw.find(';', i);
        if (semicolon == std::string_view::npos || semicolon - i > 8)
            return std::nullopt;
        const std::string_view ref = raw.substr(i + 1, semicolon - i - 1);
        // Continues after the semicolon, so decoded text is never decoded again: "&amp;lt;" yields
        // the four characters "&lt;".
        i = semicolon;
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (ref.size() >= 2 && ref[0] == '#')
        {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            unsigned code = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                                      code, hex ? 16 : 10);
            // A reference without digits, such as "&#x;", makes from_chars fail, and "&#65z;"
            // stops before the end. The limit of 127 keeps each result a single byte that is valid
            // UTF-8 by itself.
            if (error != std::errc() || end != digits.data() + digits.size() || code == 0
                || code > 127)
                return std::nullopt;
            out += static_cast<char>(code);
        }
        else
            return std::nullopt;
    }
    return out;
}

/** One start or end tag, with the two attributes a parameter element carries. */
struct Tag
{
    std::string_view name;
    bool closing = false;
    bool selfClosing = false;
    // Still undecoded. An absent attribute is nullopt, while an empty one (id="") is an empty
    // view.
    std::optional<std::string_view> id, value;
};

/** A single forward pass over the text. Every step consumes at least one byte or fails. */
class Scanner
{
public:
    explicit Scanner(std::string_view textIn) : text(textIn) {}

    bool atEnd() const { return at >= text.size(); }
    // Needs `at` to be no greater than the text size, because substr throws beyond that. At the
    // very end it compares an empty view and gives false for a non-empty `s`.
    bool startsWith(std::string_view s) const { return text.substr(at, s.size()) == s; }

    void skipSpace()
    {
        while (!atEnd() && isSpace(text[at]))
            ++at;
    }

    /** Moves past the next `terminator`; false when there is none. */
    bool skipPast(std::string_view terminator)
    {
        const auto found = text.find(terminator, at);
        if (found == std::string_view::npos)
            return false;
        at = found + terminator.size();
        return true;
    }

    /** Moves to the next '<'; false when there is none. */
    bool skipToTag()
    {
        const auto found = text.find('<', at);
        if (found == std::string_view::npos)
            return false;
        at = found;
        return true;
    }

    /** White space, comments and processing instructions (the XML declaration among them). */
    bool skipMisc()
    {
        for (;;)
        {
            skipSpace();
            if (startsWith("<!--"))
            {
                if (!skipPast("-->"))
                    return false;
            }
            else if (startsWith("<?"))
            {
                if (!skipPast("?>"))
                    return false;
            }
            else
                return true;
        }
    }

    /** Skips a comment, CDATA section or processing instruction inside an element. Returns
        false when there is none here, and sets `failed` when one is not closed or is a
        declaration this reader refuses (a document type and its entities). */
    bool skipMarkup(bool& failed)
    {
        // Callers must look at `failed` even when the result is true. The bare "<!" test has to
        // come last, since comments and CDATA sections begin with the same two characters.
        failed = false;
        if (startsWith("<!--"))
            failed = !skipPast("-->");
        else if (startsWith("<![CDATA["))
            failed = !skipPast("]]>");
        else if (startsWith("<?"))
            failed = !skipPast("?>");
        else if (startsWith("<!"))
            failed = true;
        else
            return false;
        return true;
    }

    // Gives nullopt rather than an empty name, so callers need no separate length check.
    std::optional<std::string_view> name()
    {
        const auto start = at;
        while (!atEnd() && isNameChar(text[at]))
            ++at;
        if (at == start)
            return std::nullopt;
        return text.substr(start, at - start);
    }

    /** A start, end or empty-element tag beginning at '<'. */
    std::optional<Tag> tag()
    {
        if (!startsWith("<"))
            return std::nullopt;
        ++at;
        Tag t;
        if (startsWith("/"))
        {
            t.closing = true;
            ++at;
        }
        const auto tagName = name();
        if (!tagName)
            return std::nullopt;
        t.name = *tagName;

        for (;;)
        {
            skipSpace();
            if (atEnd())
                return std::nullopt;
            if (startsWith(">"))
            {
                ++at;
                return t;
            }
            if (startsWith("/>") && !t.closing)
            {
                at += 2;
                t.selfClosing = true;
                return t;
            }
            // An end tag may hold only white space after its name. "</a/>" ends up here too,
            // because the test above ignores "/>" in an end tag.
            if (t.closing)
                return std::nullopt;

            const auto attribute = name();
            if (!attribute)
                return std::nullopt;
            skipSpace();
            if (!startsWith("="))
                return std::nullopt;
            ++at;
            skipSpace();
            if (atEnd() || (text[at] != '"' && text[at] != '\''))
                return std::nullopt;
            const char quote = text[at++];
            // The value runs to the next quote of the same kind, so the other quote and '>' may
            // stand inside it unescaped.
            const auto close = text.find(quote, at);
            if (close == std::string_view::npos)
                return std::nullopt;
            const std::string_view raw = text.substr(at, close - at);
            // XML forbids a raw '<' in a value. The test also catches a missing closing quote when
            // the search has run on into a later tag.
            if (raw.find('<') != std::string_view::npos)
                return std::nullopt;
            at = close + 1;
            // If an attribute is repeated within one tag, the last one wins.
            if (*attribute == "id")
                t.id = raw;
            else if (*attribute == "value")
                t.value = raw;
        }
    }

private:
    std::string_view text;
    std::size_t at = 0;
};

// A missing, undecodable or unknown ID skips this element without failing the whole state.
void takeParameter(const Tag& tag, StateValues& values, std::array<bool, 9>& seen)
{
    if (!tag.id)
        return;
    const auto id = decodeAttribute(*tag.id);
    if (!id)
        return;
    for (std::size_t i = 0; i < stateParameterIds.size(); ++i)
    {
        if (*id != stateParameterIds[i] || seen[i])
            continue;
        // Set before the value is read, so a first "width" with an unreadable value leaves the
        // slot empty, and a second "width" cannot fill it.
        seen[i] = true; // the first element with an ID counts, as in the parameter tree
        if (tag.value)
            if (const auto text = decodeAttribute(*tag.value))
                values[i] = readStateNumber(text->data(), text->size());
        return;
    }
}

std::optional<StateValues> readDocument(std::string_view text)
{
    Scanner s(text);
    // A UTF-8 byte order mark is accepted only at the very start.
    if (s.startsWith("\xEF\xBB\xBF"))
        s.skipPast("\xEF\xBB\xBF");
    if (!s.skipMisc())
        return std::nullopt;

    // A document type declaration before the root fails here: skipMisc stops at it, and '!' cannot
    // begin a tag name.
    const auto root = s.tag();
    if (!root || root->closing || !equalsIgnoreCase(root->name, "PARAMS"))
        return std::nullopt;

    StateValues values;
    std::array<bool, 9> seen{};
    // A self-closing root is a readable state with nine empty values, not a refusal.
    if (!root->selfClosing)
    {
        // The names of the open elements, root first. `depth` is both the number of open elements
        // and the next free index, so inside the loop depth - 1 is a valid index.
        std::array<std::string_view, maxStateDepth> open;
        int depth = 0;
        open[static_cast<std::size_t>(depth++)] = root->name;
        while (depth > 0)
        {
            // Character data between tags is passed over unread.
            if (!s.skipToTag())
                return std::nullopt;
            bool failed = false;
            if (s.skipMarkup(failed))
            {
                if (failed)
                    return std::nullopt;
                continue;
            }
            const auto tag = s.tag();
            if (!tag)
                return std::nullopt;
            if (tag->closing)
            {
                if (tag->name != open[static_cast<std::size_t>(depth - 1)])
                    return std::nullopt;
                --depth;
                continue;
            }
            // Tested before this element is pushed, so depth 1 means a direct child of the root. A
            // PARAM nested deeper is checked for structure but not read.
            if (depth == 1 && tag->name == "PARAM")
                takeParameter(*tag, values, seen);
            if (!tag->selfClosing)
            {
                // Guards the write below: with 16 elements open the array is full. A self-closing
                // element at that depth still passes, as it needs no entry.
                if (depth >= maxStateDepth)
                    return std::nullopt;
                open[static_cast<std::size_t>(depth++)] = tag->name;
            }
        }
    }

    // Only white space, comments and processing instructions may follow the root.
    if (!s.skipMisc() || !s.atEnd())
        return std::nullopt;
    return values;
}

// Assembles the value byte by byte, so neither the alignment of the data nor the machine's byte
// order matters: 56 43 32 21 in memory gives 0x21324356. The casts come before the shifts to keep
// a high top byte out of the sign bit of an int.
std::uint32_t littleEndian32(const unsigned char* b)
{
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8
           | static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
} // namespace

// Checks the grammar by hand first, because from_chars on its own would also accept "inf" and
// "nan".
std::optional<double> readStateNumber(const char* text, std::size_t length)
{
    std::string_view s(text, length);
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);

    // Only the plain decimal form: sign, digits, point, digits, exponent.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    // from_chars does not accept a leading '+', so it is remembered here and removed before the
    // conversion.
    const bool plus = !s.empty() && s[0] == '+';
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." and "-" are
    // refused.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, ++digits;
    if (i < s.size() && s[i] == '.')
    {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E'))
    {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negativeExponent = s[i++] == '-';
        std::size_t exponentDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++exponentDigits;
        if (exponentDigits == 0)
            return std::nullopt;
    }
    if (i != s.size())
        return std::nullopt;

    if (plus)
        s.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports the same error for too large and too small, so the exponent's sign
    // decides: "1e-999" becomes 0, "1e999" is refused.
    if (error == std::errc::result_out_of_range && negativeExponent)
        return 0.0; // too small for a double
    if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<StateValues> readSavedState(const void* data, std::size_t sizeInBytes)
{
    // Eight bytes would be a header with no text. The size is checked before any byte is read.
    if (data == nullptr || sizeInBytes <= 8 || sizeInBytes > maxStateBytes)
        return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (littleEndian32(bytes) != packedXmlMagic)
        return std::nullopt;
    // Read as signed, so a length with its top bit set turns negative and is refused below.
    const auto length = static_cast<std::int32_t>(littleEndian32(bytes + 4));
    if (length <= 0)
        return std::nullopt;

    // The stored length can shorten the text but not extend it past the data: with 108 bytes given
    // and a stored length of 500, 100 are read.
    auto size = std::min(sizeInBytes - 8, static_cast<std::size_t>(length));
    const char* text = reinterpret_cast<const char*>(bytes + 8);
    if (const void* zero = std::memchr(text, 0, size)) // the text ends at a zero byte
        size = static_cast<std::size_t>(static_cast<const char*>(zero) - text);
    return readDocument(std::string_view(text, size));
}

} // namespace quirelle
