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
   section, its record first. The 64 KB before it take, in a packed player,
   the import list and the unpacker's work area. */
SECTIONS
{
  .unpack ALIGN(__section_alignment__) + 0x10000 :
  {
    KEEP(*(.params))
    *packed_start_windows.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
    *lzma_unpack.cpp.obj(.text .text$* .rdata .rdata$* .data .data$*)
  }
}
INSERT AFTER .idata;
