// zdmail.so: the quiz gateway as a module that a web server speaking ISAPI or NSAPI loads. Loading
// it starts the program as starting the executable does, without a command line: the kit's start
// (app/KitEngines.h) with the form TForm1, whose engine selector creates the NSAPI and the ISAPI
// engine. The server then calls the exports (serverapi/Isapiexp, serverapi/Nsapiexp) on its own
// threads.

#include "app/KitEngines.h"
#include "app/Main.h"
#include "engine/HttpEng.h"
#include "platform/Module.h"

#include <exception>

namespace {

// Runs while the server loads the module; an exception here would end the server's process.
// The form is not freed when the module is unloaded: servers unload at their end, and the engines
// may still be in the middle of their threads' requests until then.
__attribute__((constructor)) void LoadZdMailModule() {
    try {
        zd::SetIsLibrary(true);
        zd::StartKitProgram([](zd::TComponent* owner) { return new zd::TForm1(owner); });
    } catch (const std::exception& error) {
        zd::WriteLogLine(std::string("ZdMailModule: the form could not be loaded: ") +
                         error.what());
    } catch (...) {
        zd::WriteLogLine("ZdMailModule: the form could not be loaded");
    }
}

} // namespace
