// Double-quoted text with escapes, the %q form of error messages, and the
// escaping of outside text in lines meant for a terminal.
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

// Returns s with every control that a terminal would act on written as
// \xHH (lowercase hex digits), so that text from a device or the network
// can neither drive the terminal nor forge lines or columns: the C0
// controls and DEL, the C1 controls U+0080 to U+009F (both bytes of their
// UTF-8 form, \xc2\xHH), and the bytes 0x80 to 0x9f that are not part of
// valid UTF-8 (which 8-bit terminals read as C1 controls). All other bytes,
// invalid UTF-8 included, are kept. A backslash is kept too: text without
// controls, and the %q texts inside error messages, print exactly as they
// did, so a literal "\x1b" in a name reads like an escaped ESC (the JSON
// output tells the two apart).
std::string EscapeControls(std::string_view s);

}  // namespace brantel::base
