// zdmail: the quiz gateway, started by a web server as a CGI program.
#include "app/Main.h"

int main(int argc, char** argv) {
    return zd::RunZdMail(argc, argv);
}
