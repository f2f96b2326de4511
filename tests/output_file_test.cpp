// The output file and the sample formats: what each kind of target becomes,
// what is left after a failure, and that every format reads back as the
// samples written; and the executable tools' whole-file writer over it,
// also when a signal ends the tool mid-write.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tool_test_support.h"
#include "tools/lib/exe/file_io.h"
#include "tools/programs/offline/offline.h"

namespace {

std::string path_in_scratch(const std::string& name) { return scratch_dir() + "/" + name; }

void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

std::string text_of(const std::string& path) {
    std::vector<uint8_t> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Names in the scratch folder that an output file left behind.
std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    DIR* dir = opendir(scratch_dir().c_str());
    while (dirent* entry = readdir(dir))
        if (strncmp(entry->d_name, ".xmrender-", 10) == 0) found.push_back(entry->d_name);
    closedir(dir);
    return found;
}

// Reads a FIFO to its end on a thread of its own.
struct FifoReader {
    std::vector<uint8_t> bytes;
    std::thread thread;
    explicit FifoReader(const std::string& path) {
        thread = std::thread([this, path] {
            const int fd = open(path.c_str(), O_RDONLY);
            uint8_t chunk[65536];
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
            close(fd);
        });
    }
    std::vector<uint8_t> finish() {
        thread.join();
        return bytes;
    }
};

// Both kinds of temporary file the output file writes through: the named
// one first (what a file system without unnamed files gets), then the
// unnamed one where the scratch folder's file system has it.
struct TemporaryKind {
    bool named;
    const char* what;
};
std::vector<TemporaryKind> temporary_kinds() {
    std::vector<TemporaryKind> kinds = {{true, "named temporary file"}};
    if (unnamed_files_in(scratch_dir())) kinds.push_back({false, "unnamed temporary file"});
    return kinds;
}

bool write_text_output(const std::string& path, const std::string& text, const struct stat* input = nullptr) {
    static OutputFile output;
    if (!output_open(&output, path.c_str(), input)) {
        output_abandon(&output);
        return false;
    }
    return output_write(&output, text.data(), text.size()) && output_commit(&output);
}

TEST(OutputFile, RegularTargetsAreReplacedWholeAndKeepTheirMode) {
    for (const TemporaryKind& kind : temporary_kinds()) {
        SCOPED_TRACE(kind.what);
        output_use_named_temporary(kind.named);
        const mode_t mask = umask(022);
        const std::string fresh = path_in_scratch("fresh.out");
        unlink(fresh.c_str());
        ASSERT_TRUE(write_text_output(fresh, "new"));
        struct stat status;
        ASSERT_EQ(stat(fresh.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);  // as any new file, not the temporary file's 0600
        EXPECT_EQ(text_of(fresh), "new");

        const std::string private_file = path_in_scratch("private.out");
        write_text(private_file, "old contents that are longer", 0600);
        ASSERT_TRUE(write_text_output(private_file, "new"));
        ASSERT_EQ(stat(private_file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(text_of(private_file), "new");

        // A name of 255 characters, the most a file system allows: the temporary
        // name beside it is short, so it fits too.
        const std::string longest = path_in_scratch(std::string(251, 'n') + ".out");
        ASSERT_TRUE(write_text_output(longest, "long"));
        EXPECT_EQ(text_of(longest), "long");
        EXPECT_TRUE(leftovers().empty());
        umask(mask);
        output_use_named_temporary(false);
    }
}

TEST(OutputFile, SymlinksAreWrittenThrough) {
    const std::string folder = path_in_scratch("linked");
    mkdir(folder.c_str(), 0755);
    const std::string target = folder + "/target.out";
    write_text(target, "old", 0640);
    const std::string near = folder + "/near.out";
    const std::string far = path_in_scratch("far.out");
    unlink(near.c_str());
    unlink(far.c_str());
    // far -> linked/near.out -> target.out (relative to its own folder).
    ASSERT_EQ(symlink("target.out", near.c_str()), 0);
    ASSERT_EQ(symlink("linked/near.out", far.c_str()), 0);
    ASSERT_TRUE(write_text_output(far, "through"));
    struct stat status;
    ASSERT_EQ(lstat(far.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(lstat(near.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    ASSERT_EQ(lstat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(text_of(target), "through");

    // A dangling link gets its target created.
    const std::string dangling = path_in_scratch("dangling.out");
    unlink(dangling.c_str());
    unlink((folder + "/created.out").c_str());
    ASSERT_EQ(symlink("linked/created.out", dangling.c_str()), 0);
    ASSERT_TRUE(write_text_output(dangling, "made"));
    EXPECT_EQ(text_of(folder + "/created.out"), "made");
    // A loop of links is refused.
    const std::string loop = path_in_scratch("loop.out");
    unlink(loop.c_str());
    ASSERT_EQ(symlink("loop.out", loop.c_str()), 0);
    EXPECT_FALSE(write_text_output(loop, "x"));
}

TEST(OutputFile, DevicesAndFifosAreWrittenIntoNeverReplaced) {
    const std::string null_device = test_device("null", 3);
    ASSERT_FALSE(null_device.empty()) << strerror(errno);
    ASSERT_TRUE(write_text_output(null_device, std::string(200000, 'x')));
    struct stat status;
    ASSERT_EQ(stat(null_device.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));

    // A full device: the failure is reported, and the device stays.
    const std::string full_device = test_device("full", 7);
    ASSERT_FALSE(full_device.empty());
    static OutputFile output;
    ASSERT_TRUE(output_open(&output, full_device.c_str(), nullptr));
    EXPECT_TRUE(output_write(&output, "abc", 3));  // buffered so far
    EXPECT_FALSE(output_commit(&output));
    EXPECT_EQ(output.error, ENOSPC);
    output_abandon(&output);
    ASSERT_EQ(stat(full_device.c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));

    const std::string fifo = path_in_scratch("fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    FifoReader reader(fifo);
    const std::string text(300000, 'f');
    ASSERT_TRUE(write_text_output(fifo, text));
    const std::vector<uint8_t> got = reader.finish();
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    ASSERT_EQ(lstat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_TRUE(leftovers().empty());
}

TEST(OutputFile, RefusalsCreateNothing) {
    const std::string input = path_in_scratch("input.xm");
    write_text(input, "module");
    struct stat input_status;
    ASSERT_EQ(stat(input.c_str(), &input_status), 0);
    const std::string alias = path_in_scratch("alias.wav");
    unlink(alias.c_str());
    ASSERT_EQ(symlink(input.c_str(), alias.c_str()), 0);
    const std::string hard = path_in_scratch("hard.wav");
    unlink(hard.c_str());
    ASSERT_EQ(link(input.c_str(), hard.c_str()), 0);

    struct Case {
        std::string path;
        int error;  // 0: refused without an errno
    } cases[] = {
        {input, 0},
        {alias, 0},
        {hard, 0},
        {scratch_dir(), EISDIR},
        {path_in_scratch("no/such/folder/out.wav"), ENOENT},
        {"", ENOENT},
    };
    for (const Case& c : cases) {
        static OutputFile output;
        EXPECT_FALSE(output_open(&output, c.path.c_str(), &input_status)) << c.path;
        EXPECT_EQ(output.error, c.error) << c.path;
        EXPECT_NE(std::string(output_problem(&output)), "") << c.path;
        output_abandon(&output);
    }
    EXPECT_EQ(text_of(input), "module");
    EXPECT_TRUE(leftovers().empty());
}

// While the output is written, the folder holds a hidden temporary file
// (named) or nothing new at all (unnamed: whatever ends the program, even
// SIGKILL, there is nothing left to remove).
TEST(OutputFile, AbandonedOutputLeavesTheTargetUntouched) {
    for (const TemporaryKind& kind : temporary_kinds()) {
        SCOPED_TRACE(kind.what);
        output_use_named_temporary(kind.named);
        const std::string target = path_in_scratch("kept.out");
        write_text(target, "old", 0600);
        const std::vector<std::string> before = scratch_names();
        static OutputFile output;
        ASSERT_TRUE(output_open(&output, target.c_str(), nullptr));
        EXPECT_EQ(output.unnamed, !kind.named);
        const std::string big(1 << 20, 'b');
        ASSERT_TRUE(output_write(&output, big.data(), big.size()));
        EXPECT_EQ(leftovers().size(), kind.named ? 1u : 0u);
        if (!kind.named) {
            EXPECT_EQ(scratch_names(), before);
        }
        output_abandon(&output);
        EXPECT_EQ(text_of(target), "old");
        EXPECT_TRUE(leftovers().empty());
        EXPECT_EQ(scratch_names(), before);
        output_use_named_temporary(false);
    }
}

// A path that names one of the program's own descriptors is that
// descriptor: written into where it stands (appending, for a shell's
// ">> log"), never replaced by a file of the output alone. Standard output
// and standard error are redirected here as a shell would, around each
// output_open and commit.
TEST(OutputFile, OwnDescriptorsAreWrittenIntoNeverReplaced) {
    const std::string log = path_in_scratch("own.log");
    const std::string link_to_stdout = path_in_scratch("stdout-link.wav");
    unlink(link_to_stdout.c_str());
    ASSERT_EQ(symlink("/dev/stdout", link_to_stdout.c_str()), 0);
    struct Case {
        std::string path;
        int descriptor;  // the descriptor redirected to the log
    } cases[] = {
        {"/dev/stdout", 1}, {"/dev/fd/1", 1}, {"/proc/self/fd/1", 1}, {log, 1},
        {link_to_stdout, 1}, {"/dev/stderr", 2}, {"/dev/fd/2", 2}, {log, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " as descriptor " + std::to_string(c.descriptor));
        write_text(log, "old\n", 0640);
        struct stat before;
        ASSERT_EQ(stat(log.c_str(), &before), 0);
        const std::vector<std::string> names = scratch_names();
        fflush(stdout);
        fflush(stderr);
        const int saved = dup(c.descriptor);
        const int appending = open(log.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(appending, 0);
        dup2(appending, c.descriptor);
        close(appending);
        const int named = output_descriptor(c.path.c_str());
        const bool written = write_text_output(c.path, "new\n");
        dup2(saved, c.descriptor);
        close(saved);
        EXPECT_EQ(named, c.descriptor);
        EXPECT_TRUE(written);
        EXPECT_EQ(text_of(log), "old\nnew\n");
        struct stat after;
        ASSERT_EQ(stat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one in its place
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(scratch_names(), names);
    }

    // Standard input open for reading only: refused, the file untouched.
    // A descriptor that is not open: an error, and nothing made.
    write_text(log, "old\n");
    const int saved = dup(0);
    const int reading = open(log.c_str(), O_RDONLY);
    dup2(reading, 0);
    close(reading);
    static OutputFile output;
    const bool opened_stdin = output_open(&output, "/dev/stdin", nullptr);
    const char* reason = output.refusal;
    output_abandon(&output);
    // Not a descriptor of standard input's file opened for writing: as any
    // other path, replaced whole (a reader holds the old file).
    EXPECT_EQ(output_descriptor(log.c_str()), -1);
    dup2(saved, 0);
    close(saved);
    EXPECT_FALSE(opened_stdin);
    EXPECT_STREQ(reason, "it names a descriptor open only for reading");
    EXPECT_EQ(text_of(log), "old\n");
    EXPECT_FALSE(output_open(&output, "/dev/fd/987", nullptr));
    EXPECT_EQ(output.error, EBADF);
    output_abandon(&output);
    EXPECT_EQ(output_descriptor("/dev/fd/1x"), -1);
    EXPECT_EQ(output_descriptor("/dev/fd/"), -1);
    EXPECT_TRUE(leftovers().empty());
}

// Room set aside for a file that then comes out shorter is given back at
// the commit: the file holds what was written, and no blocks beyond it.
TEST(OutputFile, RoomSetAsideButNotFilledIsGivenBack) {
    const std::string target = path_in_scratch("reserved.out");
    write_text(target, "old");
    static OutputFile output;
    ASSERT_TRUE(output_open(&output, target.c_str(), nullptr));
    output_reserve(&output, uint64_t(64) << 20);
    const std::string text(1000, 'r');
    ASSERT_TRUE(output_write(&output, text.data(), text.size()));
    ASSERT_TRUE(output_commit(&output));
    EXPECT_EQ(text_of(target), text);
    struct stat status;
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    EXPECT_LT(static_cast<int64_t>(status.st_blocks) * 512, int64_t(1) << 20);
    EXPECT_TRUE(leftovers().empty());
}

// A second of samples that tell their position: left counts up, right down.
std::vector<int16_t> test_samples(uint32_t frames) {
    std::vector<int16_t> s(2 * frames);
    for (uint32_t i = 0; i < frames; i++) {
        s[2 * i] = static_cast<int16_t>(i * 7);
        s[2 * i + 1] = static_cast<int16_t>(-static_cast<int32_t>(i) * 13);
    }
    return s;
}

// Writes the samples in blocks as xmrender does; known: state the length
// first; in_place: make each block in the room the writer offers where it
// offers one (a whole block's room, the last block filled only in part).
bool write_samples(const std::string& path, SampleFormat format, const std::vector<int16_t>& samples, bool known,
                   bool in_place = false) {
    static SampleWriter writer;
    const uint32_t frames = static_cast<uint32_t>(samples.size() / 2);
    bool ok = sample_writer_open(&writer, path.c_str(), format, nullptr) &&
              sample_writer_start(&writer, known ? frames : UINT64_MAX);
    for (uint32_t done = 0; ok && done < frames; done += 884) {
        const uint32_t n = frames - done < 884 ? frames - done : 884;
        int16_t* room = in_place ? sample_writer_room(&writer, 884) : nullptr;
        if (room) {
            memcpy(room, samples.data() + 2 * done, 4 * size_t(n));
            ok = sample_writer_add(&writer, n);
        } else {
            ok = sample_writer_write(&writer, samples.data() + 2 * done, n);
        }
    }
    ok = ok && sample_writer_finish(&writer);
    if (!ok) sample_writer_abandon(&writer);
    return ok;
}

// Bytes appended in pieces of every size the buffer takes, from one byte to
// the whole buffer and (copied in) beyond it, made in place or copied in, in
// an order that leaves the buffer at every kind of fill when a piece does
// not fit: the file holds them all, in order.
TEST(OutputFile, AppendedPiecesOfEverySizeKeepTheirOrder) {
    const size_t whole = sizeof(OutputFile::buffer);
    struct Piece {
        size_t size;
        bool in_place;
    } pieces[] = {{44, false},        {3536, true},        {1, true},          {whole, true},
                  {100, false},       {whole - 1, true},   {65535, false},     {65536, true},
                  {65537, false},     {3 * whole + 5, false}, {3536, true},    {whole / 2, false},
                  {7, true},          {whole, false},      {3, true},          {2 * whole, false}};
    static OutputFile output;
    const std::string path = path_in_scratch("pieces.out");
    ASSERT_TRUE(output_open(&output, path.c_str(), nullptr));
    std::vector<uint8_t> expected;
    uint32_t seed = 1;
    for (int round = 0; round < 3; round++) {
        for (const Piece& piece : pieces) {
            std::vector<uint8_t> bytes(piece.size);
            for (uint8_t& b : bytes) {
                seed = seed * 1103515245u + 12345u;
                b = static_cast<uint8_t>(seed >> 24);
            }
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            if (piece.in_place) {
                uint8_t* room = output_room(&output, piece.size);
                ASSERT_NE(room, nullptr) << piece.size;
                memcpy(room, bytes.data(), piece.size);
                ASSERT_TRUE(output_add(&output, piece.size)) << piece.size;
            } else {
                ASSERT_TRUE(output_write(&output, bytes.data(), piece.size)) << piece.size;
            }
        }
    }
    ASSERT_TRUE(output_commit(&output));
    EXPECT_EQ(read_file(path), expected);
}

// The samples of a file as libsndfile reads them, and the frame count its
// header states (-1 for a stream of unknown length).
std::vector<int16_t> decoded(const std::string& path, int64_t* stated_frames, int* format) {
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.channels, 2);
    *format = info.format;
    *stated_frames = info.frames == SF_COUNT_MAX ? -1 : info.frames;
    std::vector<int16_t> samples;
    int16_t chunk[8192];
    sf_count_t n;
    while ((n = sf_readf_short(file, chunk, 4096)) > 0) samples.insert(samples.end(), chunk, chunk + 2 * n);
    sf_close(file);
    return samples;
}

TEST(SampleWriter, EveryFormatReadsBackAsTheSamplesWritten) {
    const std::vector<int16_t> samples = test_samples(44100 + 17);
    const int64_t frames = static_cast<int64_t>(samples.size() / 2);
    struct Case {
        const char* name;
        SampleFormat format;
        int major;
    } cases[] = {
        {"out.wav", SAMPLE_FORMAT_WAV, SF_FORMAT_WAV},
        {"out.flac", SAMPLE_FORMAT_FLAC, SF_FORMAT_FLAC},
    };
    for (const Case& c : cases) {
        for (bool known : {false, true}) {
            const std::string path = path_in_scratch(c.name);
            ASSERT_TRUE(write_samples(path, c.format, samples, known)) << c.name;
            int64_t stated = 0;
            int format = 0;
            EXPECT_EQ(decoded(path, &stated, &format), samples) << c.name << " known " << known;
            EXPECT_EQ(stated, frames) << c.name;
            EXPECT_EQ(format & SF_FORMAT_TYPEMASK, c.major) << c.name;
            EXPECT_EQ(format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16) << c.name;
        }
    }
    // Raw: the samples alone, little-endian.
    const std::string raw = path_in_scratch("out.raw");
    ASSERT_TRUE(write_samples(raw, SAMPLE_FORMAT_RAW, samples, false));
    std::vector<uint8_t> bytes = read_file(raw);
    ASSERT_EQ(bytes.size(), samples.size() * 2);
    for (size_t i = 0; i < samples.size(); i++)
        ASSERT_EQ(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8), samples[i]) << i;
    // A WAV file that is rewritten at the end and one that states its length
    // up front are the same bytes.
    const std::string first = path_in_scratch("first.wav");
    const std::string second = path_in_scratch("second.wav");
    ASSERT_TRUE(write_samples(first, SAMPLE_FORMAT_WAV, samples, false));
    ASSERT_TRUE(write_samples(second, SAMPLE_FORMAT_WAV, samples, true));
    EXPECT_EQ(read_file(first), read_file(second));
}

// Samples made in the writer's own buffer give the file that writing them
// gives, in every format (FLAC, which encodes them, offers no room); more
// than the room handed out cannot be added.
TEST(SampleWriter, SamplesMadeInPlaceGiveTheSameFile) {
    // Enough blocks to fill the output's buffer three times over: the bytes
    // that stay behind in it at each write must come out in their place.
    const std::vector<int16_t> samples = test_samples(3 * sizeof(OutputFile::buffer) / 4 + 17);
    struct Case {
        const char* name;
        SampleFormat format;
        bool room;
    } cases[] = {
        {"place.wav", SAMPLE_FORMAT_WAV, true},
        {"place.raw", SAMPLE_FORMAT_RAW, true},
        {"place.flac", SAMPLE_FORMAT_FLAC, false},
    };
    for (const Case& c : cases) {
        for (bool known : {false, true}) {
            const std::string written = path_in_scratch(std::string("written-") + c.name);
            const std::string made = path_in_scratch(std::string("made-") + c.name);
            ASSERT_TRUE(write_samples(written, c.format, samples, known)) << c.name;
            ASSERT_TRUE(write_samples(made, c.format, samples, known, true)) << c.name;
            EXPECT_EQ(read_file(made), read_file(written)) << c.name << " known " << known;
        }
        static SampleWriter writer;
        ASSERT_TRUE(sample_writer_open(&writer, path_in_scratch(c.name).c_str(), c.format, nullptr));
        ASSERT_TRUE(sample_writer_start(&writer, UINT64_MAX));
        EXPECT_EQ(sample_writer_room(&writer, 884) != nullptr, c.room) << c.name;
        sample_writer_abandon(&writer);
    }
    static OutputFile output;
    ASSERT_TRUE(output_open(&output, path_in_scratch("room.out").c_str(), nullptr));
    ASSERT_NE(output_room(&output, 100), nullptr);
    EXPECT_EQ(output_room(&output, sizeof output.buffer + 1), nullptr);
    EXPECT_FALSE(output_add(&output, sizeof output.buffer + 1));
    output_abandon(&output);
    EXPECT_TRUE(leftovers().empty());
}

TEST(SampleWriter, StreamsThatCannotGoBackStillCarryTheWholeFile) {
    const std::vector<int16_t> samples = test_samples(30000);
    const std::string fifo = path_in_scratch("stream");
    for (SampleFormat format : {SAMPLE_FORMAT_WAV, SAMPLE_FORMAT_FLAC}) {
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        FifoReader reader(fifo);
        static SampleWriter writer;
        ASSERT_TRUE(sample_writer_open(&writer, fifo.c_str(), format, nullptr));
        // A FLAC stream goes without its length; a WAV header states it up front.
        const uint64_t known = format == SAMPLE_FORMAT_WAV ? samples.size() / 2 : UINT64_MAX;
        ASSERT_TRUE(sample_writer_start(&writer, known));
        ASSERT_TRUE(sample_writer_write(&writer, samples.data(), static_cast<uint32_t>(samples.size() / 2)));
        ASSERT_TRUE(sample_writer_finish(&writer));
        const std::vector<uint8_t> streamed = reader.finish();
        const std::string copy = path_in_scratch(format == SAMPLE_FORMAT_WAV ? "streamed.wav" : "streamed.flac");
        std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(streamed.data()), streamed.size());
        int64_t stated = 0;
        int read_format = 0;
        EXPECT_EQ(decoded(copy, &stated, &read_format), samples) << sample_format_name(format);
    }
}

TEST(SampleWriter, AWavHeaderThatCannotBeRewrittenNeedsTheLength) {
    const std::string null_device = test_device("null", 3);
    ASSERT_FALSE(null_device.empty());
    static SampleWriter writer;
    ASSERT_TRUE(sample_writer_open(&writer, null_device.c_str(), SAMPLE_FORMAT_WAV, nullptr));
    EXPECT_FALSE(sample_writer_start(&writer, UINT64_MAX));
    sample_writer_abandon(&writer);
    // A known length that the samples then fall short of is a failure too.
    ASSERT_TRUE(sample_writer_open(&writer, null_device.c_str(), SAMPLE_FORMAT_WAV, nullptr));
    ASSERT_TRUE(sample_writer_start(&writer, 100));
    const int16_t frame[2] = {1, 2};
    ASSERT_TRUE(sample_writer_write(&writer, frame, 1));
    EXPECT_FALSE(sample_writer_finish(&writer));
}

TEST(SampleWriter, WritesBeyondWhatTheFormatHoldsAreRefused) {
    // A WAV file's sizes are 32-bit: its last frame fits, one more does not.
    const uint64_t limit = sample_format_frame_limit(SAMPLE_FORMAT_WAV);
    EXPECT_LE(36 + limit * 4, uint64_t(UINT32_MAX));
    EXPECT_GT(36 + (limit + 1) * 4, uint64_t(UINT32_MAX));
    EXPECT_EQ(sample_format_frame_limit(SAMPLE_FORMAT_FLAC), (uint64_t(1) << 36) - 1);

    const std::string target = path_in_scratch("limit.wav");
    write_text(target, "old");
    static SampleWriter writer;
    ASSERT_TRUE(sample_writer_open(&writer, target.c_str(), SAMPLE_FORMAT_WAV, nullptr));
    EXPECT_FALSE(sample_writer_start(&writer, limit + 1));
    ASSERT_TRUE(sample_writer_start(&writer, UINT64_MAX));
    const int16_t frame[4] = {1, 2, 3, 4};
    writer.frames = limit - 1;  // as if that much had been written
    EXPECT_TRUE(sample_writer_write(&writer, frame, 1));
    EXPECT_FALSE(sample_writer_write(&writer, frame, 1));
    EXPECT_FALSE(sample_writer_finish(&writer));
    EXPECT_EQ(text_of(target), "old");
    EXPECT_TRUE(leftovers().empty());
}

TEST(SampleWriter, FormatFollowsTheExtension) {
    struct Case {
        const char* path;
        bool known;
        SampleFormat format;
    } cases[] = {
        {"out.wav", true, SAMPLE_FORMAT_WAV},     {"OUT.WAV", true, SAMPLE_FORMAT_WAV},
        {"out.raw", true, SAMPLE_FORMAT_RAW},     {"dir.flac/out.Flac", true, SAMPLE_FORMAT_FLAC},
        {"-", true, SAMPLE_FORMAT_RAW},           {"/dev/null", true, SAMPLE_FORMAT_WAV},
        {"dir.raw/out", true, SAMPLE_FORMAT_WAV}, {".flac", true, SAMPLE_FORMAT_WAV},
        {"out.mp3", false, SAMPLE_FORMAT_WAV},    {"out.wav.part", false, SAMPLE_FORMAT_WAV},
        {"out.", false, SAMPLE_FORMAT_WAV},
    };
    for (const Case& c : cases) {
        SampleFormat format = SAMPLE_FORMAT_WAV;
        ASSERT_EQ(sample_format_for_path(c.path, &format), c.known) << c.path;
        if (c.known) {
            EXPECT_EQ(format, c.format) << c.path;
        }
    }
}

// Every name in the folder, hidden ones too, one a line.
std::string folder_listing(const std::string& folder) {
    std::string listing;
    FILE* ls = popen(("ls -A '" + folder + "'").c_str(), "r");
    char line[256];
    while (fgets(line, sizeof line, ls)) listing += line;
    pclose(ls);
    return listing;
}

TEST(OutputFile, ReplacesOnlyRegularFilesAndLeavesNoPartialFile) {
    char folder_template[] = "/tmp/exe_output_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template;
    const std::string file = folder + "/out.exe", link = folder + "/link.exe", fifo = folder + "/fifo";
    std::string error;
    const std::vector<uint8_t> bytes = {1, 2, 3};

    ASSERT_TRUE(write_output_file(file, {9}, &error)) << error;
    ASSERT_TRUE(write_output_file(file, bytes, &error)) << error;
    std::vector<uint8_t> back;
    ASSERT_TRUE(read_input_file(file, 100, &back, &error));
    EXPECT_EQ(back, bytes);

    // A link stays a link, and the file it names gets the bytes.
    ASSERT_EQ(symlink("out.exe", link.c_str()), 0);
    ASSERT_TRUE(write_output_file(link, {4, 5}, &error)) << error;
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_TRUE(read_input_file(file, 100, &back, &error));
    EXPECT_EQ(back, std::vector<uint8_t>({4, 5}));
    // Also when the file it names does not exist yet.
    const std::string dangling = folder + "/dangling.exe";
    ASSERT_EQ(symlink("new.exe", dangling.c_str()), 0);
    ASSERT_TRUE(write_output_file(dangling, {6}, &error)) << error;
    ASSERT_EQ(lstat(dangling.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_TRUE(read_input_file(folder + "/new.exe", 100, &back, &error)) << error;
    EXPECT_EQ(back, std::vector<uint8_t>({6}));
    unlink(dangling.c_str());
    unlink((folder + "/new.exe").c_str());

    // A directory is refused; nothing is left behind in the folder.
    EXPECT_FALSE(write_output_file(folder, bytes, &error));
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    EXPECT_FALSE(read_input_file(folder, 100, &back, &error));
    // A FIFO is written into, not replaced.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* reader = popen(("cat " + fifo).c_str(), "r");
    ASSERT_TRUE(write_output_file(fifo, bytes, &error)) << error;
    char got[8] = {};
    EXPECT_EQ(fread(got, 1, sizeof got, reader), 3u);
    pclose(reader);
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    // A folder that cannot be written: an error, and no file.
    const std::string missing = folder + "/no/such/folder/out.exe";
    EXPECT_FALSE(write_output_file(missing, bytes, &error));
    EXPECT_EQ(folder_listing(folder), "fifo\nlink.exe\nout.exe\n");
    system(("rm -rf " + folder).c_str());
}

// A signal that ends the tool while it writes: the folder then holds either
// the old file or the whole new one, never a part. The file is large so that
// the signal usually arrives mid-write; when it comes later, the new file
// must be complete.
TEST(OutputFile, ASignalLeavesNoPartialFile) {
    char folder_template[] = "/tmp/exe_signal_XXXXXX";
    ASSERT_NE(mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template, file = folder + "/out.exe";
    std::string error;
    ASSERT_TRUE(write_output_file(file, {1, 2, 3}, &error)) << error;
    const size_t size = 256u << 20;
    for (const TemporaryKind& kind : temporary_kinds()) {
        SCOPED_TRACE(kind.what);
        for (int signal_number : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(signal_number);
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                output_use_named_temporary(kind.named);
                const std::vector<uint8_t> bytes(size, 0x5A);
                if (write(ready[1], "!", 1) != 1) _exit(3);
                std::string child_error;
                _exit(write_output_file(file, bytes, &child_error) ? 0 : 1);
            }
            char note;
            ASSERT_EQ(read(ready[0], &note, 1), 1);
            usleep(20000);
            kill(pid, signal_number);
            int status = 0;
            waitpid(pid, &status, 0);
            close(ready[0]);
            close(ready[1]);
            EXPECT_EQ(folder_listing(folder), "out.exe\n");
            struct stat info;
            ASSERT_EQ(stat(file.c_str(), &info), 0);
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), signal_number);
                EXPECT_TRUE(info.st_size == 3 || static_cast<size_t>(info.st_size) == size) << info.st_size;
            } else {
                EXPECT_EQ(static_cast<size_t>(info.st_size), size);
            }
        }
    }
    system(("rm -rf " + folder).c_str());
}

}  // namespace
