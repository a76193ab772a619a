/*
 * Wires the kit's start: the unit start-ups, chosen by IsLibrary; the engine creators, handed to
 * the selector as lambdas that forward to each engine's CreateWithSettings; then the application
 * and the form.
 */
#include "app/KitEngines.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "engine/GenEng.h"
#include "platform/Module.h"
#include "serverapi/IsapiEng.h"
#include "serverapi/NSapiEng.h"

namespace zd {

void UseKitEngines() {
    TEngineCreators creators;
    creators.CreateCGIStdEngine = [](TComponent* owner, const TEngineSettings& s,
                                     const TCgiEngineSettings& cgi) -> THttpEngine* {
        return TCGIStdEngine::CreateWithSettings(owner, s, cgi);
    };
    creators.CreateCGIWinEngine = [](TComponent* owner, const TEngineSettings& s,
                                     const TCgiEngineSettings& cgi) -> THttpEngine* {
        return TCGIWinEngine::CreateWithSettings(owner, s, cgi);
    };
    creators.CreateNSAPIEngine = [](TComponent* owner, const TEngineSettings& s) -> THttpEngine* {
        return TNSAPIEngine::CreateWithSettings(owner, s);
    };
    creators.CreateISAPIEngine = [](TComponent* owner, const TEngineSettings& s,
                                    const TIsapiEngineEvents& events) -> THttpEngine* {
        return TISAPIEngine::CreateWithSettings(owner, s, events);
    };
    // One move sets the whole table, before StartKitForm loads the form and its selector looks a
    // creator up.
    SetEngineCreators(std::move(creators));
}

TForm* StartKitProgram(const TFormMaker& makeForm) {
    if (IsLibrary()) {
        // A module has no command line and no CGI environment of its own: the server's calls are
        // its requests.
        NsapiStartup();
    } else {
        CgiWinStartup();
        CgiStdStartup();
    }
    UseKitEngines();
    return StartKitForm(makeForm);
}

TForm* StartKitForm(const TFormMaker& makeForm) {
    // Initialize comes before makeForm, so the application already exists when it is passed as the
    // form's owner.
    Application().Initialize();
    TForm* form = makeForm(&Application());
    Application().AddForm(form);
    form->LoadComponents();
    return form;
}

void StopKitProgram() noexcept {
    // A module ran neither CGI start-up, so there is nothing to shut down.
    if (IsLibrary()) {
        return;
    }
    // The standard CGI unit was started last, so it stops first, in the reverse of the start
    // order.
    CgiStdShutdown();
    CgiWinShutdown();
}

} // namespace zd
