/*
 * Holds either a value or an error in one union, with a flag that says which of the two is alive.
 * Callers test the object as a bool and then read the matching side; reading the other one trips a
 * soft assertion and yields a default object. Result of void and Optional reuse the same class
 * with empty marker types for the side that carries nothing.
 */
#pragma once
// Result: a value or an error. Optional: a value or nothing.

#include "common/asserts.h"

#include <new>
#include <type_traits>
#include <utility>

namespace FRW {

namespace detail {
    struct NoResultData
    {
    };
    struct OptionalNoErrorData
    {
    };
}

template <typename T, typename Error>
class Result
{
    static_assert(!std::is_same_v<T, Error>, "a Result needs distinct value and error types");

    // Only the member named by _isError exists, and the compiler manages neither. Each constructor
    // has to build one and set the flag to match, or destroy() ends the wrong one.
    union {
        T _result;
        Error _error;
    };
    bool _isError;

    // What a wrong-side access yields: a default object, never the other side's bytes.
    template <typename U>
    static const U &fallback()
    {
        if constexpr (std::is_default_constructible_v<U>) {
            static const U empty{};
            return empty;
        } else {
            static_assert(std::is_default_constructible_v<U>, "Result access needs a default-constructible type");
        }
    }

public:
    Result(T value)
        : _result(std::move(value))
        , _isError(false)
    {
    }
    // The error constructor; a template so that an argument of the value type
    // itself still picks the value side above.
    template <typename E,
              typename = std::enable_if_t<std::is_convertible_v<E &&, Error> && !std::is_same_v<std::decay_t<E>, T>
                                          && !std::is_same_v<std::decay_t<E>, Result>>>
    Result(E &&error)
        : _error(std::forward<E>(error))
        , _isError(true)
    {
    }
    Result(const Result &other)
        : _isError(other._isError)
    {
        if (_isError)
            new (&_error) Error(other._error);
        else
            new (&_result) T(other._result);
    }
    Result(Result &&other) noexcept
        : _isError(other._isError)
    {
        if (_isError)
            new (&_error) Error(std::move(other._error));
        else
            new (&_result) T(std::move(other._result));
    }
    Result &operator=(const Result &other)
    {
        // The copy is made before anything is destroyed: if copying throws, this object still has
        // its old content.
        if (this != &other) {
            Result copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Result &operator=(Result &&other) noexcept
    {
        if (this != &other) {
            // The new content may be the other side, so the old member is ended and the new one
            // built in place. The source keeps its side, with a moved-from value that its own
            // destructor ends.
            destroy();
            _isError = other._isError;
            if (_isError)
                new (&_error) Error(std::move(other._error));
            else
                new (&_result) T(std::move(other._result));
        }
        return *this;
    }
    ~Result() { destroy(); }

    explicit operator bool() const { return !_isError; }

    const T &operator*() const &
    {
        SOFT_ASSERT(!_isError);
        return _isError ? fallback<T>() : _result;
    }
    T operator*() &&
    {
        SOFT_ASSERT(!_isError);
        // A type that cannot be copied cannot come from the shared fallback, so it is built
        // afresh.
        if (_isError) {
            if constexpr (std::is_copy_constructible_v<T>)
                return T(fallback<T>());
            else
                return T {};
        }
        return std::move(_result);
    }
    const T *operator->() const
    {
        SOFT_ASSERT(!_isError);
        return _isError ? &fallback<T>() : &_result;
    }
    const T &get() const
    {
        SOFT_ASSERT(!_isError);
        return _isError ? fallback<T>() : _result;
    }
    const Error &error() const &
    {
        SOFT_ASSERT(_isError);
        return _isError ? _error : fallback<Error>();
    }
    Error error() &&
    {
        SOFT_ASSERT(_isError);
        if (!_isError)
            return Error(fallback<Error>());
        return std::move(_error);
    }

private:
    void destroy()
    {
        if (_isError)
            _error.~Error();
        else
            _result.~T();
    }
};

// A Result of void carries nothing on success; default construction is a success.
template <typename Error>
class Result<void, Error> : public Result<detail::NoResultData, Error>
{
public:
    using Result<detail::NoResultData, Error>::Result;
    Result()
        : Result<detail::NoResultData, Error>(detail::NoResultData {})
    {
    }
};

// Default construction is the empty side here, so "return {}" means nothing found or failed,
// whereas for a Result of void it means success.
template <typename T>
class Optional : public Result<T, detail::OptionalNoErrorData>
{
public:
    using Result<T, detail::OptionalNoErrorData>::Result;
    Optional()
        : Result<T, detail::OptionalNoErrorData>(detail::OptionalNoErrorData {})
    {
    }
};

} // namespace FRW
