// The player's default song, composed from code. What others may use of
// The demo song's parts: the one function that builds the module.
//
// Everything is made from integers: the instruments are synthesised from a
// sine table built with integer arithmetic and from a fixed-seed noise
// generator, and the music is laid out by rules (chords, grooves, melodies).
// The same source therefore writes the same bytes on every machine and with
// every compiler.
#pragma once

#include "tools/lib/xm_writer.h"

XmModule demo_song_module();
