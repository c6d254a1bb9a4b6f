// Acts on a top-level X11 window found by its title, the way a window manager would.
//   x11_window wait TITLE SECONDS   exit 0 once the window is mapped, 1 on time-out
//   x11_window close TITLE          send WM_DELETE_WINDOW (the close button's message)
//   x11_window hints TITLE          print {"width":..,"height":..,"min":[w,h],"max":[w,h],"maximize":true|false}
//   x11_window exists TITLE         exit 0 when such a window exists, 1 otherwise
//   x11_window watch                print "ready", then the _NET_WM_PID of every top-level window
//                                   mapped ("mapped PID", "mapped unknown" when it cannot be read)
//                                   until standard input closes
// With --pid PID (anywhere after the command) only a window of that process counts: a title
// alone also matches what an earlier program left on the display. `wait` then gives up as
// soon as that process has ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A window may go between finding it and reading it: that is no reason to stop.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

long window_pid(Display* display, Window window)
{
    static Atom const property = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success && data
        && format == 32 && count == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return pid;
}

Window find_window(Display* display, Window root, std::string const& title, long pid)
{
    char* name = nullptr;
    if (XFetchName(display, root, &name) && name) {
        bool match = title == name;
        XFree(name);
        if (match && (pid == 0 || window_pid(display, root) == pid))
            return root;
    }
    Window parent_return;
    Window root_return;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i)
        found = find_window(display, children[i], title, pid);
    if (children)
        XFree(children);
    return found;
}

bool is_viewable(Display* display, Window window)
{
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// A zombie has ended too: its windows went with its connection.
bool process_running(long pid)
{
    if (::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto end = line.rfind(')');
    return end == std::string::npos || line.size() < end + 3 || line[end + 2] != 'Z';
}

int watch(Display* display, Window root)
{
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    auto drain = [&] {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            // A window already gone by now has no pid to read: it was still mapped.
            if (event.type != MapNotify)
                continue;
            if (long pid = window_pid(display, event.xmap.window))
                std::printf("mapped %ld\n", pid);
            else
                std::printf("mapped unknown\n");
        }
        std::fflush(stdout);
    };
    pollfd fds[2] = { { ConnectionNumber(display), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
    for (;;) {
        drain();
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                // Whatever the server did before this round trip is in the queue now.
                XSync(display, False);
                drain();
                return 0;
            }
        }
    }
}

}

int main(int argc, char** argv)
{
    std::vector<std::string> positional;
    long pid = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc)
            pid = std::atol(argv[++i]);
        else
            positional.emplace_back(argv[i]);
    }
    if (positional.empty() || (positional[0] != "watch" && positional.size() < 2)) {
        std::fprintf(stderr, "usage: x11_window wait|close|hints|exists TITLE [SECONDS] [--pid PID] | watch\n");
        return 2;
    }
    std::string command = positional[0];
    std::string title = positional.size() > 1 ? positional[1] : "";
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
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(display);

    if (command == "watch")
        return watch(display, root);

    if (command == "wait") {
        double seconds = positional.size() > 2 ? std::atof(positional[2].c_str()) : 10;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            Window window = find_window(display, root, title, pid);
            if (window && is_viewable(display, window))
                return 0;
            if (pid && !process_running(pid)) {
                std::fprintf(stderr, "process %ld ended without a window titled \"%s\"\n", pid, title.c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return 1;
    }

    Window window = find_window(display, root, title, pid);
    if (command == "exists")
        return window ? 0 : 1;
    if (!window) {
        std::fprintf(stderr, "no window titled \"%s\"%s\n", title.c_str(), pid ? (" of process " + std::to_string(pid)).c_str() : "");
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
