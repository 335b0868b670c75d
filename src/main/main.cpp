#include "src/program.h"

int main(int argc, char** argv) {
    return velbox::program_main(argc, argv);
}
