// THttpEngine's session objects: created by the request cycle, saved and released by
// FinishRequest.
#include "engine/HUtils.h"
#include "engine/HttpEng.h"
#include "engine/Session.h"

namespace zd {

void THttpEngine::CreateSessionObjects() {
    if (!IsActiveEngine()) {
        return;
    }
    CreateSessionCookie();
    ThreadRequestState().SessionValues.emplace();
}

void THttpEngine::CreateSessionCookie() {
    RequestState& state = ThreadRequestState();
    // A cookie left over by a request whose FinishRequest did not run is freed, not piled up.
    delete state.SessionCookie;
    auto* cookie = new THttpCookie(this);
    cookie->SetCookieName(SessionName());
    cookie->SetCoded(true);
    cookie->SetCodeKey(DefaultCodeKey);
    state.SessionCookie = cookie;
}

void THttpEngine::SaveSession() {
    RequestState& state = ThreadRequestState();
    if (!state.SessionFile.empty()) {
        static const std::vector<std::string> NoValues;
        SaveSessionFile(state.SessionFile, state.SessionValues ? *state.SessionValues : NoValues);
    }
    delete state.SessionCookie;
    state.SessionCookie = nullptr;
    state.SessionValues.reset();
    if (!state.SessionFile.empty()) {
        RestoreSessionFileDate(state.SessionFileDate);
    }
}

void THttpEngine::RestoreSessionFileDate(TDateTime date) noexcept {
    SetSessionFileDate(ThreadRequestState().SessionFile, date);
}

} // namespace zd
