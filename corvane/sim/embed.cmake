# Writes a C source that holds a file's bytes: -DINPUT=... -DOUTPUT=... -DSYMBOL=...
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _size "${_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUTPUT}" "/* Generated from ${INPUT}. */\nconst unsigned char ${SYMBOL}[] = {${_bytes}0};\nconst unsigned long ${SYMBOL}_size = ${_size};\n")
