// The decoder of the context-mixing coder (context_model.h), for the packed
// program image and the packed song. It inherits the model's safety on hostile
// streams: it writes exactly out_size bytes and nothing else, reads nothing
// past in_size (the coder reads zeros there), and runs exactly 8 * out_size
// bit steps, so it always ends.
#include "context_model.h"
#include "packing.h"

// The coder inlined into this one function (squash excepted): no call and no
// second copy of the arguments in code that is never packed.
[[gnu::flatten]] bool unpack_context(uint8_t* out, uint32_t out_size, const uint8_t* in, uint32_t in_size,
                                     void* work_area) {
    return context_code<false>(out, out_size, in, in_size, work_area) != 0;
}
