// UTF-8 <-> UTF-16 for the platform layer.
#include "platform/unicode_p.h"

#include <cstdint>

namespace {
constexpr char32_t replacement = 0xFFFD;

bool isContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The character that starts at s[i] and its length in bytes; a byte that
// starts no well-formed sequence (overlong, a surrogate, beyond U+10FFFF,
// cut short) is one U+FFFD on its own.
char32_t decodeOne(std::string_view s, size_t i, size_t *length)
{
    const auto c = static_cast<unsigned char>(s[i]);
    *length = 1;
    if (c < 0x80)
        return c;
    size_t need = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
        need = 1;
        cp = c & 0x1F;
        least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        need = 2;
        cp = c & 0x0F;
        least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        need = 3;
        cp = c & 0x07;
        least = 0x10000;
    } else {
        return replacement;
    }
    if (i + need >= s.size())
        return replacement;
    for (size_t k = 1; k <= need; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if (!isContinuation(next))
            return replacement;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return replacement;
    *length = need + 1;
    return cp;
}

}

namespace platform {
std::u16string wideFromUtf8(std::string_view utf8)
{
    std::u16string out;
    appendWideFromUtf8(utf8, out);
    return out;
}

void appendWideFromUtf8(std::string_view utf8, std::u16string &out)
{
    out.reserve(out.size() + utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t length = 1;
        char32_t cp = decodeOne(utf8, i, &length);
        i += length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
}

std::string utf8FromWide(std::u16string_view wide)
{
    const size_t n = wide.size();
    // Most names and paths are plain ASCII: narrowed in one pass. At the first
    // other character the general way below starts over.
    {
        std::string ascii(n, '\0');
        char *o = ascii.data();
        size_t i = 0;
        while (i < n && wide[i] < 0x80) {
            o[i] = static_cast<char>(wide[i]);
            ++i;
        }
        if (i == n)
            return ascii;
    }
    // Two passes: the length first (the string gets no spare room, some are
    // kept), then the bytes written in place.
    const auto codePointAt = [&wide, n](size_t *i) -> char32_t {
        char32_t c = wide[*i];
        if (c >= 0xD800 && c <= 0xDBFF && *i + 1 < n && wide[*i + 1] >= 0xDC00 && wide[*i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[*i + 1] - 0xDC00);
            ++*i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement; // half a pair names no character
        }
        return c;
    };
    size_t length = 0;
    for (size_t i = 0; i < n; ++i) {
        if (wide[i] < 0x80) {
            ++length;
            continue;
        }
        const char32_t c = codePointAt(&i);
        length += c < 0x800 ? 2 : (c < 0x10000 ? 3 : 4);
    }
    std::string out(length, '\0');
    char *o = out.data();
    for (size_t i = 0; i < n; ++i) {
        if (wide[i] < 0x80) {
            *o++ = static_cast<char>(wide[i]);
            continue;
        }
        const char32_t c = codePointAt(&i);
        if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
}
