# Writes the room-use vocabulary as the bytes of a C++ array initialiser, so the library never reads
# it from disk at run time; the compiler then checks its size and form (src/room_use.cpp).
# Called with -DIN=<text file> -DOUT=<file>.
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from the room-use vocabulary; do not edit.\n${bytes}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
