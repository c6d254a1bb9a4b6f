/*
 * Turns the page's four fetch commands into calls on one FetchEngine. A "fetch" call is checked
 * field by field and turned into a FetchRequest: method, headers, body and limits are validated,
 * the URL is normalised by libcurl and tested against the granted scopes before any connection,
 * and a proxy the page names is refused. The other three commands carry a handle that an earlier
 * fetch or send returned, and pass it to the engine. Until setup has started the engine, each of
 * the four commands is rejected. Whether a response or body may go ahead is decided per call, by
 * asking the app's authority about the send and read commands.
 */
#include "plugins/http/http_plugin.hpp"

#include "core/window_host.hpp"
#include "plugins/http/curl_url.hpp"
#include "plugins/http/fetch_engine.hpp"
#include "plugins/http/url_scope.hpp"

#include <shell/app.hpp>
#include <shell/log.hpp>
#include <shell/text.hpp>

#include <curl/curl.h>

#include <algorithm>

namespace shell {

namespace {

// The key under which the fetch command carries its options; a missing key or a value that is not
// a map rejects the call.
constexpr std::string_view config_key = "clientConfig";
// Full command names put to the authority in may_send and may_read_bodies; handle matches the
// short names instead.
constexpr std::string_view send_command = "plugin:http|fetch_send";
constexpr std::string_view read_body_command = "plugin:http|fetch_read_body";
// Joined to the app's local data folder in setup to give the cookie jar's path.
constexpr std::string_view cookie_file_name = ".cookies";

// Accepts the characters HTTP allows in a token; both method names and header names are checked
// with it.
bool is_token_character(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    // An empty text is not a token, so an empty method or header name is refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_character);
}

// ASCII-only upper-casing: bytes outside a to z, including non-ASCII ones, are left as they are,
// so no locale changes the result.
std::string upper(std::string text)
{
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Strips only spaces and tabs, the whitespace HTTP allows around a header value; CR and LF stay,
// so the caller can still find and refuse them.
std::string_view trim_http_space(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Wraps the options map of one command so that every error names the command and the options key
// in the same format.
struct ConfigReader {
    std::string_view command;
    Json const& config;

    Error error(std::string_view detail) const { return Error::invalid_args(argument_error_text(command, config_key, detail)); }
    Error type_error(std::string_view field, Json const& found, std::string_view expected) const
    {
        return error("field `" + std::string(field) + "`: invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
    }
    // Null counts as absent: the page serialises unset options either way.
    Json const* optional(std::string_view field) const
    {
        auto it = config.find(std::string(field));
        return it == config.end() || it->is_null() ? nullptr : &*it;
    }
    // Takes either JSON integer form as long as it is not negative; floats, texts and negative
    // numbers give a type error that names the field.
    Result<std::uint64_t> count(std::string_view field, Json const& value) const
    {
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>();
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return type_error(field, value, "a non-negative integer");
    }
};

// The address as libcurl will request it, so that the scope sees exactly what is sent.
Result<std::string> normalised_http_url(std::string const& text)
{
    CurlUrl owned(curl_url());
    auto* handle = owned.get();
    if (!handle)
        return Error::generic("the HTTP client cannot parse addresses");
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return Error::invalid_args("the address " + text + " is not a valid URL");
    // The scheme is read back after parsing, so only http and https pass even though any scheme
    // parses.
    auto scheme = url_part(handle, CURLUPART_SCHEME);
    if (scheme != "http" && scheme != "https")
        return Error::invalid_args("the address " + text + " is not an http or https URL");
    auto normalised = url_part(handle, CURLUPART_URL);
    if (!normalised)
        return Error::invalid_args("the address " + text + " is not a valid URL");
    return *normalised;
}

// A proxy option: a URL text or {"url": text}, for every scheme ("all") or one of them.
Result<std::optional<std::string>> read_proxy(ConfigReader const& reader, Json const& proxy, std::string_view scheme)
{
    if (!proxy.is_object())
        return reader.type_error("proxy", proxy, "a map");
    for (auto key : { scheme, std::string_view("all") }) {
        auto it = proxy.find(std::string(key));
        if (it == proxy.end() || it->is_null())
            continue;
        if (it->is_string())
            return std::optional<std::string>(it->get<std::string>());
        if (it->is_object()) {
            auto url = it->find("url");
            if (url != it->end() && url->is_string())
                return std::optional<std::string>(url->get<std::string>());
        }
        return reader.type_error("proxy." + std::string(key), *it, "a URL text or a map with `url`");
    }
    // Neither key is set: no proxy was asked for.
    return std::optional<std::string>();
}

// Fields are checked in a fixed order and the first problem rejects the whole call; the result
// also carries the caller's origin, document and scopes, which the engine checks each redirect hop
// against.
Result<FetchRequest> read_fetch_request(CommandCall const& call, GrantedScopes const& scopes)
{
    // A non-object args and a missing key give the same missing-key error.
    auto it = call.args.is_object() ? call.args.find(std::string(config_key)) : call.args.end();
    if (!call.args.is_object() || it == call.args.end())
        return Error::invalid_args(argument_error_text(call.name, config_key,
            "command " + call.name + " missing required key " + std::string(config_key)));
    auto const& config = *it;
    ConfigReader reader { call.name, config };
    if (!config.is_object())
        return reader.error("invalid type: " + describe_json_value(config) + ", expected a map");

    FetchRequest request;
    // Method and url are required; every other field is optional, and null counts as absent.
    auto const* method = reader.optional("method");
    if (!method)
        return reader.error("missing field `method`");
    if (!method->is_string())
        return reader.type_error("method", *method, "a string");
    request.method = method->get<std::string>();
    // Only a token may be a method, which keeps spaces and line breaks out of the request line.
    if (!is_token(request.method))
        return reader.error("`" + request.method + "` is not an HTTP method");
    // Only the six standard methods are upper-cased: "get" becomes "GET", while "patch" is kept as
    // written because PATCH is not in the list. The forbidden methods are matched on the
    // upper-cased form, so "connect" is refused too.
    auto normal = upper(request.method);
    for (std::string_view standard : { "DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT" }) {
        if (normal == standard)
            request.method = normal;
    }
    if (normal == "CONNECT" || normal == "TRACE" || normal == "TRACK")
        return Error::denied("the method " + normal + " is not allowed");

    auto const* url = reader.optional("url");
    if (!url)
        return reader.error("missing field `url`");
    if (!url->is_string())
        return reader.type_error("url", *url, "a string");
    auto normalised = normalised_http_url(url->get<std::string>());
    if (normalised.is_error())
        return normalised.release_error();
    request.url = normalised.release_value();
    // Refused before any connection is made.
    if (!url_in_scope(request.url, scopes.command, scopes.global))
        return Error::denied("the address " + url->get<std::string>() + " is outside the allowed scope");

    if (auto const* headers = reader.optional("headers")) {
        if (!headers->is_array())
            return reader.type_error("headers", *headers, "a sequence");
        // Each entry must be a two-element array of texts. The value is trimmed first, so ["X-A",
        // "  b\t"] is stored as ("X-A", "b").
        for (auto const& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return reader.type_error("headers", pair, "a [name, value] pair of texts");
            auto name = pair[0].get<std::string>();
            auto value = std::string(trim_http_space(pair[1].get<std::string>()));
            if (!is_token(name))
                return reader.error("`" + name + "` is not a header name");
            // The explicit length 3 keeps the NUL in the search set, where a plain literal would
            // end before it. Refusing CR and LF stops a value from adding header lines of its own.
            if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
                return reader.error("the header `" + name + "` has a line break or a NUL in its value");
            request.headers.emplace_back(std::move(name), std::move(value));
        }
    }

    if (auto const* data = reader.optional("data")) {
        if (!data->is_array())
            return reader.type_error("data", *data, "a sequence of bytes");
        // The body arrives as a JSON array of integers, each from 0 to 255: 256, -1 and 1.5 are
        // refused.
        request.body.reserve(data->size());
        for (auto const& byte : *data) {
            if (!byte.is_number_integer() || byte.get<std::int64_t>() < 0 || byte.get<std::int64_t>() > 255)
                return reader.type_error("data", byte, "a byte from 0 to 255");
            request.body.push_back(static_cast<std::uint8_t>(byte.get<std::int64_t>()));
        }
    }

    if (auto const* limit = reader.optional("maxRedirections")) {
        auto count = reader.count("maxRedirections", *limit);
        if (count.is_error())
            return count.release_error();
        // Capped at 1000: a page asking for 5000 gets 1000, and 0 stays 0, which hands any
        // redirect to the page.
        request.max_redirections = static_cast<std::uint32_t>(std::min<std::uint64_t>(count.value(), 1000));
    }
    if (auto const* timeout = reader.optional("connectTimeout")) {
        auto count = reader.count("connectTimeout", *timeout);
        if (count.is_error())
            return count.release_error();
        // Zero leaves the timeout unset; larger values are capped at one day, 86,400,000 ms.
        if (count.value() > 0)
            request.connect_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(count.value(), 24ull * 3600 * 1000));
    }
    if (auto const* proxy = reader.optional("proxy")) {
        // The scheme of the normalised URL picks which proxy key applies.
        auto scheme = request.url.starts_with("https:") ? "https" : "http";
        auto chosen = read_proxy(reader, *proxy, scheme);
        if (chosen.is_error())
            return chosen.release_error();
        // A proxy the page names would receive the session cookie and could reach any host,
        // past the URL scope; proxies come from the environment only.
        if (chosen.value())
            return Error::denied("a request may not name its own proxy; the environment's proxy settings apply");
    }
    // A danger value that is not a map is ignored without error; flags that are set are only
    // logged and change nothing.
    if (auto const* danger = reader.optional("danger"); danger && danger->is_object()) {
        // Certificates and host names are always verified: an option that turns that off
        // would let anyone on the network read the session.
        for (auto key : { "acceptInvalidCerts", "acceptInvalidHostnames" }) {
            auto flag = danger->find(key);
            if (flag != danger->end() && flag->is_boolean() && flag->get<bool>())
                log(LogLevel::Warn, "velmora::http", std::string("ignored `danger.") + key + "`: TLS is always verified");
        }
    }

    // Filled in last, once every check has passed.
    request.origin = call.origin;
    request.document = call.document;
    request.scopes = scopes;
    return request;
}

// A channel as the page serialises it: {"__channel": id}.
std::optional<std::uint64_t> channel_id(Json const& value)
{
    // Unsigned and non-negative signed JSON integers are both accepted, as in ConfigReader::count;
    // anything else means the value is not a channel.
    if (!value.is_object())
        return std::nullopt;
    auto it = value.find("__channel");
    if (it == value.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// Handles the page never had stay unknown, so a negative one is refused like any other.
Result<std::uint64_t> read_handle(CommandCall const& call)
{
    auto rid = read_integer_arg(call, "rid");
    if (rid.is_error())
        return rid.release_error();
    if (rid.value() < 0)
        return Error::not_found("no request with the handle " + std::to_string(rid.value()));
    return static_cast<std::uint64_t>(rid.value());
}

// Only a page that could read the body itself gets it ahead.
bool may_read_bodies(CommandCall const& call)
{
    // Both checks need an app with an authority; without one, nothing goes ahead.
    return call.app && call.app->context().authority
        && !call.app->context().authority->admit(read_body_command, true, call.window_label).is_error();
}

bool may_send(CommandCall const& call)
{
    // A send answered ahead also carries its body ahead, so the read command must be admitted as
    // well as the send.
    return may_read_bodies(call) && !call.app->context().authority->admit(send_command, true, call.window_label).is_error();
}

}

HttpPlugin::HttpPlugin() = default;

HttpPlugin::HttpPlugin(HttpPluginOptions options)
    : m_options(std::move(options))
{
}

HttpPlugin::~HttpPlugin() = default;

Result<void> HttpPlugin::setup(App& app)
{
    FetchEngineOptions options;
    // The jar is kept per app, in its local data folder; cookie_writer stays unset, so the engine
    // writes this file.
    options.cookie_file = app.paths().local_data_dir / std::string(cookie_file_name);
    options.window_bytes = m_options.window_bytes;
    // Clamped into [1, window_bytes]: a piece of 4096 with a window of 1024 becomes 1024, and 0
    // becomes 1, so one message never exceeds what one response may hold.
    options.piece_bytes = std::max<std::size_t>(1, std::min(m_options.piece_bytes, m_options.window_bytes));
    options.ca_bundle = m_options.ca_bundle;
    options.cookie_save_spacing = m_options.cookie_save_spacing;
    // The sink and after_messages hold the window host by reference, so the engine must be stopped
    // while the host still exists.
    options.sink = [&host = app.host()](std::uint64_t channel, std::vector<std::uint8_t> message, UniqueFunction<void()> delivered) {
        host.post_channel_bytes(channel, std::move(message), std::move(delivered));
    };
    options.send_ahead_wait = m_options.send_ahead_wait;
    // A job posted after messages runs after they reach the page: the window host's rule for
    // what one thread posts.
    options.after_messages = [&host = app.host()](UniqueFunction<void()> job) { host.post_to_ui(std::move(job)); };
    auto engine = FetchEngine::start(std::move(options));
    if (engine.is_error())
        return engine.release_error();
    // Set only on success; after a failed start m_engine stays empty and each fetch command is
    // rejected.
    m_engine = engine.release_value();
    return {};
}

bool HttpPlugin::handle(std::string_view command, CommandCall& call, GrantedScopes const& scopes)
{
    // Other commands return false and stay with whoever else handles them; from here on every path
    // answers the responder and returns true.
    if (command != "fetch" && command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel")
        return false;
    // m_engine is empty before setup and after a failed start.
    if (!m_engine) {
        call.responder.reject_text("the HTTP client is not running");
        return true;
    }

    if (command == "fetch") {
        auto request = read_fetch_request(call, scopes);
        if (request.is_error()) {
            call.responder.reject_text(request.error().message);
            return true;
        }
        // may_send is decided for each call, from the window that made it.
        m_engine->fetch(request.release_value(), std::move(call.responder), may_send(call));
        return true;
    }

    // The three other commands name a handle in "rid"; a bad one is rejected before the engine
    // sees it.
    auto rid = read_handle(call);
    if (rid.is_error()) {
        call.responder.reject_text(rid.error().message);
        return true;
    }
    if (command == "fetch_send") {
        m_engine->send(rid.value(), std::move(call.responder), may_read_bodies(call));
    } else if (command == "fetch_read_body") {
        // The channel comes as {"__channel": id}; a missing key and a wrong shape get different
        // messages.
        auto it = call.args.find("streamChannel");
        if (it == call.args.end()) {
            call.responder.reject_text(argument_error_text(call.name, "streamChannel", "command " + call.name + " missing required key streamChannel"));
            return true;
        }
        auto channel = channel_id(*it);
        if (!channel) {
            call.responder.reject_text(argument_error_text(call.name, "streamChannel", "invalid type: " + describe_json_value(*it) + ", expected a channel"));
            return true;
        }
        m_engine->read_body(rid.value(), *channel, std::move(call.responder));
    } else {
        // Cancel answers null whether or not the handle was known, since the engine ignores
        // unknown handles.
        m_engine->cancel(rid.value());
        call.responder.resolve(nullptr);
    }
    return true;
}

std::size_t HttpPlugin::peak_buffered_bytes() const
{
    // Each counter reads zero before setup or after a failed start.
    return m_engine ? m_engine->peak_buffered_bytes() : 0;
}

std::size_t HttpPlugin::live_transfers() const
{
    return m_engine ? m_engine->live_transfers() : 0;
}

std::size_t HttpPlugin::ready_responses() const
{
    return m_engine ? m_engine->ready_responses() : 0;
}

std::size_t HttpPlugin::cookie_writes() const
{
    return m_engine ? m_engine->cookie_writes() : 0;
}

// A new document number abandons the transfers of every earlier document, whose page can no longer
// read them.
void HttpPlugin::document_changed(std::uint64_t document)
{
    if (m_engine)
        m_engine->abandon_documents_before(document);
}

void HttpPlugin::stop()
{
    if (m_engine)
        m_engine->stop();
}

}
