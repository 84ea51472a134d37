// Double-quoted text with escapes, the %q form of error messages.
#pragma once

#include <string>
#include <string_view>

namespace brantel::base {

// Returns s in double quotes exactly as Go's strconv.Quote writes it:
// \a \b \f \n \r \t \v, \\ and \" for those characters; other control
// bytes and DEL as \xHH; each invalid UTF-8 byte as \xHH; other
// non-printable runes (spaces other than U+0020, format characters,
// unassigned code points) as \uHHHH or \UHHHHHHHH; printable runes as they
// are. Hex digits are lowercase.
std::string Quote(std::string_view s);

// Unicode's printable test as Go's strconv.IsPrint defines it: letters,
// marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

}  // namespace brantel::base
