#pragma once

#include "core/window_host.hpp"

#include <jsc/jsc.h>

#include <cstddef>
#include <memory>

namespace shell::gtk {

struct ScriptMessageText {
    MessageFault fault { MessageFault::None };
    // UTF-8; null when the message was no string or was refused.
    std::unique_ptr<char, decltype(&g_free)> text { nullptr, g_free };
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
    message.text.reset(jsc_value_to_string(value));
    return message;
}

}
