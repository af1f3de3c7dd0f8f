#pragma once

// Errors are values: every operation that can fail returns a Result and never
// throws across a layer's interface.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vimbra_plugin::platform {

template <class T>
class Result;

namespace detail {
// What Transform makes of f's return type: a plain value type, or void.
template <class F, class... Args>
using TransformResult = Result<std::remove_cvref_t<std::invoke_result_t<F, Args...>>>;
}  // namespace detail

struct Error {
    std::string Message;

    const std::string& What() const { return Message; }
    friend bool operator==(const Error&, const Error&) = default;
};

// Either a value of type T or an Error; it owns whichever it holds. Test it
// (Ok() or `if (r)`) before reading: Value() of an error and Err() of a value
// are programming errors (std::bad_variant_access), not failures to handle.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool Ok() const { return state_.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() & { return std::get<0>(state_); }
    const T& Value() const& { return std::get<0>(state_); }
    T&& Value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return Value(); }
    const T& operator*() const& { return Value(); }
    T* operator->() { return &Value(); }
    const T* operator->() const { return &Value(); }

    const Error& Err() const& { return std::get<1>(state_); }
    Error&& Err() && { return std::get<1>(std::move(state_)); }

    // The value, or `fallback` converted to T when this holds an error.
    template <class U>
    T ValueOr(U&& fallback) const& {
        return Ok() ? Value() : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T ValueOr(U&& fallback) && {
        return Ok() ? std::move(*this).Value() : static_cast<T>(std::forward<U>(fallback));
    }

    // f(value) as a Result (Result<void> when f returns nothing), or this
    // error passed on without calling f.
    template <class F>
    auto Transform(F&& f) const& -> detail::TransformResult<F, const T&> {
        using U = std::invoke_result_t<F, const T&>;
        if (!Ok()) return Err();
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f), Value());
            return {};
        } else {
            return std::invoke(std::forward<F>(f), Value());
        }
    }
    template <class F>
    auto Transform(F&& f) && -> detail::TransformResult<F, T&&> {
        using U = std::invoke_result_t<F, T&&>;
        if (!Ok()) return std::move(*this).Err();
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f), std::move(*this).Value());
            return {};
        } else {
            return std::invoke(std::forward<F>(f), std::move(*this).Value());
        }
    }

  private:
    std::variant<T, Error> state_;
};

// Success or an Error, for operations that yield nothing else. Err() of a
// success is a programming error (std::bad_optional_access).
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool Ok() const { return !error_.has_value(); }
    explicit operator bool() const { return Ok(); }
    // Reading the error of a success throws std::bad_optional_access, as
    // Result<T> throws for it: a programming error the check cannot rule out.
    // NOLINTBEGIN(bugprone-unchecked-optional-access)
    const Error& Err() const& { return error_.value(); }
    Error&& Err() && { return std::move(error_).value(); }
    // NOLINTEND(bugprone-unchecked-optional-access)

    // f() as a Result on success, or this error passed on without calling f.
    template <class F>
    auto Transform(F&& f) const -> detail::TransformResult<F> {
        using U = std::invoke_result_t<F>;
        if (!Ok()) return Err();
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f));
            return {};
        } else {
            return std::invoke(std::forward<F>(f));
        }
    }

  private:
    std::optional<Error> error_;
};

inline Error MakeError(std::string message) {
    return Error{std::move(message)};
}

}  // namespace vimbra_plugin::platform
