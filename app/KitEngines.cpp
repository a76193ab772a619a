#include "app/KitEngines.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "engine/GenEng.h"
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
    SetEngineCreators(std::move(creators));
}

} // namespace zd
