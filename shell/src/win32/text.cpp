/*
 * Converts text between UTF-8 and the UTF-16 that system calls take, and turns system error codes
 * into Error values. widen and widen_lossy go through MultiByteToWideChar, refusing or replacing
 * ill-formed input. narrow_lossy and is_valid_utf16 walk the UTF-16 units by hand with the
 * surrogate tests, and narrow_lossy encodes through append_utf8. error_from_system fetches the
 * system's message, trims and narrows it, and pairs it with a kind from kind_of.
 */
#include "win32/text.hpp"

#include <windows.h>

namespace shell::win32 {

namespace {

// Writes one code point as 1 to 4 UTF-8 bytes, chosen by its size; for U+00E9, 0xE9 >> 6 gives the
// lead byte 0xC3 and 0xE9 & 0x3F gives the continuation byte 0xA9.
void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Every code not listed here maps to Io.
ErrorKind kind_of(unsigned long code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return ErrorKind::Denied;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_EXE_FORMAT:
        return ErrorKind::InvalidArgs;
    default:
        return ErrorKind::Io;
    }
}

}

std::optional<std::wstring> widen(std::string_view text)
{
    // Empty text returns early, since a zero-length conversion fails and would otherwise read as
    // ill-formed.
    if (text.empty())
        return std::wstring();
    // MB_ERR_INVALID_CHARS rejects ill-formed input, surrogates encoded in UTF-8 among it.
    int const size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return std::nullopt;
    // The first call only measured; this one fills a string of exactly that many units.
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::wstring widen_lossy(std::string_view text)
{
    if (auto exact = widen(text))
        return *exact;
    // Without MB_ERR_INVALID_CHARS the system puts U+FFFD for each ill-formed sequence.
    int const size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // If even the lenient call fails, the result is empty.
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow_lossy(std::wstring_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        wchar_t const unit = text[index];
        if (is_high(unit) && index + 1 < text.size() && is_low(text[index + 1])) {
            // A pair joins into one code point: for D83D DE00, 0x3D << 10 is 0xF400, and adding
            // 0x200 and 0x10000 gives U+1F600.
            append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(text[index + 1]) - 0xDC00));
            ++index;
        } else if (is_high(unit) || is_low(unit)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

bool is_valid_utf16(std::wstring_view text)
{
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Same pairing rule as narrow_lossy: any surrogate that is not part of a high-then-low
        // pair makes the text invalid.
        if (is_high(text[index]) && index + 1 < text.size() && is_low(text[index + 1]))
            ++index;
        else if (is_high(text[index]) || is_low(text[index]))
            return false;
    }
    return true;
}

Error error_from_system(unsigned long code)
{
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the message and stores its address in buffer; on
    // failure buffer stays null and the message is empty.
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view message(buffer ? buffer : L"", buffer ? length : 0);
    // Trailing line breaks and spaces are trimmed so the os error note follows the text on the
    // same line.
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
        message.remove_suffix(1);
    std::string text = message.empty() ? "Unknown error" : narrow_lossy(message);
    // Freed only after narrow_lossy has run, since message still views the buffer.
    if (buffer)
        LocalFree(buffer);
    return { kind_of(code), text + " (os error " + std::to_string(code) + ")" };
}

Error last_error()
{
    return error_from_system(GetLastError());
}

}
