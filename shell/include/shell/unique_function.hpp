/*
 * Wraps any callable, move-only ones included, in one heap-allocated object, so jobs and replies
 * can own state that std::function would refuse. The wrapper can only be moved, and a move takes
 * the owned callable along. A call goes straight through the owned pointer, so it is valid only
 * while operator bool is true.
 */
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace shell {

// std::function needs copyable targets; replies and jobs own move-only state.
template<typename Signature>
class UniqueFunction;

template<typename R, typename... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) { }

    // The constraint leaves a UniqueFunction argument to the move constructor, so one wrapper is
    // never wrapped inside another Model.
    template<typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
    UniqueFunction(F&& function)
        : m_callable(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(function)))
    {
    }

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const { return m_callable != nullptr; }

    R operator()(Args... args) { return m_callable->call(std::forward<Args>(args)...); }

private:
    // Concept and Model erase the target's type: Model keeps a decayed copy or move of F, and each
    // call is forwarded to it through the virtual call.
    struct Concept {
        virtual ~Concept() = default;
        virtual R call(Args... args) = 0;
    };
    template<typename F>
    struct Model final : Concept {
        explicit Model(F function)
            : function(std::move(function))
        {
        }
        R call(Args... args) override { return function(std::forward<Args>(args)...); }
        F function;
    };

    std::unique_ptr<Concept> m_callable;
};

}
