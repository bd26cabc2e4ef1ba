// What the fuzz targets share: the input as text, checks that stop the run with a message
// (libFuzzer then keeps the input as a reproducer), splitting an input into the parts a target
// needs, and a scratch directory for decoders that read files.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "common/strings.h"

namespace quillmere::fuzz {

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether every byte of `s` belongs to a valid UTF-8 character (what the agent writes must).
inline bool ValidUTF8(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    const strings::Rune r = strings::DecodeRune(rest);
    if (r.value == strings::kReplacementChar && r.size == 1) return false;
    rest.remove_prefix(r.size);
  }
  return true;
}

// `s` with every byte outside a valid UTF-8 character replaced by U+FFFD.
inline std::string ToValidUTF8(std::string_view s) {
  std::string out;
  for (std::string_view rest = s; !rest.empty();) {
    const strings::Rune r = strings::DecodeRune(rest);
    if (r.value == strings::kReplacementChar && r.size == 1) {
      strings::AppendRune(out, strings::kReplacementChar);
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

[[noreturn]] inline void Failed(const char* file, int line, const char* what,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (!detail.empty())
    std::fprintf(stderr, "  %s\n", strings::Quote(strings::Clip(detail)).c_str());
  std::abort();
}

// A property of the decoder under test; `detail` (a text) is printed, clipped, when it fails.
#define FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::quillmere::fuzz::Failed(__FILE__, __LINE__, #cond, {}))
#define FUZZ_CHECK_DETAIL(cond, detail) \
  ((cond) ? (void)0 : ::quillmere::fuzz::Failed(__FILE__, __LINE__, #cond, (detail)))

// A differential target's verdict: the decoder under test gives what the one it replaced gives
// on the same input, the same value or the same decode error, byte for byte.
template <class T>
void CheckSameDecoding(const StatusOr<T>& tested, const StatusOr<T>& reference) {
  FUZZ_CHECK_DETAIL(tested.has_value() == reference.has_value(),
                    tested ? reference.error().text() : tested.error().text());
  if (!tested) {
    FUZZ_CHECK_DETAIL(tested.error().text() == reference.error().text(),
                      tested.error().text() + " | " + reference.error().text());
    FUZZ_CHECK(tested.error().is(Errc::Decode));
    return;
  }
  FUZZ_CHECK(*tested == *reference);
}

// `text` cut at each `separator`, into at most `maxParts` parts (the last holds the rest).
inline std::vector<std::string_view> Split(std::string_view text, std::string_view separator,
                                           std::size_t maxParts = static_cast<std::size_t>(-1)) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < maxParts) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

// A directory of the process's own, made on first use below /dev/shm (memory, so the many
// small files of a run cost no disk) or TMPDIR, and removed when the process ends normally.
// Its name holds the process ID, so scripts/fuzz can remove it after a crash too.
inline const std::filesystem::path& ScratchDir() {
  struct Scratch {
    std::filesystem::path path;
    Scratch() {
      std::error_code ec;
      const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                             ? "/dev/shm"
                                             : std::filesystem::temp_directory_path();
      std::string pattern =
          (base / ("quillmere-fuzz-" + std::to_string(::getpid()) + "-XXXXXX")).string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = pattern;
    }
    ~Scratch() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Scratch scratch;
  return scratch.path;
}

// Removes everything inside `dir` and makes sure it exists.
inline void ResetDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) Failed(__FILE__, __LINE__, "create the scratch directory", dir.string());
}

inline void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) Failed(__FILE__, __LINE__, "write a scratch file", path.string());
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quillmere::fuzz
