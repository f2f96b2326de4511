// The Windows program's own start-up, in place of the C runtime's start-up
// code, which would cost more than the whole player. msvcrt.dll initialises
// itself when it is loaded; all that is left is to run the constructors of
// static objects, call main and leave through exit, which also flushes and
// closes the streams.
#include <stdlib.h>

int main();

typedef void (*StaticConstructor)();
// Laid out by the linker: -1, then the constructors, then 0.
extern "C" StaticConstructor __CTOR_LIST__[];

// The compiler calls this at the start of main.
extern "C" __attribute__((used)) void __main() {
    static bool done;
    if (done) return;
    done = true;
    int count = 0;
    while (__CTOR_LIST__[count + 1]) count++;
    // The linker lists them in reverse order of construction.
    for (int i = count; i >= 1; i--) __CTOR_LIST__[i]();
}

// Windows enters with the stack aligned to 4 bytes only, and the code below
// may keep SSE values on the stack: realign on the way in.
extern "C" __attribute__((force_align_arg_pointer, noreturn)) void xm_start() { exit(main()); }

// mingw's import library lists msvcrt's maths functions as data only (its own
// static library normally supplies them), so a plain call would land on the
// import table entry itself. These thunks jump through it instead. Only the
// functions the player calls have one: the linker drops a thunk that nothing
// calls, but the import it names stays in the import list (six unused ones
// cost the packed player 16 bytes).
#define MSVCRT_THUNK(name)                                        \
    asm(".section .text$thunk_" #name ",\"x\"\n"                  \
        ".globl _" #name "\n"                                     \
        "_" #name ":\n"                                           \
        "    jmp *__imp__" #name "\n"                             \
        ".text\n");
MSVCRT_THUNK(sin)
MSVCRT_THUNK(pow)
