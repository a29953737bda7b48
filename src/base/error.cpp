/*
 * Builds errors and searches them along two links: the cause an error wraps, which it shares
 * ownership of, and the broader sentinel, which it only points at. is() follows both links, while
 * code() follows causes alone. Wrapping adds a new outer error and leaves the cause's identity and
 * code where they were, to be found by these walks.
 */
#include "base/error.h"

#include <cstring>

namespace zandel {

Error Error::sentinel(std::string text) {
  Error error(std::move(text));
  error.identity_ = std::make_shared<const Identity>();
  return error;
}

Error Error::sentinel(std::string text, const Error& broader) {
  Error error = sentinel(std::move(text));
  error.broader_ = &broader;
  return error;
}

bool Error::is(const Error& sentinel) const {
  // Ordinary errors all have a null identity, so without this test any two of them would match.
  if (!sentinel.identity_) {
    return false;
  }
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    for (const Error* kind = e; kind != nullptr; kind = kind->broader_) {
      // Copies share the pointer made in sentinel(), so equality means the same sentinel, whatever
      // the texts say.
      if (kind->identity_ == sentinel.identity_) {
        return true;
      }
    }
  }
  return false;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) {
      return e->code_;
    }
  }
  return {};
}

Error wrapError(std::string_view context, Error cause) {
  std::string text(context);
  text += ": ";
  text += cause.message();
  // The cause's message is copied into the text above, before the cause is moved away here.
  return withCause(std::move(text), std::move(cause));
}

Error withCause(std::string text, Error cause) {
  Error error(std::move(text));
  error.cause_ = std::make_shared<const Error>(std::move(cause));
  return error;
}

std::string systemErrorText(int errno_value) {
  char buffer[256];
#ifdef _WIN32
  // The agent's Windows build: the C runtime there has only the bounded variant.
  if (strerror_s(buffer, sizeof buffer, errno_value) != 0) {
    return "error " + std::to_string(errno_value);
  }
  return buffer;
#else
  // The GNU variant returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return text;
#endif
}

Error systemError(std::string_view context, int errno_value) {
  std::string text(context);
  text += ": ";
  text += systemErrorText(errno_value);
  return Error(std::move(text)).withCode(std::error_code(errno_value, std::generic_category()));
}

}  // namespace zandel
