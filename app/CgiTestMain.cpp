// cgitest: the echo form with the kit's default read limit, for tests that need a small limit.
#include "app/FormEcho.h"

int main(int argc, char** argv) {
    return zd::RunEchoProgram(argc, argv, 10000, "cgitest");
}
