// zib: the command-line front end. Everything but the entry point lives in zibcore.
#include "zib/DumpSequence.h"

int main(int argc, char** argv)
{
    return zib_main(argc, argv);
}
