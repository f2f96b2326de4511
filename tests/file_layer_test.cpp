// The file layer: the registered callback set, the loader's null-tolerant file
// wrappers, and the read-only memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "packing/packing.h"
#include "platform/platform.h"
#include "source/source.h"

namespace {

// Each byte holds the low eight bits of its own index, so up to 256 bytes all values differ and a
// read from a wrong offset shows in the value. The size must not be negative, because the cast
// would turn it into a huge length.
std::vector<uint8_t> counting_bytes(int32_t size) {
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (int32_t i = 0; i < size; i++) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return bytes;
}

// One stream operation and what must follow from it.
struct StreamCase {
    const char* name;
    int32_t start;   // position before the operation
    char op;         // 'r' read, 's' seek
    int32_t amount;  // read count or seek offset
    // 0 counts from the start, 1 from the current position and 2 from the end. Reads ignore it.
    int32_t origin;
    int32_t expect_result;  // bytes read (reads only)
    // Can be negative: seeks are held to the stream's end but not to 0, so 50 - 60 gives -10.
    int32_t expect_position;
};

TEST(ResourceStream, ReadsAndSeeksKeepInsideTheData) {
    const int32_t size = 100;
    std::vector<uint8_t> bytes = counting_bytes(size);
    // The last two rows leave the int32_t range if added plainly: 50 + 0x7FFFFFFF must end at 100,
    // and -10 + INT32_MIN at INT32_MIN.
    const StreamCase cases[] = {
        {"short read at the end", size - 4, 'r', 10, 0, 4, size},
        {"read at the end delivers nothing", size, 'r', 10, 0, 0, size},
        {"read of exactly what remains", 90, 'r', 10, 0, 10, size},
        {"negative count reads nothing", 10, 'r', -5, 0, 0, 10},
        {"oversized count stops at the end", 10, 'r', 0x7FFFFFFF, 0, 90, size},
        {"seek from the start", 50, 's', 7, 0, 0, 7},
        {"seek from the current position", 50, 's', -8, 1, 0, 42},
        {"seek to the end", 50, 's', 0, 2, 0, size},
        {"seek beyond the end from the end", 50, 's', 12, 2, 0, size},
        {"seek beyond the end from the start", 50, 's', 1000, 0, 0, size},
        {"unknown origin leaves the position", 50, 's', 3, 7, 0, 50},
        {"seek below 0 is kept", 50, 's', -60, 1, 0, -10},
        {"read below 0 delivers nothing", -10, 'r', 20, 0, 0, -10},
        {"huge relative seek does not overflow", 50, 's', 0x7FFFFFFF, 1, 0, size},
        {"huge backward seek stops at the lowest position", -10, 's', INT32_MIN, 1, 0, INT32_MIN},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        memory_source_set(bytes.data(), size);
        void* handle = memory_source_open("any name");
        // A fatal check, since the next line dereferences the handle. It ends the whole test,
        // remaining cases included.
        ASSERT_NE(handle, nullptr);
        // Set directly rather than through resource_seek, so that a start such as -10 does not
        // depend on the operation under test.
        static_cast<ResourceStream*>(handle)->position = c.start;
        // Larger than any read here can deliver from a 100-byte stream.
        std::vector<uint8_t> destination(128, 0xEE);
        if (c.op == 'r') {
            EXPECT_EQ(resource_read(destination.data(), c.amount, handle), c.expect_result);
            // From position 90, destination 0 to 9 must equal source bytes 90 to 99. The start of
            // -10 expects no bytes, so the loop never forms a negative index. The source values
            // end at 99, so the filler 0xEE cannot be mistaken for a delivered byte.
            for (int32_t i = 0; i < c.expect_result; i++)
                EXPECT_EQ(destination[static_cast<size_t>(i)], bytes[static_cast<size_t>(c.start + i)]);
            // Bytes beyond what was delivered stay untouched.
            EXPECT_EQ(destination[static_cast<size_t>(c.expect_result)], 0xEE);
        } else {
            resource_seek(handle, c.amount, c.origin);
        }
        // A read advances by what it delivered, not by what was asked: 96 with a count of 10 ends
        // at 100, not 106.
        EXPECT_EQ(resource_tell(handle), c.expect_position);
        resource_close(handle);
    }
}

TEST(ResourceStream, EmbeddedSongIsServedUnderAnyName) {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    platform_embedded_song(&data, &size);
    ASSERT_GT(size, 60);
    void* handle = resource_open("whatever");
    ResourceStream* stream = static_cast<ResourceStream*>(handle);
    // A packed song is served as the module it unpacks to.
    if (packed_song_is_packed(data, size)) {
        int32_t module_size = 0;
        // The unpacked block belongs to the caller, who releases it with free after the
        // comparison.
        uint8_t* module = packed_song_unpack(data, size, &module_size);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(stream->size, module_size);
        EXPECT_TRUE(std::equal(module, module + module_size, stream->data));
        free(module);
    } else {
        EXPECT_EQ(stream->size, size);
    }
    EXPECT_EQ(stream->position, 0);
    // Exactly the 17 characters, with no terminator, so the string below is built with an explicit
    // length.
    char magic[17];
    EXPECT_EQ(resource_read(magic, 17, handle), 17);
    EXPECT_EQ(std::string(magic, 17), "Extended Module: ");
    resource_close(handle);
}

TEST(ResourceStream, MissingBlockIsAnEmptyStream) {
    // The size given with a null block must not count: despite the 1234, nothing is read and the
    // position stays 0.
    memory_source_set(nullptr, 1234);
    void* handle = memory_source_open("x");
    uint8_t b = 0;
    EXPECT_EQ(resource_read(&b, 1, handle), 0);
    EXPECT_EQ(resource_tell(handle), 0);
    resource_close(handle);
}

void* failing_open(const char*) { return nullptr; }

TEST(FileCallbacks, OnlyACompleteSetIsRegistered) {
    // A complete set comes first, so that the incomplete one has something to clear.
    file_set_callbacks(resource_open, resource_close, resource_read, resource_seek, resource_tell);
    EXPECT_TRUE(file_callbacks_registered());
    // One null member clears the whole set, even over a complete one.
    file_set_callbacks(resource_open, resource_close, nullptr, resource_seek, resource_tell);
    EXPECT_FALSE(file_callbacks_registered());
    // Open and tell were passed as non-null, so finding them null shows that more than the missing
    // read was cleared.
    EXPECT_EQ(file_callbacks.open, nullptr);
    EXPECT_EQ(file_callbacks.tell, nullptr);
    // Opening with no set is refused rather than crashing.
    EXPECT_EQ(module_file_open("XMFILE"), nullptr);
}

TEST(ModuleFile, NullFileAndFailedOpen) {
    uint8_t b = 0;
    EXPECT_EQ(module_file_read(&b, 1, nullptr), 0);
    EXPECT_EQ(module_file_tell(nullptr), 0);
    // Seek and close return nothing to check; with a null file they only have to come back.
    module_file_seek(nullptr, 5, 0);
    module_file_close(nullptr);

    // The set is complete and so gets registered, which means the null below comes from the open
    // callback and not from a missing set.
    file_set_callbacks(failing_open, resource_close, resource_read, resource_seek, resource_tell);
    EXPECT_EQ(module_file_open("XMFILE"), nullptr);

    std::vector<uint8_t> bytes = counting_bytes(10);
    // Replaces the failing set, so the same name now opens.
    file_use_memory_source(bytes.data(), 10);
    ModuleFile* file = module_file_open("XMFILE");
    ASSERT_NE(file, nullptr);
    module_file_seek(file, 4, 0);
    EXPECT_EQ(module_file_tell(file), 4);
    EXPECT_EQ(module_file_read(&b, 1, file), 1);
    // Byte values equal their offsets here, so 4 proves that the seek reached the read.
    EXPECT_EQ(b, 4);
    module_file_close(file);
}

}  // namespace
