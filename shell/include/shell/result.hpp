/*
 * Results that carry either a value or an Error made of a kind and the text the page sees.
 * Result<T> keeps both cases in one variant: index 0 holds the value and index 1 the error.
 * Result<void> keeps only an optional Error, so an empty optional means success. Callers check
 * is_error before reading either side.
 */
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace shell {

// Lets native callers branch without parsing texts; the page only ever sees `message`.
enum class ErrorKind {
    Generic,
    NotFound,
    InvalidArgs,
    Denied,
    Unsupported,
    Io,
};

struct Error {
    ErrorKind kind { ErrorKind::Generic };
    std::string message;

    static Error generic(std::string message) { return { ErrorKind::Generic, std::move(message) }; }
    static Error not_found(std::string message) { return { ErrorKind::NotFound, std::move(message) }; }
    static Error invalid_args(std::string message) { return { ErrorKind::InvalidArgs, std::move(message) }; }
    static Error denied(std::string message) { return { ErrorKind::Denied, std::move(message) }; }
    static Error unsupported(std::string message) { return { ErrorKind::Unsupported, std::move(message) }; }
    static Error io(std::string message) { return { ErrorKind::Io, std::move(message) }; }
    // The system's message, then " (os error N)", as the page expects it.
    static Error from_errno(int code);
};

template<typename T>
class [[nodiscard]] Result {
public:
    // The constructors are implicit, so a function returning Result<T> can return a plain T or an
    // Error directly.
    Result(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {
    }
    Result(Error error)
        : m_state(std::in_place_index<1>, std::move(error))
    {
    }

    bool is_error() const { return m_state.index() == 1; }
    // std::get throws std::bad_variant_access when the result holds an error.
    T& value() { return std::get<0>(m_state); }
    T const& value() const { return std::get<0>(m_state); }
    // Moves the value out; the result still counts as a value afterwards, now holding a moved-from
    // T.
    T release_value() { return std::move(std::get<0>(m_state)); }
    Error const& error() const { return std::get<1>(m_state); }
    Error release_error() { return std::move(std::get<1>(m_state)); }

private:
    std::variant<T, Error> m_state;
};

template<>
class [[nodiscard]] Result<void> {
public:
    // A default-constructed Result<void> holds no error, so it means success.
    Result() = default;
    Result(Error error)
        : m_error(std::move(error))
    {
    }

    bool is_error() const { return m_error.has_value(); }
    Error const& error() const { return *m_error; }
    Error release_error() { return std::move(*m_error); }

private:
    std::optional<Error> m_error;
};

}
