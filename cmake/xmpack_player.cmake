# xmpack carries the prebuilt player without a song inside itself, so that
# it is one file: XM_EMBEDDED_PLAYER names the packed player to carry (the
# mingw build's xmplayer_nosong.exe), byte for byte. Without it, xmpack finds
# the player where the Windows build installs it; --player overrides either.
set(XM_EMBEDDED_PLAYER "" CACHE FILEPATH "The packed player without a song that xmpack carries (none: found beside it)")

function(xmpack_carry_player target)
  if(NOT XM_EMBEDDED_PLAYER)
    return()
  endif()
  set(player_cpp "${CMAKE_CURRENT_BINARY_DIR}/xmpack_player_data.cpp")
  add_custom_command(
    OUTPUT "${player_cpp}"
    COMMAND ${CMAKE_COMMAND} "-DINPUT=${XM_EMBEDDED_PLAYER}" "-DOUTPUT=${player_cpp}" -DNAME=xmpack_player
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_song.cmake"
    DEPENDS "${XM_EMBEDDED_PLAYER}" "${CMAKE_SOURCE_DIR}/cmake/embed_song.cmake"
    COMMENT "Carrying the prebuilt player in xmpack"
    VERBATIM)
  target_sources(${target} PRIVATE "${player_cpp}")
  target_compile_definitions(${target} PRIVATE XM_CARRIES_PLAYER)
endfunction()
