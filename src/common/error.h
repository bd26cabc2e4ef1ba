// Errors are values: an immutable, cheaply copied text with an optional kind, an optional
// typed payload (such as client::HTTPStatusError) and an optional cause. Callers look for
// kinds anywhere in the chain, so a wrapped cause stays findable.
//
// Comments across the tree show an error's text with three placeholders:
// - %w: a cause's text, the cause kept in the chain (Error::Wrap, FailWrap), so its kind and
//   payload stay findable: "read config: %w".
// - %v: another error's text copied in as plain text, its chain not kept.
// - %q: a text in double quotes with its escapes (Quote in common/strings.h).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

// Conditions that callers test for anywhere in an error chain.
enum class Errc {
  None,
  NotExist,          // a system error with ENOENT
  Exist,             // a system error with EEXIST
  Permission,        // a system error with EACCES or EPERM
  Canceled,          // the run context was cancelled ("context canceled")
  DeadlineExceeded,  // a deadline passed ("context deadline exceeded")
  Transport,         // an HTTP exchange failed below the status level
  Decode,            // malformed input (JSON, PEM, ...)
  ExitStatus,        // a tool ran and exited non-zero ("exit status 9")
};

class Error {
 public:
  // A plain error with its text (as %v: nothing is kept but the text).
  explicit Error(std::string text, Errc kind = Errc::None);

  // An error whose text is `text` and whose cause is `cause` (as %w, where the
  // caller has already placed the cause's text inside `text`).
  Error(std::string text, Error cause, Errc kind = Errc::None);

  // "prefix: <cause text>", keeping the cause in the chain: the usual "read config: %w".
  static Error Wrap(std::string_view prefix, Error cause);

  // A system error: "op path: strerror(errnum)" (or "op: strerror" when path is empty),
  // carrying errnum and, for ENOENT/EEXIST/EACCES/EPERM, the matching Errc.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path = {});

  // An error carrying a typed payload that find<T>() returns.
  template <class T>
  static Error WithPayload(std::string text, T payload, Errc kind = Errc::None) {
    return Error(Node{std::move(text), kind, 0, std::any(std::move(payload)), nullptr});
  }

  const std::string& text() const noexcept { return node_->text; }
  // This link's own kind (Errc::None when it has none).
  Errc kind() const noexcept { return node_->kind; }
  // This link's errno (0 when it is not a system error).
  int sysErrno() const noexcept { return node_->errnum; }
  // The wrapped cause, or nullptr.
  const Error* cause() const noexcept { return node_->cause.get(); }

  // True when this error or any cause has kind `c`.
  bool is(Errc c) const noexcept;
  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* find() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

  // Same text and same chain of texts.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text() == b.text(); }

 private:
  struct Node {
    std::string text;
    Errc kind = Errc::None;
    int errnum = 0;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(Node node) : node_(std::make_shared<const Node>(std::move(node))) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that kept it from being made. Must-use: libstdc++ 12 does not mark
// std::expected [[nodiscard]], and a dropped failure (a file that was not removed, a state
// that was not written) is a fault no test may notice for a long time.
template <class T>
class [[nodiscard]] StatusOr : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  StatusOr(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT
};

// Success or the error of an operation without a value; must-use like StatusOr.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}  // NOLINT

  // Keeps the first failure: after `Update(a); Update(b);` this holds a's error when both
  // failed. For a sequence of steps that all run whatever the earlier ones gave.
  void Update(const Status& other) {
    if (has_value() && !other.has_value()) *this = Status(std::unexpect, other.error());
  }
};

// Shorthands for returning failures: `return Fail("server url is required");`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> FailWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::Wrap(prefix, std::move(cause)));
}

// The cancellation errors of the run context.
Error CanceledError();  // "context canceled", Errc::Canceled

}  // namespace quillmere

// A failure handed up unchanged, so that a function reads as its list of steps:
//
//   RETURN_IF_ERROR(ensureDirs(cfg));
//   ASSIGN_OR_RETURN(files::UniqueFd lock, lockStateDir(cfg));
//
// In a function that returns Status or any StatusOr, each returns the failure of its
// expression (a Status or a StatusOr) as `return Fail(x.error())` would. ASSIGN_OR_RETURN
// declares or assigns its left side from the value, moved out of a temporary of its own, so
// two in one scope do not collide; its left side may not hold a comma outside parentheses.
#define RETURN_IF_ERROR(expr)                                            \
  do {                                                                   \
    if (auto quillmere_status_ = (expr); !quillmere_status_.has_value()) \
      return ::quillmere::Fail(std::move(quillmere_status_).error());    \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  QUILLMERE_ASSIGN_OR_RETURN_(QUILLMERE_CONCAT_(quillmere_status_or_, __COUNTER__), lhs, expr)

#define QUILLMERE_CONCAT_INNER_(a, b) a##b
#define QUILLMERE_CONCAT_(a, b) QUILLMERE_CONCAT_INNER_(a, b)
// NOLINTBEGIN(bugprone-macro-parentheses): `lhs` is a declaration, which parentheses would break.
#define QUILLMERE_ASSIGN_OR_RETURN_(tmp, lhs, expr)                       \
  auto tmp = (expr);                                                      \
  if (!tmp.has_value()) return ::quillmere::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
// NOLINTEND(bugprone-macro-parentheses)
