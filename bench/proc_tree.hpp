#pragma once

// The process tree and memory figures as /proc shows them, for the benches that measure
// whole process trees.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct ProcessEntry {
    int parent { 0 };
    std::string name;
};

inline std::map<int, ProcessEntry> all_processes()
{
    std::map<int, ProcessEntry> processes;
    DIR* proc = opendir("/proc");
    if (!proc)
        return processes;
    while (auto* entry = readdir(proc)) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The name is in parentheses and may hold anything, so the fields after it are found from the last ")".
        auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        processes[pid] = { parent, text.substr(open + 1, close - open - 1) };
    }
    closedir(proc);
    return processes;
}

// The root first, then everything below it.
inline std::vector<int> descendants(int root, std::map<int, ProcessEntry> const& processes = all_processes())
{
    std::map<int, std::vector<int>> children;
    for (auto const& [pid, entry] : processes)
        children[entry.parent].push_back(pid);
    std::vector<int> all { root };
    for (std::size_t i = 0; i < all.size(); ++i)
        for (int child : children[all[i]])
            all.push_back(child);
    return all;
}

inline long pss_kib(int pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.rfind("Pss:", 0) == 0)
            return std::atol(line.c_str() + 4);
    return 0;
}
