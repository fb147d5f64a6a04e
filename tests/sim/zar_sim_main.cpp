// zar_sim: a ZAR dive computer on a pseudo-terminal (see dive_sim_main.h).
#include "tests/sim/dive_sim_main.h"

int main(int argc, char** argv)
{
    return Sim::runDiveSim(argc, argv, Sim::DiveFamily::Zar);
}
