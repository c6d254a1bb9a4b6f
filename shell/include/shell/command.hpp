#pragma once

#include <shell/result.hpp>
#include <shell/unique_function.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace shell {

using Json = nlohmann::json;

// One answer to one call: `ok` tells resolve from reject, `json` is the JSON text of the value.
struct Answer {
    bool ok { false };
    std::string json;
    // JSON text of an answer given ahead of a later call, which the window's transport keeps and
    // answers that call with itself; empty for none.
    std::string ahead;
};

// The JSON text an answer carries. Bytes that are no UTF-8 come out replaced, never thrown:
// they may come straight from a server.
std::string json_text_of(Json const& value);
// The JSON text of the string the parts make together; printable ASCII without quotes or
// backslashes is written as it is, in one pass. `escaped`, when given, is false exactly then.
std::string json_string_text(std::initializer_list<std::string_view> parts, bool* escaped = nullptr);

// Hands a call's answer back to the page. Move-only, usable from any thread, and answers
// exactly once: the first answer wins, a later one is ignored, and a responder destroyed
// unanswered rejects, so no forgotten path can leave the page waiting.
class Responder {
public:
    using Sink = UniqueFunction<void(Answer)>;

    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder();

    void resolve(Json const& value);
    void resolve_json_text(std::string json_text, std::string ahead = {});
    void reject(Json const& value);
    // A rejection carrying a display text: the JSON string literal of `text`.
    void reject_text(std::string_view text);
    // Resolves with the value, or rejects with the error's display text.
    template<typename T>
    void settle(Result<T> result)
    {
        if (result.is_error())
            return reject_text(result.error().message);
        if constexpr (std::is_void_v<T>)
            resolve(nullptr);
        else
            resolve(Json(result.release_value()));
    }

    bool answered() const { return !m_sink; }

    static constexpr std::string_view abandoned_text = "the command ended without an answer";

private:
    void send(Answer answer);
    Sink m_sink;
};

class App;

struct CommandCall {
    std::string name;
    Json args = Json::object();
    // The calling page's origin as the shell saw it ("velmora://localhost"), never as the page says.
    std::string origin;
    std::string window_label;
    // The document that sent the call, as the window numbers them; 0 for none of the program's.
    std::uint64_t document { 0 };
    App* app { nullptr };
    Responder responder;
};

// Reads one named argument with the texts the page expects on a missing or ill-typed key.
Result<std::string> read_string_arg(CommandCall const& call, std::string_view key);
Result<std::vector<std::string>> read_string_list_arg(CommandCall const& call, std::string_view key);
Result<std::int64_t> read_integer_arg(CommandCall const& call, std::string_view key);

// What an argument error says was expected of a number.
inline constexpr std::string_view integer_range_text = "an integer from -9223372036854775808 to 9223372036854775807";
inline constexpr std::string_view whole_number_32_text = "a whole number from 0 to 4294967295";

// "invalid args `KEY` for command `NAME`: DETAIL"
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view detail);
// The JSON reader's description of a value found where another type was expected: "integer `5`", "map", ...
std::string describe_json_value(Json const& value);

}
