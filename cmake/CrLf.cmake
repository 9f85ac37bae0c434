# Copies IN to OUT with every line ending in CR LF, as Windows' own editors and its
# console window expect text files:  cmake -DIN=file -DOUT=file -P cmake/CrLf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
