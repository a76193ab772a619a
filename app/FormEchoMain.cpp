// formecho: shows a form's submission as the kit decodes it; uploads up to the largest read limit
// the setting holds (2 GB), since looking at large uploads is one of its uses.
#include "app/FormEcho.h"

#include <limits>

int main(int argc, char** argv) {
    return zd::RunEchoProgram(argc, argv, std::numeric_limits<std::int32_t>::max(), "formecho");
}
