// zib: the command-line front end. The full option table and dump sequence replace this
// placeholder when the front-end core lands.
#include <cstdio>

int main()
{
    std::printf("zib %s\n", ZIB_VERSION);
    return 0;
}
