// Audio devices for the output driver's tests: an ALSA configuration written
// by the test, made current before the first device is opened. The paced
// device is a file device whose data goes through the end-to-end tests'
// steady pacer into /dev/null, so a full pipe holds the player back as a sound
// card would, `speed` times faster than real time.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tools/lib/xm_writer.h"

// The configuration is read again at every device open, so it stays until the
// test program ends, and is removed then.
struct AlsaConfigFiles {
    std::string paths[4];
    int count = 0;
    ~AlsaConfigFiles() {
        for (int i = 0; i < count; i++) unlink(paths[i].c_str());
    }
};

inline std::string write_alsa_config(const std::string& name, const std::string& text) {
    static AlsaConfigFiles written;
    std::string path = std::string(XM_BINARY_DIR) + "/" + name + "." + std::to_string(getpid()) + ".conf";
    if (written.count < 4) written.paths[written.count++] = path;
    FILE* out = fopen(path.c_str(), "w");
    if (out) {
        fputs(text.c_str(), out);
        fclose(out);
    }
    return path;
}

inline void use_paced_device(int32_t speed) {
    std::string rate = std::to_string(44100 * 4 * speed);
    std::string path = write_alsa_config("paced_device",
                                         "pcm.!default {\n"
                                         "  type file\n"
                                         "  slave.pcm { type null }\n"
                                         "  file \"|python3 " XM_SOURCE_DIR "/tests/e2e/pace.py " + rate +
                                             " /dev/null\"\n"
                                         "  format \"raw\"\n"
                                         "}\n");
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

inline void use_no_device() {
    setenv("ALSA_CONFIG_PATH", write_alsa_config("no_device", "").c_str(), 1);
}

// Four channels of a looping square wave, a note on every row of channel 0
// and a few more on the others: something for the mixer and the replayer to
// do in every block. `rows` rows in each of `patterns` patterns.
inline XmModule square_wave_module(int32_t patterns = 2, int32_t rows = 32) {
    XmModule module;
    XmSample sample;
    for (int32_t i = 0; i < 64; i++) sample.frames.push_back(i < 32 ? 12000 : -12000);
    sample.sixteen_bit = true;
    sample.loop_type = XM_FILE_SAMPLE_FORWARD_LOOP;
    sample.loop_start = 0;
    sample.loop_length = 64;
    module.instruments.push_back(xm_instrument(sample));
    module.orders.clear();
    for (int32_t p = 0; p < patterns; p++) {
        XmPattern pattern = xm_pattern(rows, module.channels);
        for (int32_t row = 0; row < rows; row++) {
            XmCell& cell = xm_cell(pattern, module.channels, row, 0);
            cell.note = static_cast<uint8_t>(40 + (row + p) % 12);
            cell.instrument = 1;
            if (row % 4 == 0) {
                XmCell& other = xm_cell(pattern, module.channels, row, 1 + row / 4 % 3);
                other.note = static_cast<uint8_t>(30 + row % 7);
                other.instrument = 1;
            }
        }
        module.patterns.push_back(pattern);
        module.orders.push_back(static_cast<uint8_t>(p));
    }
    return module;
}
