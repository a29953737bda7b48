// Errors as values.
//
// An Error carries its full text, an optional cause (the error it wraps) and, for the few fixed
// sentinels of the program, an identity that survives copying and wrapping. `err.is(sentinel)`
// walks the chain of causes, so a caller can recognise a sentinel however deeply it was wrapped.
// Result<T> holds either a value or an Error; Status is Result<void>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace zandel {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A fixed error value with an identity of its own; copies compare equal under is().
  static Error sentinel(std::string text);
  // A sentinel that also counts as `broader` under is(): one module's finer condition that
  // callers who know only the shared sentinel still recognise. `broader` is referred to, not
  // copied, so that namespace-scope sentinels of different files can be defined in any order;
  // it must live as long as the program (a namespace-scope sentinel).
  static Error sentinel(std::string text, const Error& broader);

  // The whole text, including the texts of the causes it was built from.
  [[nodiscard]] const std::string& message() const { return text_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its chain of causes is `sentinel` (or a copy of it).
  [[nodiscard]] bool is(const Error& sentinel) const;
  // The system error code of the nearest error in the chain that carries one (empty when none
  // does), so callers test ENOSPC or EXDEV by value instead of by text.
  [[nodiscard]] std::error_code code() const;
  [[nodiscard]] bool is(std::errc condition) const { return code() == condition; }
  // The same error carrying `code`.
  [[nodiscard]] Error withCode(std::error_code code) && {
    code_ = code;
    return std::move(*this);
  }

  friend Error wrapError(std::string_view context, Error cause);
  friend Error withCause(std::string text, Error cause);

 private:
  struct Identity {};
  std::string text_;
  std::shared_ptr<const Identity> identity_;
  const Error* broader_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

// An error whose text is "context: " followed by the cause's text, keeping the cause.
Error wrapError(std::string_view context, Error cause);
// An error with its own text that keeps `cause` for is() (the cause's text is not repeated).
Error withCause(std::string text, Error cause);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const& { return std::get<1>(state_); }
  [[nodiscard]] Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const& { return *error_; }
  [[nodiscard]] Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status okStatus() { return {}; }

// Text of an error code from the C library (strerror_r), for system-call failures.
std::string systemErrorText(int errno_value);
// An Error "context: <system error text>" for the given errno, carrying it as its code().
Error systemError(std::string_view context, int errno_value);

}  // namespace zandel

#define ZANDEL_CONCAT_INNER(a, b) a##b
#define ZANDEL_CONCAT(a, b) ZANDEL_CONCAT_INNER(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define RETURN_IF_ERROR(expr) RETURN_IF_ERROR_IMPL(ZANDEL_CONCAT(zandel_status_, __COUNTER__), expr)
#define RETURN_IF_ERROR_IMPL(tmp, expr) \
  do {                                  \
    auto tmp = (expr);                  \
    if (!tmp.ok()) {                    \
      return std::move(tmp).error();    \
    }                                   \
  } while (false)

// Declares or assigns `lhs` from a Result expression, returning its error when it failed.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(ZANDEL_CONCAT(zandel_result_, __COUNTER__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) {                            \
    return std::move(tmp).error();            \
  }                                           \
  lhs = std::move(tmp).value()
