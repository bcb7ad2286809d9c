#pragma once
// What a validator or parser returns: the value, or the message that says
// why the text was refused. Never thrown.

#include <string>
#include <utility>
#include <variant>

namespace torvaline {

template <class T>
class Validated {
public:
    static Validated accept(T value) { return Validated(std::in_place_index<0>, std::move(value)); }
    static Validated refuse(std::string message) { return Validated(std::in_place_index<1>, std::move(message)); }

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& message() const { return std::get<1>(state_); }

private:
    template <std::size_t I, class V>
    Validated(std::in_place_index_t<I> i, V&& v) : state_(i, std::forward<V>(v)) {}
    std::variant<T, std::string> state_;
};

}  // namespace torvaline
