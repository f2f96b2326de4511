// The banner's three lines after the rule: the song line, the party line and
// the competition line. The player writes these unless its packed song carries
// lines of its own (packed_song_banner), which xmpack stores as the text
// exactly as it is written: each line ended by a line feed, nothing else.
#pragma once

inline constexpr char default_banner_lines[] =
    "Playing song -Velmora by Drosk/Kvantel- \n"
    "composed for demoparty Quarvelle \n"
    "32Kb-exe music compo\n";
