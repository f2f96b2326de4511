/* Added to the linker's own script for the Windows player. The only unwind
   tables come with libgcc's 64-bit division helpers; nothing here unwinds
   (no exceptions, no debugger support), so they would be a whole file
   section of dead bytes. */
SECTIONS
{
  /DISCARD/ : { *(.eh_frame) *(.eh_frame$*) }
}
INSERT BEFORE .text;
