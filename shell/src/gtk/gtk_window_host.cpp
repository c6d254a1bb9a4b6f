#include "core/window_host.hpp"
#include "gtk/automation.hpp"
#include "gtk/base64.hpp"
#include "gtk/script_message.hpp"

#include <shell/log.hpp>
#include <shell/platform.hpp>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shell {

namespace {

constexpr char const* message_handler_name = "velmora";
// The shell's own script world: page globals cannot shadow what lives there.
constexpr char const* script_world = "velmora";
// The bridge refuses longer ones; the backend refuses them before copying the text.
constexpr std::size_t max_message_chars = 16 * 1024 * 1024 + 48;

std::string origin_of(char const* uri)
{
    if (!uri)
        return {};
    std::string_view text = uri;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    auto host_end = text.find_first_of("/?#", scheme_end + 3);
    return std::string(text.substr(0, host_end));
}

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// A string variant over text it then owns, taken as it is, unchecked and uncopied: the text is
// known to be UTF-8 with no NUL inside, and `size` counts the NUL after it.
Variant string_over(char const* text, std::size_t size, GDestroyNotify release, gpointer owner)
{
    return { g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE_STRING, text, size, TRUE, release, owner)), g_variant_unref };
}

class GtkWindowHost final : public WindowHost {
public:
    ~GtkWindowHost() override = default;

    Result<void> create_window(WindowOptions options) override;
    int run_loop() override;
    void quit(int exit_code) override;
    void post_to_ui(UniqueFunction<void()> job) override;
    void post_channel_message(std::uint64_t channel, std::string json_text) override;
    void post_channel_bytes(std::uint64_t channel, std::vector<std::uint8_t> bytes, UniqueFunction<void()> delivered) override;

private:
    // Calls one hook of the shell's world in the current document, if it is still the one
    // bound when the delivery was posted; `done` runs once the page has it or it was dropped.
    void deliver(std::uint64_t generation, char const* body, GVariantDict* dict, UniqueFunction<void()> done);
    std::string own_document() { return m_view && m_committed_origin == m_options.own_origin ? m_options.document_name() : std::string(); }

    struct Outgoing {
        std::uint64_t generation;
        std::uint64_t channel;
        // The message as the page's hook takes it: "m" JSON text, "b" base64 bytes.
        char kind;
        Variant data;
        UniqueFunction<void()> delivered;
    };
    void enqueue(Outgoing message);
    void drain_outbox();

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    void save_screenshot(std::string path);

    WindowOptions m_options;
    GtkWidget* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
    // The origin of the document the view shows now; channel data goes to no other.
    std::string m_committed_origin;
    // Counts committed documents; a delivery posted under one count is dropped under another.
    std::atomic<std::uint64_t> m_generation { 0 };
    WebKitWebContext* m_context { nullptr };
    GMainLoop* m_loop { nullptr };
    int m_exit_code { 0 };
    bool m_screenshot_taken { false };
    std::thread::id m_main_thread;
    // Channel messages waiting for the main loop; all that gathered before it runs cross in one call.
    std::mutex m_outbox_mutex;
    std::vector<Outgoing> m_outbox;
    bool m_outbox_scheduled { false };
};

Result<void> GtkWindowHost::create_window(WindowOptions options)
{
    m_options = std::move(options);
    m_main_thread = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr))
        return Error::generic("cannot open a display: the window system is not available");

    auto* data_manager = webkit_website_data_manager_new(
        "base-data-directory", m_options.data_dir.c_str(),
        "base-cache-directory", (m_options.data_dir + "/cache").c_str(),
        nullptr);
    m_context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);

    webkit_web_context_register_uri_scheme(m_context, m_options.scheme.c_str(), on_scheme_request, this, nullptr);
    auto* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, m_options.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, m_options.scheme.c_str());

    auto* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler_name, script_world);
    g_signal_connect(content, "script-message-with-reply-received::velmora", G_CALLBACK(on_message), this);
    // Only the program's own pages get the scripts, and with them the token that every bridge
    // message must carry; the handler lives in the shell's world, so a page elsewhere has
    // nothing to post to.
    auto allow_pattern = m_options.own_origin + "/*";
    char const* allow_list[] = { allow_pattern.c_str(), nullptr };
    // The allow-list ignores port and case; the scripts check the exact origin themselves.
    auto* bridge = webkit_user_script_new_for_world(m_options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, script_world, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    for (auto const& source : m_options.page_scripts) {
        auto* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    bool automation = gtk::automation_requested();
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", m_context,
        "user-content-manager", content,
        "is-controlled-by-automation", automation ? TRUE : FALSE,
        nullptr));
    gtk::attach_automation(m_context, content, m_view, m_options.config.title.c_str());
    g_object_unref(content);

    auto* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("VELMORA_DEVTOOLS") != nullptr);

    auto const& window = m_options.config;
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), window.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(m_window), window.decorations);
    gtk_window_set_deletable(GTK_WINDOW(m_window), window.closable);
    gtk_window_set_accept_focus(GTK_WINDOW(m_window), window.focus);
    auto width = static_cast<int>(window.width);
    auto height = static_cast<int>(window.height);
    gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
    if (!window.resizable) {
        // A window that cannot be resized is also one a window manager will not maximise.
        gtk_widget_set_size_request(GTK_WIDGET(m_view), width, height);
        gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    }
    if (!window.maximizable) {
        // The window manager then offers no maximise action, whatever the window's size rules.
        g_signal_connect(m_window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
            gdk_window_set_functions(gtk_widget_get_window(widget), GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
        }), nullptr);
    }
    if (window.center)
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);

    auto const& icon = m_options.icon;
    if (icon.width > 0 && icon.rgba.size() == std::size_t(icon.width) * icon.height * 4) {
        auto* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
        auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
            static_cast<int>(icon.width), static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
        gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // A page or an automation session asking to close the view closes the window.
    g_signal_connect_swapped(m_view, "close", G_CALLBACK(gtk_widget_destroy), m_window);

    webkit_web_view_load_uri(m_view, m_options.start_url.c_str());
    if (window.visible)
        gtk_widget_show_all(m_window);
    return {};
}

int GtkWindowHost::run_loop()
{
    m_loop = g_main_loop_new(nullptr, FALSE);
    // A termination request ends the loop as closing the window does, so the plugins stop.
    // GLib's handlers take over from the start-up's here; a request that the start-up's only
    // noted is looked at after they are in place, so none falls between the two.
    for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
        g_unix_signal_add(signal, [](gpointer self) -> gboolean {
            static_cast<GtkWindowHost*>(self)->quit(0);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    if (termination_requested())
        return 0;
    g_main_loop_run(m_loop);
    return m_exit_code;
}

void GtkWindowHost::quit(int exit_code)
{
    m_exit_code = exit_code;
    if (m_loop)
        g_main_loop_quit(m_loop);
}

void GtkWindowHost::on_destroy(GtkWidget*, gpointer self)
{
    auto* host = static_cast<GtkWindowHost*>(self);
    host->m_window = nullptr;
    host->m_view = nullptr;
    ++host->m_generation;
    host->quit(0);
}

gboolean GtkWindowHost::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer)
{
    log(LogLevel::Error, "velmora::window", std::string("the page's process ended (") + (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory") + "); reloading");
    webkit_web_view_reload(view);
    return TRUE;
}

void GtkWindowHost::post_to_ui(UniqueFunction<void()> job)
{
    // Always queued on the main loop, never run in place: a caller on another thread, or one
    // in the middle of a signal handler, must not touch WebKit from where it stands.
    auto* heap = new UniqueFunction<void()>(std::move(job));
    g_idle_add_full(G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<UniqueFunction<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<UniqueFunction<void()>*>(data); });
}

void GtkWindowHost::deliver(std::uint64_t generation, char const* body, GVariantDict* dict, UniqueFunction<void()> done)
{
    auto document = own_document();
    if (generation != m_generation.load() || document.empty()) {
        g_variant_dict_clear(dict);
        if (done)
            done();
        return;
    }
    g_variant_dict_insert(dict, "doc", "s", document.c_str());
    // The call does not sink a floating argument: sunk and released here, or it leaks.
    auto* arguments = g_variant_ref_sink(g_variant_dict_end(dict));
    auto* heap = new UniqueFunction<void()>(std::move(done));
    webkit_web_view_call_async_javascript_function(m_view, body, -1, arguments, script_world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<UniqueFunction<void()>> done(static_cast<UniqueFunction<void()>*>(data));
            auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value)
                g_object_unref(value);
            if (*done)
                (*done)();
        },
        heap);
    g_variant_unref(arguments);
}

void GtkWindowHost::post_channel_message(std::uint64_t channel, std::string json_text)
{
    Variant data { g_variant_ref_sink(g_variant_new_string(json_text.c_str())), g_variant_unref };
    enqueue({ m_generation.load(), channel, 'm', std::move(data), {} });
}

// Script calls take numbers, texts and maps only, so bytes travel as base64 text, made here on
// the sender's thread so the UI thread only hands it on. Printable text could cross as it is,
// a character a byte, but the page (WebKitGTK 2.50) turns such a string into bytes four to six times slower
// than it decodes base64 of the same bytes: of a 16 MiB body, about 90 ms against 20.
void GtkWindowHost::post_channel_bytes(std::uint64_t channel, std::vector<std::uint8_t> bytes, UniqueFunction<void()> delivered)
{
    auto generation = m_generation.load();
    auto* text = new std::string(gtk::base64_text(bytes.data(), bytes.size()));
    std::vector<std::uint8_t>().swap(bytes);
    auto data = string_over(text->c_str(), text->size() + 1, [](gpointer owner) { delete static_cast<std::string*>(owner); }, text);
    enqueue({ generation, channel, 'b', std::move(data), std::move(delivered) });
}

void GtkWindowHost::enqueue(Outgoing message)
{
    {
        std::lock_guard lock(m_outbox_mutex);
        m_outbox.push_back(std::move(message));
        if (m_outbox_scheduled)
            return;
        m_outbox_scheduled = true;
    }
    post_to_ui([this] { drain_outbox(); });
}

namespace {

// Large pieces go one call each, so the sender can refill its window as each is taken
// instead of waiting for a whole batch.
constexpr std::size_t max_batch_chars = 64 * 1024;
constexpr std::size_t max_batch_messages = 64;

}

// The page-side transport turns bytes back into one Uint8Array. Messages reach the page in
// the order they are posted; those queued together go in one call, each still its own
// message, and each is counted as taken once the page has taken the whole call.
void GtkWindowHost::drain_outbox()
{
    std::vector<Outgoing> queued;
    {
        std::lock_guard lock(m_outbox_mutex);
        queued.swap(m_outbox);
        m_outbox_scheduled = false;
    }
    std::size_t next = 0;
    while (next < queued.size()) {
        auto generation = queued[next].generation;
        bool current = generation == m_generation.load() && !own_document().empty();
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        std::string list = "[";
        std::vector<UniqueFunction<void()>> done;
        std::size_t chars = 0;
        std::size_t count = 0;
        for (; next < queued.size() && queued[next].generation == generation && count < max_batch_messages
             && (count == 0 || chars < max_batch_chars);
             ++next, ++count) {
            auto& message = queued[next];
            if (message.delivered)
                done.push_back(std::move(message.delivered));
            if (!current)
                continue;
            auto n = std::to_string(count);
            g_variant_dict_insert(&dict, ("c" + n).c_str(), "t", static_cast<guint64>(message.channel));
            gsize size = 0;
            g_variant_get_string(message.data.get(), &size);
            chars += size;
            g_variant_dict_insert_value(&dict, ("d" + n).c_str(), message.data.get());
            message.data.reset();
            if (count > 0)
                list += ',';
            list.append("[\"").append(1, message.kind).append("\",c").append(n).append(",d").append(n);
            list += ']';
        }
        list += ']';
        UniqueFunction<void()> all_done;
        if (!done.empty()) {
            all_done = [done = std::move(done)]() mutable {
                for (auto& one : done)
                    one();
            };
        }
        if (!current) {
            g_variant_dict_clear(&dict);
            if (all_done)
                all_done();
            continue;
        }
        auto body = "return window.__VELMORA_BYTES__ && window.__VELMORA_BYTES__.batch(doc, " + list + ");";
        deliver(generation, body.c_str(), &dict, std::move(all_done));
    }
}

void GtkWindowHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self)
{
    auto* host = static_cast<GtkWindowHost*>(self);
    auto const* uri = webkit_uri_scheme_request_get_uri(request);
    // Another port or another spelling of the host is another origin: no page, no scripts.
    if (origin_of(uri) != host->m_options.own_origin) {
        auto* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page at this address");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto response = host->m_options.serve(uri);

    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    auto* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
        [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, body);
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* scheme_response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_object_unref(stream);
    g_bytes_unref(bytes);

    webkit_uri_scheme_response_set_status(scheme_response, static_cast<guint>(response.status),
        response.status == 200 ? "OK" : "Internal Server Error");
    webkit_uri_scheme_response_set_content_type(scheme_response, response.content_type.c_str());
    // Without explicit headers the page's fetch() sees no content-type at all.
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);
    webkit_uri_scheme_request_finish_with_response(request, scheme_response);
    g_object_unref(scheme_response);
}

// TRUE tells WebKit the reply is ours to send, now or later.
gboolean GtkWindowHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self)
{
    auto* host = static_cast<GtkWindowHost*>(self);
    webkit_script_message_reply_ref(reply);
    // Holds only the reply, which WebKit's reply API keeps alive for as long as it is referenced;
    // no value or context of the message outlives this handler.
    UniqueFunction<void(std::string)> answer = [host, reply](std::string text) {
        // The answer travels as the reply's message text, which WebKit copies: a value would
        // have to live in a script context, and the one the message came in belongs to
        // WebKit, which may release it long before a deferred answer is ready.
        auto send = [reply, text = std::move(text)]() {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
            webkit_script_message_reply_unref(reply);
        };
        // On the main thread the reply object may be used wherever we stand, the signal
        // included; from any other thread it waits for the main loop.
        if (std::this_thread::get_id() == host->m_main_thread)
            send();
        else
            host->post_to_ui(std::move(send));
    };
    auto message = gtk::read_script_message(value, max_message_chars);
    host->m_options.on_message(message.text(), message.fault, std::move(answer));
    return TRUE;
}

void GtkWindowHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self)
{
    auto* host = static_cast<GtkWindowHost*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) {
        host->m_committed_origin = origin_of(webkit_web_view_get_uri(view));
        ++host->m_generation;
        host->m_options.on_document_changed(host->m_committed_origin);
    }
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto const* uri = webkit_web_view_get_uri(view);
    log(LogLevel::Debug, "velmora::window", std::string("loaded ") + (uri ? uri : ""));
    char const* screenshot = std::getenv("VELMORA_SCREENSHOT");
    if (screenshot && *screenshot && !host->m_screenshot_taken) {
        host->m_screenshot_taken = true;
        // Give the page a moment to render its first frame after the load ends.
        auto* path = new std::string(screenshot);
        g_timeout_add_full(G_PRIORITY_DEFAULT, 1500, [](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<GtkWindowHost*, std::string*>*>(data);
            pair->first->save_screenshot(*pair->second);
            return G_SOURCE_REMOVE;
        }, new std::pair<GtkWindowHost*, std::string*>(host, path), [](gpointer data) {
            auto* pair = static_cast<std::pair<GtkWindowHost*, std::string*>*>(data);
            delete pair->second;
            delete pair;
        });
    }
}

void GtkWindowHost::save_screenshot(std::string path)
{
    if (!m_view)
        return;
    auto* target = new std::string(std::move(path));
    webkit_web_view_get_snapshot(m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::string> file(static_cast<std::string*>(data));
            GError* error = nullptr;
            auto* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!surface) {
                log(LogLevel::Error, "velmora::window", std::string("screenshot failed: ") + (error ? error->message : "unknown error"));
                g_clear_error(&error);
                return;
            }
            auto status = cairo_surface_write_to_png(surface, file->c_str());
            cairo_surface_destroy(surface);
            if (status == CAIRO_STATUS_SUCCESS)
                log(LogLevel::Info, "velmora::window", "screenshot saved to " + *file);
            else
                log(LogLevel::Error, "velmora::window", "screenshot could not be written to " + *file);
        },
        target);
}

}

std::unique_ptr<WindowHost> make_window_host()
{
    return std::make_unique<GtkWindowHost>();
}

}
