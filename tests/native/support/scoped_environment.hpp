/*
 * Records each variable's earlier value, or its absence, before set changes it. The destructor
 * walks the records newest first, so a variable set twice ends with the value it had before the
 * first set, e.g. A unset, set to 1, then 2, ends unset.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Sets environment variables for one test and gives each its earlier value back afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

    // Returns itself so several set calls can be chained.
    ScopedEnvironment& set(std::string const& name, std::string const& value)
    {
        remember(name);
        put(name, value);
        return *this;
    }

    ~ScopedEnvironment()
    {
        for (auto it = m_earlier.rbegin(); it != m_earlier.rend(); ++it) {
            if (it->second)
                put(it->first, *it->second);
            else
                remove(it->first);
        }
    }

private:
    // Windows: the C runtime's calls also change the environment a child process inherits.
    static void put(std::string const& name, std::string const& value)
    {
#ifdef _WIN32
        ::_putenv_s(name.c_str(), value.c_str());
#else
        ::setenv(name.c_str(), value.c_str(), 1);
#endif
    }
    // On Windows, _putenv_s with an empty value removes the variable.
    static void remove(std::string const& name)
    {
#ifdef _WIN32
        ::_putenv_s(name.c_str(), "");
#else
        ::unsetenv(name.c_str());
#endif
    }

    void remember(std::string const& name)
    {
        char const* value = std::getenv(name.c_str());
        // getenv's result is copied into a string at once, because a later setenv may invalidate
        // that pointer.
        m_earlier.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> m_earlier;
};
