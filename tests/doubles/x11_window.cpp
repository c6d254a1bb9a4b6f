// Acts on a top-level X11 window found by its title, the way a window manager would.
//   x11_window wait TITLE SECONDS   exit 0 once the window is mapped, 1 on time-out
//   x11_window close TITLE          send WM_DELETE_WINDOW (the close button's message)
//   x11_window hints TITLE          print {"width":..,"height":..,"min":[w,h],"max":[w,h],"maximize":true|false}
//   x11_window exists TITLE         exit 0 when such a window exists, 1 otherwise
// In place of TITLE, --pid=PID finds the window that process says is its own (_NET_WM_PID),
// so a window left by another run cannot be taken for it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// What the window is sought by: its title, or the process id it carries.
struct Sought {
    std::string title;
    long pid { 0 };
};

bool carries_pid(Display* display, Window window, long pid)
{
    Atom const property = XInternAtom(display, "_NET_WM_PID", True);
    if (property == None)
        return false;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool match = XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success
        && data && format == 32 && count == 1 && *reinterpret_cast<long*>(data) == pid;
    if (data)
        XFree(data);
    return match;
}

bool is_viewable(Display* display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// A process also marks windows it never shows (GTK's group leader), so `shown` skips those.
Window find_window(Display* display, Window root, Sought const& sought, bool shown = false)
{
    if (sought.pid) {
        if (carries_pid(display, root, sought.pid) && (!shown || is_viewable(display, root)))
            return root;
    } else {
        char* name = nullptr;
        if (XFetchName(display, root, &name) && name) {
            bool match = sought.title == name;
            XFree(name);
            if (match)
                return root;
        }
    }
    Window parent_return;
    Window root_return;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i)
        found = find_window(display, children[i], sought, shown);
    if (children)
        XFree(children);
    return found;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: x11_window wait|close|hints|exists TITLE [SECONDS]\n");
        return 2;
    }
    std::string command = argv[1];
    Sought sought { argv[2] };
    if (sought.title.starts_with("--pid="))
        sought.pid = std::atol(sought.title.c_str() + 6);
    // A virtual server resets when its last client leaves and refuses connections meanwhile.
    Display* display = XOpenDisplay(nullptr);
    for (int attempt = 0; !display && attempt < 40; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    Window root = DefaultRootWindow(display);

    if (command == "wait") {
        double seconds = argc > 3 ? std::atof(argv[3]) : 10;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            Window window = find_window(display, root, sought, true);
            if (window && is_viewable(display, window))
                return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    }

    Window window = find_window(display, root, sought);
    if (command == "exists")
        return window ? 0 : 1;
    if (!window) {
        std::fprintf(stderr, "no window %s\n", sought.pid ? ("of process " + std::to_string(sought.pid)).c_str() : ("titled \"" + sought.title + "\"").c_str());
        return 1;
    }

    if (command == "close") {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        XCloseDisplay(display);
        return 0;
    }

    if (command == "hints") {
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        XSizeHints hints {};
        long supplied = 0;
        XGetWMNormalHints(display, window, &hints, &supplied);
        int min_w = (hints.flags & PMinSize) ? hints.min_width : 0;
        int min_h = (hints.flags & PMinSize) ? hints.min_height : 0;
        int max_w = (hints.flags & PMaxSize) ? hints.max_width : 0;
        int max_h = (hints.flags & PMaxSize) ? hints.max_height : 0;
        // The Motif hints name the functions a window manager offers; without them, all.
        bool maximize = true;
        Atom motif = XInternAtom(display, "_MOTIF_WM_HINTS", True);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (motif != None && XGetWindowProperty(display, window, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success
            && data && format == 32 && count >= 2) {
            auto* fields = reinterpret_cast<unsigned long*>(data);
            constexpr unsigned long functions_given = 1, all = 1, maximize_function = 16;
            if (fields[0] & functions_given)
                maximize = (fields[1] & all) ? !(fields[1] & maximize_function) : (fields[1] & maximize_function) != 0;
        }
        if (data)
            XFree(data);
        std::printf("{\"width\":%d,\"height\":%d,\"min\":[%d,%d],\"max\":[%d,%d],\"maximize\":%s}\n", attributes.width, attributes.height,
            min_w, min_h, max_w, max_h, maximize ? "true" : "false");
        return 0;
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
