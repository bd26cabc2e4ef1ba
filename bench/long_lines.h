// The 1 MB JSON line the parser and encoder benchmarks share: a line's cost must follow its
// length whatever its shape, since a local user who can write to a JSON-parsed source chooses
// the shape.
#pragma once

#include <cstddef>
#include <string>

namespace quillmere::bench {

// One member holding a long string, as it is (depth 0: flat) or at the bottom of `depth`
// levels of arrays.
inline std::string LongJSONLine(std::size_t depth) {
  constexpr std::size_t kLineBytes = 1'000'000;
  std::string line = R"({"msg":)";
  line.append(depth, '[');
  line += '"';
  line.append(kLineBytes - line.size() - depth - 3, 'x');
  line += '"';
  line.append(depth, ']');
  line += '}';
  return line;
}

}  // namespace quillmere::bench
