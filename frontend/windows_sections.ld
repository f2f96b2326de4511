/* Added to the linker's own script for the Windows player. */

/* The only unwind tables come with libgcc's 64-bit division helpers; nothing
   here unwinds (no exceptions, no debugger support), so they would be a whole
   file section of dead bytes. */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame) *(.eh_frame$*) }
}
INSERT BEFORE .text;

/* The start-up code and the unpacker, kept unpacked by the packer: the first
   section, at a 64 KB boundary so that it can become the start of a packed
   player's memory, with room for that player's headers before its record.
   The program proper follows 4 MB further on: the packed player's file
   bytes (this section, the packed image and the song) take the memory
   between, and the import list and the unpacker's work area come after the
   program (the packer reserves them). */
SECTIONS
{
  .unpack __image_base__ + 0x10000 :
  {
    /* The packed player's headers: zero here (not the padding code sections
       get), so that the packer can check that the room is free. Their size
       in the packed player's layout (exe_pack refuses an image whose room
       and record are not zero), which places the record right after. */
    FILL(0)
    . += 0xC4;
    KEEP(*(.params))
    /* The decoder's tables next (4-byte aligned, as the record and the
       code are: no padding between). */
    *context_unpack.cpp.obj(.rdata .rdata$*)
    *packed_start_windows.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
    *lzma_unpack.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
    *context_unpack.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
    *context_unpack_i686.S.obj(.text)
  }
}
INSERT BEFORE .text;
