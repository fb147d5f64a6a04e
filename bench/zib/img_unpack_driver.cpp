// img_unpack of one image into one directory, quiet, in a process of its own: the figures of
// /usr/bin/time -v are then the command's, next to those of `mcopy -s -n -i <image> ::* <dir>`.
// Exits with 0 when the command returned 0, else 1.
#include "zib/FatImageCommands.h"
#include "zib/Options.h"

#include "Common/debug.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <image> <directory>\n", argv[0]);
        return 2;
    }
    Vermila::setDebugLevel(LOG_LEVEL_ERROR);
    quiet = 1;
    return img_unpack(argv[1], argv[2]) == 0 ? 0 : 1;
}
