// The songs a benchmark measures when none are named: every module of the
// shared collection beside the repository, then the demo song. Paths are
// relative to the repository root, where the benchmarks run.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<std::string> default_bench_songs() {
    std::vector<std::string> songs;
    if (DIR* dir = opendir("../shared/songs")) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".xm") == 0) songs.push_back("../shared/songs/" + name);
        }
        closedir(dir);
    }
    std::sort(songs.begin(), songs.end());
    songs.push_back("assets/demo.xm");
    return songs;
}
