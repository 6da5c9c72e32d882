// How many terminal columns texts take, for the client's tables: CJK names are two columns a
// character, combining marks none.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Columns the code point takes on a terminal, as glibc's wcwidth() counts them: 0, 1 or 2; -1 for
// one that cannot be shown as it is (a control character, a line or paragraph separator, a
// surrogate, an unassigned code point).
int CodePointWidth(char32_t c);

// The text with every code point that cannot be shown, and every byte that is not part of valid
// UTF-8, replaced by U+FFFD: texts from the service come from boxes, and a control character
// could move the cursor or change the terminal's state.
std::string Printable(std::string_view text);

// Columns a Printable() text takes.
int TextWidth(std::string_view text);

// A Printable() text cut to at most width columns, ending in "…" when something was cut.
std::string Truncate(std::string_view text, int width);

}  // namespace cli
