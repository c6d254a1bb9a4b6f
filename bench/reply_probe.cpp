// What a script message's reply value carries from native code into a script world, and how
// fast: a Uint8Array, an ArrayBuffer, bytes packed two to a UTF-16 code unit, and base64 text,
// beside the same bytes pushed as base64 arguments of script calls.
// Every value is built in the message's own context inside its signal: a value from a
// context of our own aborted the program once WebKit's conversion had to flatten a string,
// and such a context made before the first web view kept that view from loading at all.
//   reply_probe [MiB]      prints one line: REPLY_PROBE {json}
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One byte over 256 KiB, so every piece has an odd length. Packing two bytes to a code unit then
// leaves a final unit holding a single byte.
constexpr std::size_t piece = 256 * 1024 + 1;

// Gives the same bytes for a given piece number, and the page recomputes the formula to check
// samples. For piece 1: byte 0 is 7, and byte 256 is (7 + 7936 + 1) mod 256 = 8.
std::vector<std::uint8_t> piece_bytes(int number)
{
    std::vector<std::uint8_t> bytes(piece);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(number * 7 + i * 31 + (i >> 8));
    return bytes;
}

JSCValue* reply_value(JSCContext* context, std::string const& kind, int number)
{
    auto bytes = piece_bytes(number);
    if (kind == "base64") {
        auto* text = g_base64_encode(bytes.data(), bytes.size());
        auto* value = jsc_value_new_string(context, text);
        g_free(text);
        return value;
    }
    if (kind == "packed") {
        // The count rounds up, so 262145 bytes need 131073 units.
        auto count = (bytes.size() + 1) / 2;
        auto* units = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT16, count);
        gsize length = 0;
        auto* storage = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(units, &length));
        // The last storage byte lies past the piece, and the copy below never writes it, so it is
        // zeroed here to keep the final unit's spare half defined.
        storage[count * 2 - 1] = 0;
        std::memcpy(storage, bytes.data(), bytes.size());
        // The string is built 32768 units at a time, keeping each apply call's argument count
        // bounded. The function is evaluated in the message's own context.
        auto* pack = jsc_context_evaluate(context,
            "(u) => { let s = ''; for (let i = 0; i < u.length; i += 32768) s += String.fromCharCode.apply(null, u.subarray(i, i + 32768)); return s; }", -1);
        auto* value = jsc_value_function_call(pack, JSC_TYPE_VALUE, units, G_TYPE_NONE);
        g_object_unref(pack);
        g_object_unref(units);
        return value;
    }
    // Small, since an object with one property per byte is slow to carry.
    auto* typed = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, 4096);
    gsize length = 0;
    std::memcpy(jsc_value_typed_array_get_data(typed, &length), bytes.data(), 4096);
    if (kind == "uint8array")
        return typed;
    // The arraybuffer kind returns the typed array's underlying buffer. The typed array's own
    // reference is then dropped.
    auto* buffer = jsc_value_typed_array_get_buffer(typed);
    g_object_unref(typed);
    return buffer;
}

// The peer: pieces pushed as base64 arguments of script calls, four in flight, as the window
// backend delivers channel messages.
struct Pusher {
    // A heap object shared by every callback of one push request. sent counts pieces started, done
    // counts pieces finished, and the callback that finishes the last piece deletes it.
    WebKitWebView* view;
    int pieces;
    int sent = 0;
    int done = 0;
};

void push(Pusher* pusher)
{
    auto bytes = piece_bytes(pusher->sent++);
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The variant takes ownership of the encoded string, so it is not freed separately.
    g_variant_dict_insert_value(&dict, "data", g_variant_new_take_string(g_base64_encode(bytes.data(), bytes.size())));
    // Sinking the floating reference keeps the arguments alive through the call; they are released
    // after it.
    auto* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
    // Calls window.__piece in the "probe" world, the same world the page script runs in, with the
    // piece as the argument named data.
    webkit_web_view_call_async_javascript_function(pusher->view, "window.__piece(data)", -1, arguments, "probe", nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* pusher = static_cast<Pusher*>(data);
            if (auto* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
                g_object_unref(value);
            // Each finished piece starts the next one while any remain, keeping up to four calls
            // in flight until all are sent.
            if (++pusher->done == pusher->pieces)
                delete pusher;
            else if (pusher->sent < pusher->pieces)
                push(pusher);
        },
        pusher);
    g_variant_unref(arguments);
}

gboolean on_take(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view)
{
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
    // Requests read "KIND N", for example "base64 3", or "push COUNT" to start the pushed peer.
    std::string request = text.get();
    auto space = request.find(' ');
    if (request.starts_with("push ")) {
        auto* pusher = new Pusher { WEBKIT_WEB_VIEW(view), std::atoi(request.c_str() + space + 1) };
        for (int i = 0; i < 4 && pusher->sent < pusher->pieces; ++i)
            push(pusher);
        // The page does not await this message's reply. Its pieces arrive through the __piece
        // calls instead.
        return FALSE;
    }
    // The answer is built in the message value's own context, inside this signal, as the file's
    // opening comment requires.
    auto* answer = reply_value(jsc_value_get_context(value), request.substr(0, space), std::atoi(request.c_str() + space + 1));
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)), g_free);
    std::printf("REPLY_PROBE %s\n", text.get());
    std::fflush(stdout);
    // The report is the page's last message, so printing it also ends the main loop.
    gtk_main_quit();
}

// Each kind in turn; the time covers the round trips and the decoding into bytes.
constexpr char const* page_script = R"JS((async () => {
  const handlers = window.webkit.messageHandlers;
  const pieces = Math.max(1, Math.round(MIB * 4));
  const expected = (n, i) => (n * 7 + i * 31 + (i >> 8)) & 255;
  const decode = {
    base64: (data) => Uint8Array.fromBase64(data),
    packed: (data) => {
      const units = new Uint16Array(data.length);
      for (let i = 0; i < data.length; i++) units[i] = data.charCodeAt(i);
      return new Uint8Array(units.buffer).subarray(0, PIECE);
    },
  };
  const report = {};
  for (const kind of ["uint8array", "arraybuffer"]) {
    const value = await handlers.take.postMessage(kind + " 0");
    report[kind] = { arrived: Object.prototype.toString.call(value), length: value && (value.length ?? value.byteLength ?? Object.keys(value).length) };
  }
  // One take at a time, then four in flight, as a transport that overlaps the two sides would.
  for (const [kind, depth] of [["base64", 1], ["packed", 1], ["base64", 4], ["packed", 4]]) {
    let intact = true;
    let next = 0;
    const start = performance.now();
    const worker = async () => {
      for (let n = next++; n < pieces; n = next++) {
        const bytes = decode[kind](await handlers.take.postMessage(kind + " " + n));
        if (bytes.length !== PIECE || bytes[0] !== expected(n, 0) || bytes[PIECE - 1] !== expected(n, PIECE - 1) || bytes[PIECE >> 1] !== expected(n, PIECE >> 1)) intact = false;
      }
    };
    await Promise.all(Array.from({ length: depth }, worker));
    const ms = performance.now() - start;
    report[kind + " x" + depth] = { intact, ms, mb_per_s: (pieces * PIECE) / 1e6 / (ms / 1000) };
  }
  {
    let intact = true;
    let received = 0;
    const start = performance.now();
    await new Promise((resolve) => {
      window.__piece = (data) => {
        const bytes = decode.base64(data);
        const n = received++;
        if (bytes.length !== PIECE || bytes[0] !== expected(n, 0) || bytes[PIECE - 1] !== expected(n, PIECE - 1)) intact = false;
        if (received === pieces) resolve();
      };
      handlers.take.postMessage("push " + pieces);
    });
    const ms = performance.now() - start;
    report["script calls, base64 x4"] = { intact, ms, mb_per_s: (pieces * PIECE) / 1e6 / (ms / 1000) };
  }
  handlers.report.postMessage(JSON.stringify(report));
})();)JS";

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    // The placeholders MIB and PIECE are replaced as text at every occurrence before injection.
    // The default of 16 MiB gives the page 64 pieces.
    std::string script = page_script;
    auto replace = [&](std::string const& name, std::string const& value) {
        for (auto at = script.find(name); at != std::string::npos; at = script.find(name))
            script.replace(at, name.size(), value);
    };
    replace("MIB", argc > 1 ? argv[1] : "16");
    replace("PIECE", std::to_string(piece));

    auto* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::report", G_CALLBACK(on_report), nullptr);
    // "take" answers with replies and "report" does not. Both live in the "probe" world, so the
    // injected script sees both under window.webkit.messageHandlers.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "take", "probe");
    webkit_user_content_manager_register_script_message_handler_in_world(content, "report", "probe");
    // Injected into the top frame only, at document end, in the "probe" world. That makes
    // window.__piece, as called by push, this world's function.
    auto* user_script = webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, "probe", nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // The view is created with this content manager so its handlers and script apply to the page.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    // Connected once the view exists, because on_take hands the view to the push peer.
    g_signal_connect(content, "script-message-with-reply-received::take", G_CALLBACK(on_take), view);
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    // A bare document is enough; loading it runs the injected script, which drives the whole
    // probe.
    webkit_web_view_load_html(view, "<!DOCTYPE html><title>reply probe</title>", "http://127.0.0.1/");
    gtk_main();
    return 0;
}
