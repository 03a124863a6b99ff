#pragma once
// The platform layer's one conversion between the UTF-8 of the system's names
// (paths, user names, process names) and the UTF-16 of the Windows calls.
// Malformed input never fails: each byte or unit that forms no character
// becomes U+FFFD, as Windows does with invalid names.

#include <string>
#include <string_view>

namespace platform {
std::u16string wideFromUtf8(std::string_view utf8);
// The same appended to out: a caller converting many names keeps one string.
void appendWideFromUtf8(std::string_view utf8, std::u16string &out);
std::string utf8FromWide(std::u16string_view wide);
}
