// Starts a program and watches the X screen: paint is the first frame that shows the login
// form drawn (its filled submit button with a label in it, the two input fields' borders
// above it at the button's width, and a title above those), whatever engine drew it. That
// frame is saved as a PNG. Then the whole process tree's PSS, idle.
//   paint_probe [--timeout-ms N] [--idle-ms N] [--save FILE.png] -- PROGRAM ARGS...
// Prints one JSON line: {"paint_ms":..,"pss_kib":..,"frames":..,"processes":..,"form":{x,y,w,h}}
// with paint_ms -1 when the form never showed.
#include "proc_tree.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

struct Rgb {
    int r, g, b;
};

// The page's primary colour (the button's fill) and its foreground (the button's label), as
// sRGB; the same in the light and the dark theme.
constexpr Rgb BUTTON { 240, 177, 0 };
constexpr Rgb LABEL { 137, 75, 0 };

struct Frame {
    std::uint32_t const* pixels;
    int width, height, stride; // stride in pixels
    Rgb at(int x, int y) const
    {
        auto p = pixels[static_cast<std::size_t>(y) * stride + x];
        return { int(p >> 16 & 0xff), int(p >> 8 & 0xff), int(p & 0xff) };
    }
};

bool near(Rgb a, Rgb b, int tolerance) { return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance; }
int distance(Rgb a, Rgb b) { return std::max({ std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b) }); }

struct Box {
    int x, y, w, h;
};

// Rows above the button where a horizontal edge spans the button's width: the fields'
// borders. Counted as separate edges when apart by more than two rows.
int field_edges(Frame const& f, Box const& button)
{
    int edges = 0, last = -100;
    int x0 = button.x + 12, x1 = button.x + button.w - 12;
    for (int y = std::max(2, button.y - 260); y < button.y - 4; ++y) {
        int along = 0, span = 0;
        for (int x = x0; x < x1; x += 2, ++span) {
            auto here = f.at(x, y);
            if (distance(here, f.at(x, y - 2)) > 6 && distance(here, f.at(x0, y)) <= 6)
                ++along;
        }
        if (span && along * 10 >= span * 9) {
            if (y - last > 2)
                ++edges;
            last = y;
        }
    }
    return edges;
}

std::optional<Box> find_form(Frame const& f)
{
    for (int y = 0; y < f.height; y += 3) {
        int run = 0;
        for (int x = 0; x <= f.width; ++x) {
            if (x < f.width && near(f.at(x, y), BUTTON, 20)) {
                ++run;
                continue;
            }
            if (run >= 300 && run <= 640) {
                Box b { x - run, y, run, 0 };
                int mid = b.x + b.w / 2;
                auto row_filled = [&](int yy) {
                    int n = 0;
                    for (int xx = b.x + 8; xx < b.x + b.w - 8; xx += 4)
                        n += near(f.at(xx, yy), BUTTON, 20) || near(f.at(xx, yy), LABEL, 90);
                    return n * 4 >= (b.w - 16) * 9 / 10;
                };
                int top = y, bottom = y;
                while (top > 0 && near(f.at(mid - b.w / 3, top - 1), BUTTON, 20) && row_filled(top - 1))
                    --top;
                while (bottom + 1 < f.height && near(f.at(mid - b.w / 3, bottom + 1), BUTTON, 20) && row_filled(bottom + 1))
                    ++bottom;
                b.y = top;
                b.h = bottom - top + 1;
                int label = 0;
                for (int yy = b.y; yy < b.y + b.h; ++yy)
                    for (int xx = b.x; xx < b.x + b.w; ++xx)
                        label += near(f.at(xx, yy), LABEL, 30);
                // A title of some dark or light text above the fields, on the page's background.
                int title = 0;
                Rgb ground = f.at(b.x + 2, std::max(0, b.y - 300));
                for (int yy = std::max(0, b.y - 300); yy < b.y - 120; ++yy)
                    for (int xx = b.x; xx < b.x + b.w; xx += 2)
                        title += distance(f.at(xx, yy), ground) > 96;
                if (b.h >= 28 && b.h <= 60 && label >= 20 && title >= 40 && field_edges(f, b) >= 4)
                    return b;
            }
            run = 0;
        }
    }
    return std::nullopt;
}

bool save_png(char const* file, Frame const& f)
{
    FILE* out = std::fopen(file, "wb");
    if (!out)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, f.width, f.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(f.width) * 3);
    for (int y = 0; y < f.height; ++y) {
        for (int x = 0; x < f.width; ++x) {
            auto p = f.at(x, y);
            row[x * 3] = static_cast<png_byte>(p.r);
            row[x * 3 + 1] = static_cast<png_byte>(p.g);
            row[x * 3 + 2] = static_cast<png_byte>(p.b);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    return true;
}

}

int main(int argc, char** argv)
{
    double timeout_ms = 30000, idle_ms = 3000;
    char const* save = nullptr;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
        if (at + 1 >= argc)
            return 2;
        if (!std::strcmp(argv[at], "--save")) {
            save = argv[at + 1];
            continue;
        }
        double value = std::atof(argv[at + 1]);
        if (!std::strcmp(argv[at], "--timeout-ms")) timeout_ms = value;
        else if (!std::strcmp(argv[at], "--idle-ms")) idle_ms = value;
        else return 2;
    }
    if (at + 1 >= argc)
        return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display || !XShmQueryExtension(display)) {
        std::fprintf(stderr, "paint_probe: no X display with MIT-SHM\n");
        return 2;
    }
    int screen = DefaultScreen(display);
    Window root = RootWindow(display, screen);
    unsigned width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
    XShmSegmentInfo shm {};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap, nullptr, &shm, width, height);
    if (!image || image->bits_per_pixel != 32) {
        std::fprintf(stderr, "paint_probe: needs a 24-bit screen in 32-bit pixels\n");
        return 2;
    }
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    Frame const frame { reinterpret_cast<std::uint32_t const*>(image->data), int(width), int(height), image->bytes_per_line / 4 };
    auto grab = [&] {
        XShmGetImage(display, root, image, 0, 0, AllPlanes);
        std::uint64_t hash = 0xcbf29ce484222325ULL;
        std::size_t count = static_cast<std::size_t>(frame.stride) * height;
        for (std::size_t i = 0; i < count; ++i)
            hash = (hash ^ (frame.pixels[i] & 0xffffff)) * 0x100000001b3ULL;
        return hash;
    };
    std::uint64_t last = grab();

    auto const start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[at + 1], argv + at + 1);
        _exit(127);
    }
    std::size_t frames = 0;
    double paint = -1;
    std::optional<Box> form;
    for (;;) {
        auto hash = grab();
        double now = ms(start, Clock::now());
        // Only a new picture can be the first to show the form; the time is when it was grabbed.
        if (hash != last) {
            ++frames;
            last = hash;
            form = find_form(frame);
            if (form) {
                paint = now;
                break;
            }
        }
        if (now > timeout_ms || waitpid(child, nullptr, WNOHANG) == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The frame taken (or the last one seen, when the form never showed), to be looked at.
    if (save)
        save_png(save, frame);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(idle_ms));
    long pss = 0;
    auto tree = descendants(child);
    for (int pid : tree)
        pss += pss_kib(pid);
    Box box = form.value_or(Box { 0, 0, 0, 0 });
    std::printf("{\"paint_ms\":%.1f,\"pss_kib\":%ld,\"frames\":%zu,\"processes\":%zu,\"form\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d}}\n", paint, pss, frames, tree.size(), box.x, box.y, box.w, box.h);
    std::fflush(stdout);

    kill(-child, SIGTERM);
    for (int pid : tree)
        kill(pid, SIGTERM);
    for (int i = 0; i < 50 && waitpid(child, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int pid : tree)
        kill(pid, SIGKILL);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    XShmDetach(display, &shm);
    shmdt(shm.shmaddr);
    XCloseDisplay(display);
    return 0;
}
