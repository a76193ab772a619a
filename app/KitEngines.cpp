#include "app/KitEngines.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "engine/GenEng.h"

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
    SetEngineCreators(std::move(creators));
}

} // namespace zd
