#include "app/KitEngines.h"

#include "cgi/CgiSEng.h"
#include "cgi/CgiWEng.h"
#include "engine/GenEng.h"

namespace zd {

namespace {

template <typename Engine>
THttpEngine* CreateCgiEngine(TComponent* owner, const TEngineSettings& s,
                             const TCgiEngineSettings& cgi) {
    return Engine::CreateWithSettings(
        owner, s.OnFirstExecRequest, s.OnExecRequest, s.OnLastExecRequest, s.OnRequestError,
        s.AutoHttpHeader, s.AutoContentType, s.AutoReadInput, s.AutoReadLimit, s.SessionName,
        s.TempDir, s.NoCache, s.BufferedOutput, cgi.AutoTerminate, cgi.CGIMode, cgi.Standalone);
}

} // namespace

void UseKitEngines() {
    TEngineCreators creators;
    creators.CreateCGIStdEngine = CreateCgiEngine<TCGIStdEngine>;
    creators.CreateCGIWinEngine = CreateCgiEngine<TCGIWinEngine>;
    SetEngineCreators(std::move(creators));
}

} // namespace zd
