#pragma once

#include <shell/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace shell::win32 {

// UTF-8 to UTF-16 for a system call; nothing when the text is not well-formed UTF-8, since a
// guessed replacement would name another file or argument than the one asked for.
std::optional<std::wstring> widen(std::string_view text);

// The same, with U+FFFD for each ill-formed sequence.
std::wstring widen_lossy(std::string_view text);

// UTF-16 from the system to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow_lossy(std::wstring_view text);

// Whether the text holds no unpaired surrogate.
bool is_valid_utf16(std::wstring_view text);

// The system's message for `code`, then " (os error N)".
Error error_from_system(unsigned long code);

// The same for the calling thread's last error.
Error last_error();

}
