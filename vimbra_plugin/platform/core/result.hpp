#pragma once

// Errors are values: every operation that can fail returns a Result and never
// throws across a layer's interface.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vimbra_plugin::platform {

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

  private:
    std::variant<T, Error> state_;
};

// Success or an Error, for operations that yield nothing else. Err() is
// defined only when !Ok().
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool Ok() const { return !error_.has_value(); }
    explicit operator bool() const { return Ok(); }
    const Error& Err() const& { return *error_; }

  private:
    std::optional<Error> error_;
};

inline Error MakeError(std::string message) {
    return Error{std::move(message)};
}

}  // namespace vimbra_plugin::platform
