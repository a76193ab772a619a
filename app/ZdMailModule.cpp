// zdmail.so: the quiz gateway as a module that a web server speaking ISAPI or NSAPI loads. Loading
// it does what starting the program does, without a command line: the unit start-ups, then the
// form, whose engine selector creates the NSAPI and the ISAPI engine. The server then calls the
// exports (serverapi/Isapiexp, serverapi/Nsapiexp) on its own threads.

#include "app/KitEngines.h"
#include "app/Main.h"
#include "engine/HttpEng.h"
#include "platform/Classes.h"
#include "platform/Module.h"
#include "serverapi/NSapiEng.h"

#include <exception>

namespace {

// The CGI units have nothing to decide in a module: no environment or command line is the
// server's request here.
void StartZdMailModule() {
    zd::SetIsLibrary(true);
    zd::NsapiStartup();
    zd::UseKitEngines();
    zd::Application().Initialize();
    zd::Application().AddForm(new zd::TForm1(&zd::Application()));
}

// Runs while the server loads the module; an exception here would end the server's process.
// The form is not freed when the module is unloaded: servers unload at their end, and the engines
// may still be in the middle of their threads' requests until then.
__attribute__((constructor)) void LoadZdMailModule() {
    try {
        StartZdMailModule();
    } catch (const std::exception& error) {
        zd::WriteLogLine(std::string("ZdMailModule: the form could not be loaded: ") +
                         error.what());
    } catch (...) {
        zd::WriteLogLine("ZdMailModule: the form could not be loaded");
    }
}

} // namespace
