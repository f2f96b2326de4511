#include "test_support.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>

#include "mixer/mixer.h"
#include "source/source.h"

void SongDeleter::operator()(Song* song) const {
    render_release();
    song_free(song);
}

Song* load_song_bytes(const std::vector<uint8_t>& bytes) {
    file_use_memory_source(bytes.data(), static_cast<int32_t>(bytes.size()));
    return song_load("fixture");
}

Song* load_module(const XmModule& module) { return load_song_bytes(xm_write(module)); }

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> shared_song_paths() {
    std::vector<std::string> paths;
    const std::string folder = XM_SHARED_SONGS_DIR;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".xm") == 0) paths.push_back(folder + "/" + name);
        }
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}
