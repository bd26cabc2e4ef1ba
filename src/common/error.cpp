/*
 * Builds errors as immutable nodes linked by cause; Wrap leaves the outer kind unset, so is()
 * walks the links to find one set deeper down.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace quillmere {
namespace {

// Other numbers give None, but the error still carries the errno itself.
Errc kindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return Errc::NotExist;
    case EEXIST:
      return Errc::Exist;
    case EACCES:
    case EPERM:
      return Errc::Permission;
    default:
      return Errc::None;
  }
}

}  // namespace

Error::Error(std::string text, Errc kind) : Error(Node{std::move(text), kind, 0, {}, nullptr}) {}

Error::Error(std::string text, Error cause, Errc kind)
    : Error(Node{std::move(text), kind, 0, {}, std::make_shared<const Error>(std::move(cause))}) {}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  // The text must be complete before this move, which empties the cause it was copied from.
  return Error(std::move(text), std::move(cause));
}

Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  // strerrordesc_np is thread-safe and ignores the locale, so texts are always the same.
  const char* description = strerrordesc_np(errnum);
  // A number without a description still gives a text: 9999 with op "open" and path "/x" reads
  // "open /x: errno 9999".
  text.append(": ").append(description != nullptr ? description
                                                  : "errno " + std::to_string(errnum));
  return Error(Node{std::move(text), kindOfErrno(errnum), errnum, {}, nullptr});
}

bool Error::is(Errc c) const noexcept {
  // Asking for Errc::None succeeds at the first link without a kind, even if a deeper one has one.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == c) return true;
  }
  return false;
}

Error CanceledError() { return Error("context canceled", Errc::Canceled); }

}  // namespace quillmere
