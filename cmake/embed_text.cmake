# Writes a C++ source that defines the bytes of the file IN as the char array SYMBOL (with
# a terminating NUL not counted in SYMBOL##Size), so the program carries the text itself.
file(READ ${IN} HEX HEX)
string(LENGTH "${HEX}" HEX_LEN)
math(EXPR SIZE "${HEX_LEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" BYTES "${BYTES}")
get_filename_component(NAME ${IN} NAME)
set(CONTENT "// Generated at build time from ${NAME}.\n#include <cstddef>\nnamespace tolvane {\nextern const unsigned char ${SYMBOL}[];\nextern const std::size_t ${SYMBOL}Size;\nconst unsigned char ${SYMBOL}[] = {\n${BYTES}0x00};\nconst std::size_t ${SYMBOL}Size = ${SIZE};\n}  // namespace tolvane\n")
file(WRITE ${OUT} "${CONTENT}")
