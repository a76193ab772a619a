#pragma once
// The engines the kit's applications may be started under, and the one start every program on the
// kit goes through: the executables (zdmail, formecho, cgitest) and the module zdmail.so.

#include "platform/Classes.h"

#include <functional>

namespace zd {

// Fills the selector's creation table (engine/GenEng.h) with the standard and Windows CGI
// engines and, for a module loaded by a server, the NSAPI and ISAPI engines. The selector sits
// below the engine units in the dependency order, so the program hands it the creators before its
// form is loaded.
void UseKitEngines();

// Makes the program's form, owned by `owner`, with its components and their stored settings but
// not yet loaded.
using TFormMaker = std::function<TForm*(TComponent* owner)>;

// The program's start, in the one order that works, for an executable and a module alike:
// 1. the unit start-ups, before any form exists: in a module (IsLibrary) the NSAPI binding of the
//    server library; in an executable the Windows CGI unit, then the standard CGI unit, either of
//    which may hand the request to a running resident server and end the process there;
// 2. the engine creators for the selector (UseKitEngines);
// 3. the application, and the form from `makeForm`, added to the application before it is loaded
//    so that a process ended during the load frees it;
// 4. loading the form: its selector creates the engine for the way the program was started, and
//    a CGI engine serves its request right there (in NormalMode it ends the process, by
//    TProcessEnd, which RunToProcessEnd turns into the exit).
// Returns the form, which the application owns. Exceptions of the form or the engines pass.
TForm* StartKitProgram(const TFormMaker& makeForm);

// Steps 3 and 4 of StartKitProgram alone, for a program whose engines are not chosen by how the
// process was started (the FastCGI server creates its own).
TForm* StartKitForm(const TFormMaker& makeForm);

// The units' shut-down at the end of an executable's message loop (the resident server, or no
// request): the standard CGI unit, then the Windows CGI unit. Nothing in a module.
void StopKitProgram() noexcept;

} // namespace zd
