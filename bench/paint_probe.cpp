// Starts a program and watches the X screen: paint is the first frame that belongs to the
// settled picture (the set of frames still recurring once nothing new has appeared for a
// while, so a blinking caret counts as settled). Then the whole process tree's PSS, idle.
//   paint_probe [--settle-ms N] [--timeout-ms N] [--idle-ms N] -- PROGRAM ARGS...
// Prints one JSON line: {"paint_ms":..,"pss_kib":..,"frames":..,"settled":true|false}
#include "proc_tree.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

}

int main(int argc, char** argv)
{
    double settle_ms = 2500, timeout_ms = 30000, idle_ms = 3000;
    char const* dump = nullptr;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
        if (at + 1 >= argc)
            return 2;
        if (!std::strcmp(argv[at], "--dump")) {
            dump = argv[at + 1];
            continue;
        }
        double value = std::atof(argv[at + 1]);
        if (!std::strcmp(argv[at], "--settle-ms")) settle_ms = value;
        else if (!std::strcmp(argv[at], "--timeout-ms")) timeout_ms = value;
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
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * height, IPC_CREAT | 0600);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    XShmAttach(display, &shm);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    auto grab = [&] {
        XShmGetImage(display, root, image, 0, 0, AllPlanes);
        std::uint64_t hash = 0xcbf29ce484222325ULL;
        auto const* words = reinterpret_cast<std::uint32_t const*>(image->data);
        std::size_t count = static_cast<std::size_t>(image->bytes_per_line) * height / 4;
        for (std::size_t i = 0; i < count; ++i)
            hash = (hash ^ (words[i] & 0xffffff)) * 0x100000001b3ULL;
        return hash;
    };
    std::uint64_t const empty = grab();

    auto const start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[at + 1], argv + at + 1);
        _exit(127);
    }
    std::map<std::uint64_t, double> first_seen;
    std::vector<std::pair<double, std::uint64_t>> frames;
    double last_new = 0;
    bool settled = false;
    std::uint64_t last = empty;
    for (;;) {
        auto hash = grab();
        double now = ms(start, Clock::now());
        if (hash != last) {
            frames.emplace_back(now, hash);
            last = hash;
        }
        if (hash != empty && first_seen.emplace(hash, now).second)
            last_new = now;
        if (!first_seen.empty() && now - last_new >= settle_ms) {
            settled = true;
            break;
        }
        if (now > timeout_ms || waitpid(child, nullptr, WNOHANG) == child)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The settled picture: every frame seen since the last new one appeared.
    std::set<std::uint64_t> recurring;
    for (auto const& [when, hash] : frames)
        if (when >= last_new)
            recurring.insert(hash);
    double paint = -1;
    for (auto hash : recurring)
        if (paint < 0 || first_seen[hash] < paint)
            paint = first_seen[hash];

    // The settled picture as a PPM, to check by eye what "painted" was.
    if (dump) {
        grab();
        if (FILE* out = std::fopen(dump, "wb")) {
            std::fprintf(out, "P6 %u %u 255\n", width, height);
            for (unsigned y = 0; y < height; ++y)
                for (unsigned x = 0; x < width; ++x) {
                    auto pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                    unsigned char rgb[3] = { static_cast<unsigned char>(pixel >> 16), static_cast<unsigned char>(pixel >> 8), static_cast<unsigned char>(pixel) };
                    std::fwrite(rgb, 1, 3, out);
                }
            std::fclose(out);
        }
    }
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(idle_ms));
    long pss = 0;
    auto tree = descendants(child);
    for (int pid : tree)
        pss += pss_kib(pid);
    std::printf("{\"paint_ms\":%.1f,\"pss_kib\":%ld,\"frames\":%zu,\"processes\":%zu,\"settled\":%s}\n", paint, pss, frames.size(), tree.size(), settled ? "true" : "false");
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
