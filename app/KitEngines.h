#pragma once
// The engines the kit's applications may be started under, for the selector to create.

namespace zd {

// Fills the selector's creation table (engine/GenEng.h) with the standard and Windows CGI
// engines and, for a module loaded by a server, the NSAPI and ISAPI engines. The selector sits
// below the engine units in the dependency order, so the program hands it the creators before its
// form is loaded.
void UseKitEngines();

} // namespace zd
