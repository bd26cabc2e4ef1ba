// The JSON writer against the reader, and the reader against a strict one (nlohmann's own):
// - what the writer writes, the reader reads back equal (strings with every invalid UTF-8 byte
//   as U+FFFD), and it is valid UTF-8 without the characters the wire rules escape; a string
//   written into room of its bound stays inside it;
// - on valid UTF-8 the reader agrees with nlohmann, except where the reading rules differ: an
//   unpaired surrogate escape reads as U+FFFD, nesting deeper than 10 000 levels fails, and a
//   NUL byte is part of the text (nlohmann's lexer takes it for the end).
#include <cstring>
#include <memory>
#include <string>

#include "common/json.h"
#include "fuzz_support.h"

namespace {

using namespace quillmere;

// The characters that the writer never leaves as they are.
void checkWireText(std::string_view written) {
  FUZZ_CHECK_DETAIL(fuzz::ValidUTF8(written), written);
  for (const char c : written) {
    FUZZ_CHECK_DETAIL(static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == ' ', written);
    FUZZ_CHECK_DETAIL(c != '<' && c != '>' && c != '&', written);
  }
  FUZZ_CHECK(written.find("\u2028") == std::string_view::npos);
  FUZZ_CHECK(written.find("\u2029") == std::string_view::npos);
}

json::Value readBack(const std::string& written) {
  checkWireText(written);
  StatusOr<json::Value> read = json::Parse(written);
  FUZZ_CHECK_DETAIL(read, read ? std::string() : read.error().text() + " in " + written);
  return *read;
}

// Any bytes written by WriteQuoted into a block of exactly its bound, whose end the sanitizer
// guards: the string fits and reads back as the bytes.
void writeIntoBound(std::string_view bytes) {
  const auto room = std::make_unique_for_overwrite<char[]>(json::QuotedSizeBound(bytes.size()));
  const char* const start = room.get();
  const char* const end = json::WriteQuoted(room.get(), bytes);
  FUZZ_CHECK(readBack(std::string(start, end)) == fuzz::ToValidUTF8(bytes));
}

// Any bytes as a string, a key and (read as numbers) an integer and a double.
void writeScalars(std::string_view bytes) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.member(bytes, bytes);
  w.endObject();
  const json::Value v = readBack(out);
  const std::string valid = fuzz::ToValidUTF8(bytes);
  FUZZ_CHECK(v.size() == 1);
  FUZZ_CHECK(v.begin().key() == valid);
  FUZZ_CHECK(v.begin().value() == valid);

  if (bytes.size() < sizeof(std::int64_t)) return;
  std::int64_t i = 0;
  double d = 0;
  std::memcpy(&i, bytes.data(), sizeof i);
  std::memcpy(&d, bytes.data(), sizeof d);
  out.clear();
  json::Writer(out).int64(i);
  FUZZ_CHECK(readBack(out) == i);
  if (std::isfinite(d)) {
    out.clear();
    json::Writer(out).number(d);
    FUZZ_CHECK_DETAIL(readBack(out).get<double>() == d, out);
  }
}

// A value the reader read, written and read again. The agent writes generic values only for
// its own shallow records (a sync report's metadata, an inode), and Writer::value recurses per
// level, so values nest at most 512 deep here (a sanitizer's stack frames hold no more). The
// indented form (the agent's files) puts two blanks per level before every line: it is tried
// up to 64 levels, where that stays small.
void writeValue(const json::Value& v, std::size_t depth) {
  if (depth > 512) return;
  for (const int indent : {0, 2}) {
    if (indent > 0 && depth > 64) continue;
    std::string out;
    json::Writer(out, indent).value(v);
    FUZZ_CHECK_DETAIL(readBack(out) == v, out);
  }
}

// The deepest nesting outside strings, and whether a string holds a surrogate escape.
struct Shape {
  std::size_t depth = 0;
  bool surrogateEscape = false;
};

Shape shapeOf(std::string_view text) {
  Shape shape;
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        if (i + 2 < text.size() && text[i + 1] == 'u' &&
            (text[i + 2] == 'd' || text[i + 2] == 'D')) {
          shape.surrogateEscape = true;
        }
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return shape;
}

// nlohmann's strict reading: the whole text, or the first value.
std::optional<json::Value> strictRead(std::string_view text, bool wholeText) {
  json::Value root;
  nlohmann::detail::json_sax_dom_parser<json::Value> sax(root, false);
  try {
    if (!json::Value::sax_parse(text.begin(), text.end(), &sax, json::Value::input_format_t::json,
                                wholeText)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

void compareWithStrict(std::string_view text, const Shape& shape, const StatusOr<json::Value>& ours,
                       bool wholeText) {
  const std::optional<json::Value> theirs = strictRead(text, wholeText);
  if (ours && theirs) {
    FUZZ_CHECK(*ours == *theirs);
    return;
  }
  if (ours) {
    FUZZ_CHECK_DETAIL(shape.surrogateEscape, text);  // mended where nlohmann refuses
    return;
  }
  if (theirs) FUZZ_CHECK_DETAIL(shape.depth > 10000, ours.error().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  writeScalars(text);
  writeIntoBound(text);
  const StatusOr<json::Value> whole = json::Parse(text);
  const StatusOr<json::Value> first = json::ParseFirst(text);
  const Shape shape = shapeOf(text);
  if (first) writeValue(*first, shape.depth);
  if (fuzz::ValidUTF8(text) && text.find('\0') == std::string_view::npos) {
    compareWithStrict(text, shape, whole, true);
    compareWithStrict(text, shape, first, false);
  }
  return 0;
}
