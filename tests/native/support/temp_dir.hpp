#pragma once

#include <filesystem>
#include <string>
#ifdef _WIN32
#include <process.h>
#define velmora_test_pid _getpid
#else
#include <unistd.h>
#define velmora_test_pid getpid
#endif

// A fresh, empty folder for one test, removed with everything in it when the test ends.
struct TempDir {
    TempDir()
    {
        path = std::filesystem::temp_directory_path() / ("velmora-test-" + std::to_string(::velmora_test_pid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path path;
    static inline int counter = 0;
};
