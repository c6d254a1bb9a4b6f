#pragma once

// What the build's generators share: how a run fails, how bytes become a C++ string literal,
// and how the output replaces the previous one.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::tools {

// Ends the run; main() prints the message and exits with 1.
struct Failure {
    std::string message;
};

[[noreturn]] inline void fail(std::string message)
{
    throw Failure { std::move(message) };
}

// Any bytes as the inside of a C++ string literal. Octal escapes always take three digits, so a
// following digit never joins them, and "?" is escaped so no trigraph forms.
inline std::string escape_for_literal(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        if (byte == '"' || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(byte));
        } else if (byte >= 0x20 && byte < 0x7f && byte != '?') {
            out.push_back(static_cast<char>(byte));
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03o", byte);
            out += code;
        }
    }
    return out;
}

inline std::string string_literal(std::string_view bytes)
{
    return "\"" + escape_for_literal(bytes) + "\"";
}

// Written beside the target and renamed over it, so an interrupted run leaves no half file
// that the build would take as up to date.
inline void replace_file(std::filesystem::path const& file, std::string_view contents)
{
    std::error_code error;
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path(), error);
    auto temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            fail("cannot write " + temporary.string());
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out)
            fail("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, file, error);
    if (error)
        fail("cannot replace " + file.string() + ": " + error.message());
}

}
