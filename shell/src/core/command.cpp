/*
 * Answers commands and reads their arguments. A Responder holds a one-shot sink: resolve and
 * reject turn a value into JSON text and send it as an Answer, and a responder dropped or
 * overwritten before answering sends a rejection with abandoned_text, so a waiting caller always
 * gets exactly one reply. json_text_of and json_string_text write plain ASCII strings directly and
 * hand anything else to the JSON library. The read_*_arg helpers look a key up in the call's
 * argument object and turn a missing key or wrong type into an invalid-args error naming the
 * command, the key and what was found.
 */
#include "core/json_scan.hpp"

#include <shell/command.hpp>
#include <shell/text.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace shell {

Responder::Responder(Sink sink)
    : m_sink(std::move(sink))
{
}

Responder::Responder(Responder&& other) noexcept
    : m_sink(std::move(other.m_sink))
{
}

// An unanswered sink already held here is rejected before the other one replaces it, so its caller
// is not left waiting; self-assignment is skipped so a responder never rejects itself.
Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        if (m_sink)
            reject_text(abandoned_text);
        m_sink = std::move(other.m_sink);
    }
    return *this;
}

// A responder destroyed before answering still replies, as a rejection with abandoned_text.
Responder::~Responder()
{
    if (m_sink)
        reject_text(abandoned_text);
}

void Responder::send(Answer answer)
{
    if (!m_sink)
        return;
    // The sink is taken out and cleared before it is called, so a send reached again from inside
    // the sink, or any later one, sees no sink and returns; the explicit nullptr leaves it empty
    // whatever state the move leaves behind.
    auto sink = std::move(m_sink);
    m_sink = nullptr;
    sink(std::move(answer));
}

// A text of printable ASCII without quotes or backslashes is written as it is; the library's
// writer, which escapes byte by byte, takes everything else.
std::string json_text_of(Json const& value)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        // Only when the plain run covers the whole text is it quoted as it is.
        if (plain_json_run(text) == text.size()) {
            // The bridge wraps an answer in at most this much; room for it spares a long answer a second copy.
            constexpr std::size_t envelope_room = 24;
            std::string out;
            // For a 1000-byte text this reserves 1026 bytes: the text, two quotes and the envelope
            // room.
            out.reserve(text.size() + 2 + envelope_room);
            out.append(1, '"').append(text).append(1, '"');
            return out;
        }
    }
    // Compact output (indent -1), non-ASCII left unescaped, and invalid UTF-8 replaced instead of
    // throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Joins the parts into one JSON string. For {"ab", "c"} it returns "abc" in quotes with *escaped
// false; a quote or backslash in any part sends the joined text through json_text_of and sets
// *escaped true.
std::string json_string_text(std::initializer_list<std::string_view> parts, bool* escaped)
{
    constexpr std::size_t envelope_room = 24;
    std::size_t size = 0;
    bool plain = true;
    for (auto part : parts) {
        size += part.size();
        plain = plain && plain_json_run(part) == part.size();
    }
    if (escaped)
        *escaped = !plain;
    std::string out;
    out.reserve(size + 2 + envelope_room);
    if (!plain) {
        // Whole, so that a sequence split across parts is read as one.
        for (auto part : parts)
            out.append(part);
        return json_text_of(Json(std::move(out)));
    }
    out += '"';
    for (auto part : parts)
        out.append(part);
    out += '"';
    return out;
}

void Responder::resolve(Json const& value)
{
    send({ true, json_text_of(value) });
}

void Responder::resolve_json_text(std::string json_text, std::string ahead)
{
    send({ true, std::move(json_text), std::move(ahead) });
}

void Responder::reject(Json const& value)
{
    send({ false, json_text_of(value) });
}

void Responder::reject_text(std::string_view text)
{
    reject(Json(std::string(text)));
}

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail)
{
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(detail);
    return text;
}

namespace {

// Finds the fewest %g digits that read back to the same double, so 0.1 prints as "0.1" and not as
// seventeen digits; 17 digits always round-trip, so the loop ends on a match. Whole numbers gain
// ".0": 3.0 prints "3" and becomes "3.0", while 1e20 prints "1e+20" and keeps its exponent form.
std::string float_text(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buffer[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
        if (std::strtod(buffer, nullptr) == value)
            break;
    }
    std::string text = buffer;
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

// For command "open" and key "path" this yields "invalid args `path` for command `open`: command
// open missing required key path".
std::string missing_key(std::string_view command, std::string_view key)
{
    std::string detail = "command ";
    detail.append(command).append(" missing required key ").append(key);
    return argument_error_text(command, key, detail);
}

std::string type_error(std::string_view command, std::string_view key, Json const& found, std::string_view expected)
{
    std::string detail = "invalid type: " + describe_json_value(found) + ", expected ";
    detail.append(expected);
    return argument_error_text(command, key, detail);
}

// Non-object arguments and absent keys both come back as null, so callers report either one as a
// missing key.
Json const* find_arg(CommandCall const& call, std::string_view key)
{
    if (!call.args.is_object())
        return nullptr;
    auto it = call.args.find(std::string(key));
    if (it == call.args.end())
        return nullptr;
    return &*it;
}

}

// Names the JSON type and, for scalars, its value, e.g. "integer `5`" or "floating point `2.5`";
// arrays and objects are named without their contents.
std::string describe_json_value(Json const& value)
{
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quoted_for_display(value.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

Result<std::string> read_string_arg(CommandCall const& call, std::string_view key)
{
    auto const* value = find_arg(call, key);
    if (!value)
        return Error::invalid_args(missing_key(call.name, key));
    if (!value->is_string())
        return Error::invalid_args(type_error(call.name, key, *value, "a string"));
    return value->get<std::string>();
}

// The first element that is not a string fails the whole list, and the error describes that
// element rather than the array.
Result<std::vector<std::string>> read_string_list_arg(CommandCall const& call, std::string_view key)
{
    auto const* value = find_arg(call, key);
    if (!value)
        return Error::invalid_args(missing_key(call.name, key));
    if (!value->is_array())
        return Error::invalid_args(type_error(call.name, key, *value, "a sequence"));
    std::vector<std::string> list;
    list.reserve(value->size());
    for (auto const& element : *value) {
        if (!element.is_string())
            return Error::invalid_args(type_error(call.name, key, element, "a string"));
        list.push_back(element.get<std::string>());
    }
    return list;
}

Result<std::int64_t> read_integer_arg(CommandCall const& call, std::string_view key)
{
    auto const* value = find_arg(call, key);
    if (!value)
        return Error::invalid_args(missing_key(call.name, key));
    // Unsigned first: the JSON reader counts unsigned numbers as integers too.
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        // 2^63 (9223372036854775808) is refused as out of range; 2^63 - 1 converts unchanged.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error::invalid_args(argument_error_text(call.name, key,
                "invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(integer_range_text)));
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    // Floats land here even when whole, so 1.0 is a type error rather than the integer 1.
    return Error::invalid_args(type_error(call.name, key, *value, "an integer"));
}

}
