// The start-up and memory peer: a bare WebKitGTK window that serves a built page from a
// folder through the same custom scheme the program uses.  bare_webkit DIST_DIR
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <string.h>

// Folder that every request is resolved against. It is set once in main, from the first argument
// or "." when none is given, before the view loads anything.
static const char* dist;

static void serve(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The root path "/" maps to index.html. Any other path is joined below the folder as given.
    char* file = g_build_filename(dist, strcmp(path, "/") == 0 ? "index.html" : path, NULL);
    char* body = NULL;
    gsize size = 0;
    // A path that cannot be read is answered with index.html instead, so unknown routes fall back
    // to the page's entry document.
    if (!g_file_get_contents(file, &body, &size, NULL)) {
        g_free(file);
        file = g_build_filename(dist, "index.html", NULL);
        g_file_get_contents(file, &body, &size, NULL);
    }
    char* type = g_content_type_guess(file, (const guchar*)body, size, NULL);
    // Files ending in .js get text/javascript explicitly. Every other type comes from the guess on
    // the file name and contents.
    char* mime = g_str_has_suffix(file, ".js") ? g_strdup("text/javascript") : g_content_type_get_mime_type(type);
    // The stream takes ownership of body and frees it with g_free, which is why body is not freed
    // below.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime);
    g_object_unref(stream);
    g_free(mime);
    g_free(type);
    g_free(file);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    dist = argc > 1 ? argv[1] : ".";
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "velmora", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marked secure and CORS-enabled, so pages loaded from the scheme are treated as a secure
    // origin and can make cross-origin requests with it.
    webkit_security_manager_register_uri_scheme_as_secure(security, "velmora");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "velmora");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_title(GTK_WINDOW(window), "bare webkit");
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Closing the window ends gtk_main, and main then returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "velmora://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
