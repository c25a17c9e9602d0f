// A minimal std::expected for the fuzz build's clang.
#pragma once
// clang 14 cannot compile libstdc++ 12's <expected> (it needs P0848 and reports concepts as
// 201907), so the fuzz build force-includes this minimal stand-in with the members we use.
#include <version>
#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
  public:
    explicit unexpected(E e) : e_(std::move(e)) {}
    E& error() & { return e_; }
    E&& error() && { return std::move(e_); }

  private:
    E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  public:
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
    requires std::is_constructible_v<T, U&&> expected(U&& value)
        : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return std::get<0>(v_); }
    const T& operator*() const { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    E& error() { return std::get<1>(v_); }
    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
  public:
    expected() = default;
    template <class G>
    expected(unexpected<G> u) : e_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return e_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    E& error() { return std::get<1>(e_); }
    const E& error() const { return std::get<1>(e_); }

  private:
    std::variant<std::monostate, E> e_;
};

}  // namespace std
#endif
