// The context-mixing decoder (context_model.h, context_unpack.cpp) written by
// hand for the i686, for the Windows player, whose start-up code carries it
// unpacked: every byte here is a byte of every entry. It is an exact twin of
// the C++ decoder, which stays the reference: the same bytes out, the same
// refusals, the same work area (context_work_bytes), nothing written outside
// out[0, out_size) and that area, nothing read past in_size. The tests decode
// the same streams, and damaged ones, with both (context_unpack_i686_test).
//
// The contract is unpack_context's (packing.h), called as C code is (cdecl:
// the five arguments on the stack, the result in eax, ebx esi edi ebp kept).
// On Linux the tests build it under another name (UNPACK_CONTEXT_NAME), so
// that one program holds both decoders.
//
// The work area, as the C++ decoder lays it out: the state (576 bytes), the
// weights (8 sets of 256 x 16), the stretch table (4096 entries), the match
// model's table of positions, the slots. The state is this file's own: ebp
// points 128 bytes into it, so that the scalars below take one-byte offsets.
// Their names are those of context_model.h's State where they have one.

#if defined(_WIN32)
#define SYMBOL_OF(name) _##name
#else
#define SYMBOL_OF(name) name
#endif
#define SYMBOL(name) SYMBOL_OF(name)
#ifndef UNPACK_CONTEXT_NAME
// unpack_context(uint8_t*, uint32_t, const uint8_t*, uint32_t, void*) as C++ names it.
#define UNPACK_CONTEXT_NAME _Z14unpack_contextPhjPKhjPv
#endif

// The state, from ebp. The scalars first (all zero after the set-up's fill
// unless set there), in [-128, 0).
#define HIGH (-128)
#define LOW (-124)
#define CODE (-120)
#define AT (-116)          // the next stream byte to read
#define MODELS (-112)      // context models, without the match model
#define SOUND (-108)       // the first sound model (MODELS but in the song mode)
#define CMODE (-104)       // 0x80 while the data is code
#define CEND (-100)        // the code's end, 0 for all the data
#define TSHIFT (-96)       // 32 - the table's bits
#define TABLE (-92)        // the slots
#define MATCH (-88)
#define MLEN (-84)         // the match's length, 0 for none
#define NEAR (-80)         // where the last match would go on
#define HIST (-76)         // 8 bytes: the last eight, the latest first; in the
                           // code mode 4..7 are the last ModRM byte, the
                           // previous opcode, the opcode and the place
#define H_MODRM (-72)
#define H_PREVIOUS (-71)
#define H_OPCODE (-70)
#define H_PLACE (-69)
#define PART (-68)         // where the next byte stands in its instruction
#define IMM (-67)          // bytes of the instruction's immediate
#define FLEFT (-66)        // bytes left in its displacement and immediate
#define FAT (-65)          // the next byte's place in its field
#define WSET (-64)         // the mixer's weights for the next byte (code)
#define CHECK (-60)
#define POS (-56)          // the byte being decoded
#define OUT (-52)          // the four arguments, in their order
#define SIZE (-48)
#define IN (-44)
#define CAP (-40)
#define WEIGHTS (-36)      // the weight set of the byte
#define WPTR (-32)         // the weights of the bit
#define PARTIAL (-28)      // the bits so far, below a leading 1
#define SHIFT (-24)        // of the bit being decoded
#define P (-20)            // its probability of a 1
#define ERR (-16)          // the weights' step
#define DIV (-12)          // a slot's step's divisor
#define MIDDLE (-8)        // of the values the bits so far leave open
#define ENDM (-4)          // the match model's record
// Then the logistic function's 33 points (squash), where the opcode maps lie,
// the model records (16 bytes each), the match model's 32 slots.
#define PTS 0
#define MAPS 68
#define MODEL 72
#define MSLOTS (MODEL + 16 * 16)
#define M_HASH 0
#define M_LIMIT 4
#define M_SLOT 8
#define M_INPUT 12
// The weights and the stretch table after the state; the match model's
// positions after them (the slots' place depends on the table's size).
#define WEIGHT_BASE (576 - 128)
#define STRETCH_BASE (WEIGHT_BASE + 8 * 256 * 16 * 4)
#define SEEN_BASE (STRETCH_BASE + 4096 * 2)

    .intel_syntax noprefix
#if !defined(_WIN32)
    .section .note.GNU-stack, "", @progbits
#endif
    .text
    .globl SYMBOL(UNPACK_CONTEXT_NAME)
SYMBOL(UNPACK_CONTEXT_NAME):
    pushad
    mov ebx, [esp + 52]                  // the work area
    lea ebp, [ebx + 128]

    // The table's bits, 12 to 22: cl = bits - 8, the smallest from 4 on
    // whose 1 << cl covers the size.
    push 4
    pop ecx
1:  xor eax, eax
    inc eax
    shl eax, cl
    cmp eax, [esp + 40]
    jae 2f
    inc ecx
    cmp cl, 14
    jb 1b
2:  push 24                              // table_shift = 32 - bits
    pop eax
    sub eax, ecx
    push eax
    push 64                              // the slots follow 2^(bits - 4) positions
    pop eax
    shl eax, cl
    lea eax, [ebx + eax + SEEN_BASE + 128]
    push eax
    // Zeros over all of it: the state, the weights, the stretch table, the
    // positions and the slots (139840 bytes and 2^(bits-2) + 2^(bits+1)).
    push 144
    pop eax
    shl eax, cl
    lea ecx, [eax + 139840 / 4]
    mov edi, ebx
    xor eax, eax
    rep stosd
    pop dword ptr [ebp + TABLE]
    pop dword ptr [ebp + TSHIFT]
    // The arguments into the state.
    lea esi, [esp + 36]
    lea edi, [ebp + OUT]
    movsd
    movsd
    movsd
    movsd

    // The opcode maps stay here (their address in MAPS); the points of the
    // logistic function up to its middle go to the state, the rest mirrored:
    // squash(x) at the points is 4096 - its value at -x.
    call 3f
opcode_maps:
    // Which one-byte opcodes have a ModRM byte, an 8-bit or a 32-bit
    // immediate: bit b of each 256-bit map (context_model.h's opcode_maps).
    .long 0x0F0F0F0F, 0x0F0F0F0F, 0x00000000, 0x00000A0C, 0x0000FFFF, 0x00000000, 0xFF0F00F3, 0xC0C00000
    .long 0x10101010, 0x10101010, 0x00000000, 0xFFFF0C00, 0x0000000D, 0x00FF0100, 0x00302043, 0x000008FF
    .long 0x20202020, 0x20202020, 0x00000000, 0x00000300, 0x00000002, 0xFF00020F, 0x00000484, 0x00000300
    .word 1, 2, 4, 6, 10, 17, 27, 45, 74, 120, 194, 311, 488, 747, 1102, 1546, 2048
3:  pop esi
    mov [ebp + MAPS], esi
    add esi, 96
    lea edi, [ebp + PTS]
    push 17
    pop ecx
    rep movsw
    mov cl, 16
    lea esi, [edi - 4]                   // point 15, then down to 0
4:  mov ax, 4096
    sub ax, [esi]
    stosw
    dec esi
    dec esi
    loop 4b

    // Every weight at its start, 10000 of 65536.
    lea edi, [ebp + WEIGHT_BASE]
    mov ch, 0x80                         // ecx = 8 * 256 * 16
    mov eax, 10000
    rep stosd
    // The stretch table, from squash: entry p is the least x in -2047..2047
    // whose squash reaches p (ecx = p, edi at the table).
    mov edx, -2047
5:  mov eax, edx
    call squash
6:  cmp ecx, eax
    jg 7f
    mov [edi + ecx * 2], dx
    inc ecx
    jmp 6b
    // The decoder's end, here between the loops of the set-up, where the
    // header's refusals reach it with a short jump.
finish:
    // end_stream: exactly the three zeros read past the stream, the code
    // register at the encoder's last byte, and the check.
    mov edx, [ebp + CAP]
    add edx, 3
    cmp edx, [ebp + AT]
    jne refuse
    mov edx, [ebp + LOW]
    shr edx, 24
    inc edx
    shl edx, 24
    cmp edx, [ebp + CODE]
    jne refuse
    mov edx, [ebp + IN]
    add edx, [ebp + MODELS]
    mov edx, [edx + 1]
    sub edx, [ebp + CHECK]
    jne refuse
    inc edx
    xchg eax, edx                        // 1
    jmp 1f
refuse_in_call:
    pop eax                              // shift_settled_bytes' return
refuse:
    xor eax, eax
1:  mov [esp + 28], eax
    popad
    ret
7:  inc edx
    cmp dx, 2047                         // -2047..2048 fit in 16 bits
    jle 5b

    // The header (read_header): the model count with the modes.
    mov esi, [ebp + IN]
    xor eax, eax
    cmp [ebp + CAP], eax
    je 1f                                // an empty stream has no count: 0 is refused
    mov al, [esi]
1:  mov edx, eax
    and dl, 0x80
    mov [ebp + CMODE], edx
    mov edx, eax
    and eax, 0x3F
    mov [ebp + MODELS], eax
    test dl, 0x40
    mov edx, eax
    jz 2f
    sub edx, 3                           // the song mode's three sound models
2:  mov [ebp + SOUND], edx
    // Both counts 1 to 15, in one unsigned test each.
    lea ecx, [eax - 1]
    cmp ecx, 15
    jae refuse
    lea ecx, [edx - 1]
    cmp ecx, 15
    jae refuse
    // at = models + 1 + the check + the code's end in the code mode; room
    // for all that and the coder's last byte, and a capacity below 2^31.
    mov ecx, [ebp + CMODE]
    shr ecx, 5                           // 4 in the code mode
    lea ecx, [eax + ecx + 5]
    mov [ebp + AT], ecx
    neg ecx
    add ecx, [ebp + CAP]
    test ecx, ecx                        // capacity - at, 1 to 2^31 - 1
    jle refuse
    // The code's end, after the check, in the code mode.
    xor ecx, ecx
    cmp [ebp + CMODE], ecx
    je 3f
    mov ecx, [esi + eax + 5]
3:  mov [ebp + CEND], ecx
    // The check starts from the mode, the code's end and the first sound
    // model (set_up_models), then takes in every mask.
    xor ecx, 2166136261
    xor ecx, [ebp + CMODE]
    xor ecx, edx
    // Each model's count limit: 32 halved per bit of its mask, 2 to 15.
    lea edi, [ebp + MODEL]
    xor edx, edx                         // i
4:  cmp edx, [ebp + MODELS]
    jae 7f
    movzx ebx, byte ptr [esi + edx + 1]  // the mask
    xor ecx, ebx
    imul ecx, ecx, 16777619
    push 32
    pop eax
5:  shr bl, 1
    jnc 6f
    shr eax, 1
6:  test bl, bl
    jnz 5b
    cmp al, 2
    jae 6f
    mov al, 2
6:  cmp al, 15
    jbe 6f
    mov al, 15
6:  mov [edi + M_LIMIT], eax
    add edi, 16
    inc edx
    jmp 4b
7:  mov [ebp + CHECK], ecx
    mov byte ptr [edi + M_LIMIT], 15     // the match model's
    mov [ebp + ENDM], edi
    // The interval all of it; the code register takes the first four bytes:
    // from both ends at 0, exactly what shift_settled_bytes does, the room
    // for them checked above.
    call shift_settled_bytes

byte_loop:
    mov eax, [ebp + POS]
    cmp eax, [ebp + SIZE]
    jae finish
    mov esi, [ebp + OUT]
    movzx ebx, byte ptr [ebp + HIST]     // the previous byte

    // follow_match: the near repeat goes on with the data; a match grows
    // while its byte agrees and ends at the first that does not.
    mov ecx, [ebp + NEAR]
    jecxz 1f
    inc dword ptr [ebp + NEAR]
1:  mov ecx, [ebp + MATCH]               // below the position: always readable
    cmp [esi + ecx], bl
    jne 2f
    cmp dword ptr [ebp + MLEN], 0
    je 3f
    inc dword ptr [ebp + MLEN]
    inc dword ptr [ebp + MATCH]
    jmp 3f
2:  and dword ptr [ebp + MLEN], 0
3:  // From the fifth byte on: where the last four bytes were last seen.
    cmp eax, 4
    jb 4f
    imul edx, [ebp + HIST], 0x9E3779B1
    mov cl, [ebp + TSHIFT]
    add cl, 4
    shr edx, cl
    lea edx, [ebp + edx * 4 + SEEN_BASE]
    cmp dword ptr [ebp + MLEN], 0
    jne 3f
    mov ecx, [edx]
    jecxz 3f
    mov [ebp + MATCH], ecx
    mov [ebp + NEAR], ecx
    inc dword ptr [ebp + MLEN]
3:  mov [edx], eax
4:
    // hash_contexts, the sound models first (song mode): each hash is its
    // prediction plus 384, above it the model's number, the bit length of
    // its last miss (at most 4) and the miss's side.
    mov ecx, [ebp + SOUND]
    cmp ecx, [ebp + MODELS]
    je 3f
    movsx eax, byte ptr [ebp + HIST]     // a
    movsx edx, byte ptr [ebp + HIST + 1] // b
    lea edi, [eax + edx]
    sar edi, 1
    push edi                             // their mean
    lea edi, [eax + eax]
    sub edi, edx
    push edi                             // the line through them
    xor edi, edi
    mov edx, [ebp + NEAR]
    test edx, edx
    je 1f
    movsx edi, byte ptr [esi + edx]
1:  push edi                             // the byte after the last match
    mov edi, ecx
    shl edi, 4
    lea edi, [ebp + edi + MODEL]
2:  mov ebx, [edi + M_HASH]
    and ebx, 1023
    lea edx, [eax + 384]
    sub edx, ebx                         // the miss
    mov ebx, edx
    sar ebx, 31
    xor ebx, edx
    or ebx, 1
    bsr ebx, ebx
    cmp bl, 4
    jbe 1f
    mov bl, 4
1:  shl ebx, 4
    or ebx, ecx
    shl ebx, 10
    pop esi
    lea ebx, [ebx + esi + 384]
    sar edx, 31
    and edx, 1 << 17
    xor ebx, edx
    mov [edi + M_HASH], ebx
    add edi, 16
    inc ecx
    cmp ecx, [ebp + MODELS]
    jb 2b
3:  // The context models: each hashes the bytes its mask selects.
    xor ecx, ecx
    lea edi, [ebp + MODEL]
4:  cmp ecx, [ebp + SOUND]
    jae 7f
    lea eax, [ecx + 1]
    imul eax, eax, 0x9E3779B1
    mov esi, [ebp + IN]
    movzx ebx, byte ptr [esi + ecx + 1]
    xor edx, edx                         // j
5:  shr ebx, 1
    jnc 6f
    movzx esi, byte ptr [ebp + edx + HIST]
    lea eax, [eax + esi + 1]
    imul eax, eax, 0x2F0F3F25
    mov esi, eax
    shr esi, 15
    xor eax, esi
6:  inc edx
    test ebx, ebx
    jnz 5b
    stosd                                // the hash, then on to the next record
    add edi, 12
    inc ecx
    jmp 4b
7:
    // The weight set: for code the instruction's part, else 1 after a 0, 2
    // after a 255, 0 after another byte.
    mov eax, [ebp + WSET]
    cmp dword ptr [ebp + CMODE], 0
    jne 1f
    movzx eax, byte ptr [ebp + HIST]
    cmp al, 1                            // carry after a 0
    inc eax                              // ah 1 after a 255; keeps the carry
    adc ah, ah
    shr eax, 8
1:  shl eax, 14
    lea eax, [ebp + eax + WEIGHT_BASE]
    mov [ebp + WEIGHTS], eax
    push 1
    pop dword ptr [ebp + PARTIAL]
    push 7
    pop dword ptr [ebp + SHIFT]

bit_loop:
    mov ecx, [ebp + SHIFT]
    mov eax, [ebp + PARTIAL]
    shl eax, 6
    add eax, [ebp + WEIGHTS]
    mov [ebp + WPTR], eax
    // choose_match_slot: by the match's length (up to 15) and predicted
    // bit while the bits so far agree with the predicted byte, else slot 0.
    xor edx, edx
    mov ebx, [ebp + MLEN]
    test ebx, ebx
    jz 2f
    mov eax, [ebp + MATCH]
    mov esi, [ebp + OUT]
    movzx eax, byte ptr [esi + eax]
    or ah, 1
    bt eax, ecx                          // the predicted bit
    setc dl
    shr eax, cl
    shr eax, 1
    cmp eax, [ebp + PARTIAL]
    je 1f
    xor edx, edx
    jmp 2f
1:  push 15
    pop eax
    cmp ebx, eax
    cmova ebx, eax
    lea edx, [edx + ebx * 2]
2:  lea eax, [ebp + edx * 2 + MSLOTS]
    mov ebx, [ebp + ENDM]
    mov [ebx + M_SLOT], eax

    // mix: the middle of the values the bits so far leave open, as a
    // sound model's prediction is kept (plus 384).
    mov eax, [ebp + PARTIAL]
    add eax, eax
    shl eax, cl
    movzx eax, al
    cmp cl, 7
    je 1f
    xor al, 128
1:  inc ah
    bts eax, ecx                         // + 1 << shift: that bit is clear
    mov [ebp + MIDDLE], eax
    xor ecx, ecx                         // i
    xor ebx, ebx                         // the sum
    lea esi, [ebp + MODEL]
mix_loop:
    mov eax, [esi + M_HASH]
    cmp ecx, [ebp + MODELS]
    je 4f                                // the match model's slot is chosen
    cmp ecx, [ebp + SOUND]
    jae 1f
    add eax, [ebp + PARTIAL]
    jmp 3f
1:  // A sound model's key: how far its prediction lies from the middle,
    // up to 5 either way, and the bit's place, in place of its low ten bits.
    mov edx, eax
    and edx, 1023
    sub edx, [ebp + MIDDLE]
    push 5
    pop edi
    cmp edx, edi
    cmovg edx, edi
    neg edi
    cmp edx, edi
    cmovl edx, edi
    and eax, -1024
    lea eax, [eax + edx * 8]
    add eax, [ebp + SHIFT]
3:  imul eax, eax, 0x6F4F2A35
    push ecx
    mov cl, [ebp + TSHIFT]
    shr eax, cl
    pop ecx
    add eax, eax
    add eax, [ebp + TABLE]
    mov [esi + M_SLOT], eax
4:  mov eax, [esi + M_SLOT]
    movzx eax, word ptr [eax]
    shr eax, 4
    xor ah, 8                            // the probability, stored exclusive-or 2048
    movsx eax, word ptr [ebp + eax * 2 + STRETCH_BASE]
    mov [esi + M_INPUT], eax
    mov edx, [ebp + WPTR]
    imul eax, [edx + ecx * 4]
    add ebx, eax
    add esi, 16
    inc ecx
    cmp ecx, [ebp + MODELS]
    jbe mix_loop
    mov eax, ebx
    sar eax, 16
    call squash
    mov [ebp + P], eax

    // code_bit: the interval keeps the low part for a 1.
    mov ecx, [ebp + LOW]
    mov eax, [ebp + HIGH]
    sub eax, ecx
    mul dword ptr [ebp + P]
    shrd eax, edx, 12
    add eax, ecx                         // the middle
    cmp eax, [ebp + CODE]
    sbb ebx, ebx
    inc ebx                              // the bit: code <= middle
    jz 1f
    mov [ebp + HIGH], eax
    jmp 2f
1:  inc eax
    mov [ebp + LOW], eax
2:  call shift_settled_bytes
    // learn_bit: each weight moves by its error times its input; each slot
    // 2 / (2n + 1) of the way to the bit, n its count up to the limit.
    shl ebx, 12                          // the target
    mov eax, ebx
    sub eax, [ebp + P]
    shl eax, 4
    mov [ebp + ERR], eax
    lea esi, [ebp + MODEL]
    mov edi, [ebp + WPTR]
learn_loop:
    mov eax, [esi + M_INPUT]
    imul eax, [ebp + ERR]
    sar eax, 14
    add [edi], eax
    scasd                                // edi += 4
    mov ecx, [esi + M_SLOT]
    movzx eax, word ptr [ecx]
    mov edx, eax
    and edx, 15
    cmp edx, [esi + M_LIMIT]
    adc edx, 0                           // the count, one more below the limit
    push edx
    lea edx, [edx + edx + 1]
    mov [ebp + DIV], edx
    shr eax, 4                           // q exclusive-or 2048
    push eax
    xor ah, 8                            // q
    neg eax
    add eax, ebx
    add eax, eax
    cdq
    idiv dword ptr [ebp + DIV]           // rounds toward zero, as C++ does
    // The step added to q exclusive-or 2048 is q's new value exclusive-or
    // 2048 in its low 12 bits, all that the slot keeps.
    pop edx
    add eax, edx
    shl eax, 4
    pop edx
    or eax, edx
    mov [ecx], ax
    add esi, 16
    cmp esi, [ebp + ENDM]
    jbe learn_loop

    shr ebx, 12
    mov eax, [ebp + PARTIAL]
    lea eax, [eax * 2 + ebx]
    mov [ebp + PARTIAL], eax
    dec dword ptr [ebp + SHIFT]
    test ah, ah
    jz bit_loop

    // The byte: out, into the check (with its leading 1), into the history;
    // the code's end; the instruction moves on.
    mov ecx, [ebp + POS]
    mov edx, [ebp + OUT]
    mov [edx + ecx], al
    xor [ebp + CHECK], eax
    imul edx, [ebp + CHECK], 16777619
    mov [ebp + CHECK], edx
    mov edx, [ebp + HIST]
    shld [ebp + HIST + 4], edx, 8
    shl dword ptr [ebp + HIST], 8
    mov [ebp + HIST], al
    inc ecx
    mov [ebp + POS], ecx
    sub ecx, [ebp + CEND]
    jne 1f
    mov [ebp + CMODE], ecx               // 0: the code has ended
1:  cmp dword ptr [ebp + CMODE], 0
    je byte_loop
    // follow_instruction, in place: the instruction moves on by the byte
    // in al.
    movzx eax, al
    // The history's shift moved the instruction's fields a byte along:
    // back to their places.
    shr dword ptr [ebp + H_MODRM], 8
    movzx edx, byte ptr [ebp + PART]
    cmp dl, 4
    jb 1f
    // In a displacement or an immediate: past the displacement the place
    // counts from the immediate's start.
    inc byte ptr [ebp + FAT]
    dec byte ptr [ebp + FLEFT]
    jnz 2f
    xor edx, edx
    jmp to_store_part
2:  mov cl, [ebp + FLEFT]
    cmp cl, [ebp + IMM]
    jne to_store_part
    mov dl, 5
    mov [ebp + FAT], dh                  // 0: the part is below 256
    jmp to_store_part
1:  xor ecx, ecx                         // the displacement's bytes
    test dl, dl
    jnz 2f
    mov bl, [ebp + H_OPCODE]
    mov [ebp + H_PREVIOUS], bl
2:  cmp dl, 2
    jae 3f
    mov [ebp + H_OPCODE], al
3:  test dl, dl
    jnz 4f
    // The opcode: 0F escapes; else the maps tell its immediate and ModRM.
    mov [ebp + FAT], dl
    inc edx
    cmp al, 0x0F
    je to_store_part
    mov ebx, [ebp + MAPS]
    bt [ebx + 64], eax
    adc ecx, ecx
    shl ecx, 2
    bt [ebx + 32], eax
    adc ecx, 0
    mov [ebp + IMM], cl
    xor ecx, ecx
    mov dl, 4
    bt [ebx], eax
    jnc fields
    mov dl, 2
to_store_part:                           // a short jump away for the parts above
    jmp store_part
4:  cmp dl, 1
    jne 5f
    // After 0F: conditional jumps take a 32-bit offset, the rest a ModRM.
    and al, 0xF0
    cmp al, 0x80
    mov dl, 2
    mov [ebp + IMM], cl                  // ecx is 0 here
    jne store_part
    mov dl, 4
    mov [ebp + IMM], dl
    jmp fields
5:  // The ModRM byte or the SIB byte after it.
    cmp dl, 2
    jne 6f
    mov [ebp + H_MODRM], al
    // TEST, the F6/F7 form whose reg field is 0, has an immediate.
    mov bl, [ebp + H_OPCODE]
    or bl, 1
    cmp bl, 0xF7
    jne 6f
    test al, 0x38
    jnz 6f
    movzx ebx, byte ptr [ebp + H_OPCODE]
    and ebx, 1
    lea ebx, [ebx + ebx * 2 + 1]
    mov [ebp + IMM], bl
6:  // The mode, and the r/m field or the SIB's base, tell the displacement.
    mov bl, [ebp + H_MODRM]
    shr bl, 6
    mov bh, al
    and bh, 7
    cmp bl, 1
    jne 7f
    mov cl, 1
    jmp 8f
7:  cmp bl, 2
    je 7f
    test bl, bl
    jnz 8f
    cmp bh, 5
    jne 8f
7:  mov cl, 4
8:  // A SIB byte follows a ModRM of a memory form with r/m 4.
    cmp dl, 2
    mov dl, 4
    jne fields
    cmp bl, 3
    je fields
    cmp bh, 4
    jne fields
    mov dl, 3
    jmp store_part
fields:
    // The displacement's and the immediate's bytes follow, if any.
    mov al, cl
    add al, [ebp + IMM]
    mov [ebp + FLEFT], al
    xor edx, edx
    test al, al
    jz store_part
    mov dl, 4
    test cl, cl
    jnz store_part
    inc edx
store_part:
    mov [ebp + PART], dl
    mov al, dl
    shl al, 3
    or al, [ebp + FAT]
    mov [ebp + H_PLACE], al
    // The weights: the part, 6 and 7 for a field's bytes after its first.
    cmp dl, 4
    jb 1f
    cmp byte ptr [ebp + FAT], 0
    je 1f
    add dl, 2
1:  mov [ebp + WSET], edx
    jmp byte_loop


// shift_settled_bytes: while the ends share their top byte, the code
// register takes the next stream byte (read_byte: a zero past the stream),
// up to the three zeros after the stream. Keeps ebx and ecx.
shift_settled_bytes:
    mov eax, [ebp + LOW]
    xor eax, [ebp + HIGH]
    shr eax, 24
    jnz 2f
    mov eax, [ebp + CAP]
    add eax, 3
    cmp [ebp + AT], eax
    jae refuse_in_call
    mov eax, [ebp + AT]
    xor edx, edx
    cmp eax, [ebp + CAP]
    jae 1f
    mov edx, [ebp + IN]
    movzx edx, byte ptr [edx + eax]
1:  shl dword ptr [ebp + CODE], 8
    or [ebp + CODE], edx
    inc dword ptr [ebp + AT]
    shl dword ptr [ebp + LOW], 8
    shl dword ptr [ebp + HIGH], 8
    or byte ptr [ebp + HIGH], 0xFF
    jmp shift_settled_bytes
2:  ret

// squash(eax): the logistic function at eax / 256, between the points
// interpolated and rounded. Keeps ecx and edx.
squash:
    push ecx
    push edx
    mov ecx, 2047
    cmp eax, ecx
    cmovg eax, ecx
    neg ecx
    cmp eax, ecx
    cmovl eax, ecx
    mov ecx, eax
    sar ecx, 7                           // the point's index less 16
    and eax, 127
    movsx edx, word ptr [ebp + ecx * 2 + PTS + 34]
    movsx ecx, word ptr [ebp + ecx * 2 + PTS + 32]
    sub edx, ecx
    imul eax, edx
    add eax, 64
    sar eax, 7
    add eax, ecx
    pop edx
    pop ecx
    ret

#if defined(_WIN32)
// The Windows player's start-up code (frontend/packed_start_windows.cpp has
// the same in C++, which the build uses without XM_ASSEMBLY_DECODER): unpack
// the image, undo the code transform, bind the imports, hand the work area
// on to the song's unpacking, enter the program. A damaged stream or a
// missing DLL or function ends the process with status 1. The fields of the
// record (packing/packed_start.h):
#define PS_LOAD_LIBRARY 0
#define PS_GET_PROC_ADDRESS 4
#define PS_IMPORTS 12
#define PS_IMAGE_START 16
#define PS_IMAGE_SIZE 20
#define PS_PACKED_DATA 24
#define PS_PACKED_SIZE 28
#define PS_WORK_AREA 32
#define PS_CODE_SIZE 40

    .globl _packed_player_start
_packed_player_start:
    pushad                               // the system's registers, for a return
    mov esi, offset _packed_start
    mov eax, [esi + PS_IMAGE_SIZE]
    test eax, eax
    jz enter                             // not packed: the system bound it all
    push dword ptr [esi + PS_WORK_AREA]
    push dword ptr [esi + PS_PACKED_SIZE]
    push dword ptr [esi + PS_PACKED_DATA]
    push eax
    push dword ptr [esi + PS_IMAGE_START]
    call SYMBOL(UNPACK_CONTEXT_NAME)
    add esp, 20
    test eax, eax
    jz failed

    // code_filter<false> (packing/code_filter.h): the targets of E8, E9
    // and 0F 8x, stored from the code's start, back to relative ones.
    mov edi, [esi + PS_IMAGE_START]
    mov ebx, [esi + PS_CODE_SIZE]
    xor ecx, ecx                         // i
1:  lea eax, [ecx + 5]
    cmp eax, ebx
    ja 6f                                // no whole field from i on
    mov al, [edi + ecx]
    lea edx, [ecx + 1]                   // the field of E8 and E9
    cmp al, 0xE8
    je 3f
    cmp al, 0xE9
    je 3f
    cmp al, 0x0F
    jne 2f
    lea edx, [ecx + 6]
    cmp edx, ebx
    ja 2f
    mov al, [edi + ecx + 1]
    and al, 0xF0
    cmp al, 0x80
    lea edx, [ecx + 2]
    je 3f
2:  inc ecx
    jmp 1b
3:  lea ecx, [edx + 4]                   // the next instruction's offset
    mov eax, [edi + edx]
    cmp eax, ebx
    jae 4f
    sub eax, ecx                         // a target inside the code
    jmp 5f
4:  mov edx, eax                         // a value moved below 0 by the packer
    add edx, ecx
    jnc 5f
    add eax, ebx
5:  mov [edi + ecx - 4], eax
    jmp 1b
    // The program's entry and the failure, here where both jumps to them
    // are short.
enter:
    call _xm_start                       // does not return
failed:
    popad
    push 1
    pop eax
    ret
6:
    // The imports: the first slot, then per DLL its name and its functions'
    // names, each ended by a zero, the DLL's list by an empty name; its
    // slots follow each other and end with a zero slot.
    mov ebx, [esi + PS_IMPORTS]
    mov edi, [ebx]
    add ebx, 4
1:  cmp byte ptr [ebx], 0
    je 4f
    push ebx
    call [esi + PS_LOAD_LIBRARY]         // stdcall: the callee takes the argument
    test eax, eax
    jz failed
    xchg ebp, eax                        // the module
2:  inc ebx                              // past the name
    cmp byte ptr [ebx - 1], 0
    jne 2b
    cmp byte ptr [ebx], 0
    je 3f
    push ebx
    push ebp
    call [esi + PS_GET_PROC_ADDRESS]
    test eax, eax
    jz failed
    stosd
    jmp 2b
3:  inc ebx                              // past the DLL's empty name
    scasd                                // and its zero slot
    jmp 1b
4:  // The work area's memory is free from here on: the song's unpacking
    // takes it (its address and its room, in SpareArea's order).
    add esi, PS_WORK_AREA
    mov edi, offset _packed_song_spare_area
    movsd
    movsd
    jmp enter
#endif
