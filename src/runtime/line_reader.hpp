#pragma once
// Reading one line of a message stream without letting a single line take unbounded memory.
#include <cstddef>
#include <istream>
#include <string>

namespace quillora {

enum class LineRead {
  Line,     // `out` holds the line without its newline
  TooLong,  // the line was longer than the limit; it has been read to its end and dropped
  End,      // no more input
};

// Reads up to the next newline (or the end of input). Time is linear in the line's length and
// memory never exceeds `max_bytes`, however long the line is.
LineRead read_bounded_line(std::istream& in, std::string& out, size_t max_bytes);

}  // namespace quillora
