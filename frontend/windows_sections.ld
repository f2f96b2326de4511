/* Added to the linker's own script for the Windows player. */

/* The only unwind tables come with libgcc's 64-bit division helpers; nothing
   here unwinds (no exceptions, no debugger support), so they would be a whole
   file section of dead bytes. */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame) *(.eh_frame$*) }
}
INSERT BEFORE .text;

/* The start-up code and the unpacker, kept unpacked by the packer: the last
   section, its record first. The 9.1 MB before it take, in a packed player,
   the import list and the unpacker's work area, which is at most 9,495,104
   bytes (its table stops growing at 8 MB); they cost no file bytes, and the
   packer refuses an image whose list and work area would not fit. The song's
   unpacking takes the same work area afterwards. */
SECTIONS
{
  .unpack ALIGN(__section_alignment__) + 0x918000 :
  {
    KEEP(*(.params))
    /* The decoder's tables next, where their 32-byte alignment costs no
       padding after the code. */
    *context_unpack.cpp.obj(.rdata .rdata$*)
    *packed_start_windows.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
    *lzma_unpack.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
    *context_unpack.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
  }
}
INSERT AFTER .idata;
