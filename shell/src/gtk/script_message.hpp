#pragma once

#include "core/window_host.hpp"

#include <jsc/jsc.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace shell::gtk {

struct ScriptMessageText {
    MessageFault fault { MessageFault::None };
    // UTF-8; null when the message was no string or was refused.
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes { nullptr, g_bytes_unref };

    std::string_view text() const
    {
        if (!bytes)
            return {};
        gsize size = 0;
        auto const* data = g_bytes_get_data(bytes.get(), &size);
        return { static_cast<char const*>(data), size };
    }
};

// The text of one script message. Its length, counted in UTF-16 units, is read from the
// string itself, so an oversized message is refused before any conversion or copy.
inline ScriptMessageText read_script_message(JSCValue* value, std::size_t max_chars)
{
    ScriptMessageText message;
    if (!jsc_value_is_string(value))
        return message;
    auto* length = jsc_value_object_get_property(value, "length");
    bool longer = !length || !jsc_value_is_number(length) || jsc_value_to_double(length) > static_cast<double>(max_chars);
    if (length)
        g_object_unref(length);
    if (longer) {
        message.fault = MessageFault::TooLarge;
        return message;
    }
    // As bytes: JavaScriptCore's own allocator takes the buffer, which is far cheaper for a
    // long text than a fresh block from the C library each time, and the size comes with it.
    message.bytes.reset(jsc_value_to_string_as_bytes(value));
    return message;
}

}
