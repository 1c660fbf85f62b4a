/*
 * Takes bytes straight from the stream's buffer, which bypasses the stream's own state, so eofbit
 * is set by hand.
 */
#include "runtime/line_reader.hpp"

namespace quillora {

LineRead read_bounded_line(std::istream& in, std::string& out, size_t max_bytes) {
  out.clear();
  std::streambuf* sb = in.rdbuf();
  if (!sb || !in.good()) return LineRead::End;
  using Traits = std::istream::traits_type;
  bool any = false;
  bool too_long = false;
  for (;;) {
    Traits::int_type c = sb->sbumpc();
    if (Traits::eq_int_type(c, Traits::eof())) {
      in.setstate(std::ios::eofbit);
      // A last line without a newline still counts as a line.
      if (!any) return LineRead::End;
      break;
    }
    any = true;
    if (Traits::to_char_type(c) == '\n') break;
    if (too_long) continue;
    // With max_bytes 3, "abc" fits; a fourth byte drops the line.
    if (out.size() >= max_bytes) {
      too_long = true;
      // Swapping releases the memory, which clear() may keep.
      std::string().swap(out);
      continue;
    }
    out.push_back(Traits::to_char_type(c));
  }
  return too_long ? LineRead::TooLong : LineRead::Line;
}

}  // namespace quillora
