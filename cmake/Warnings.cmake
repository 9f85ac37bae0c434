# The warnings that every target builds with under g++ and clang, in one list for the
# main project and the fuzz project.
set(TAVROKEEP_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
