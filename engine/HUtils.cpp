/*
 * Keeps a cookie's name following its component's name while the two still match.
 */
#include "engine/HUtils.h"

#include "platform/SysUtils.h"

namespace zd {

void THttpCookie::SetName(std::string newName) {
    TComponent::SetName(newName);
    // Also adopts the new name at design time while the cookie has no name yet.
    if ((Designing() && FCookieName.empty()) || SameText(FCookieName, FPreviousName)) {
        FCookieName = newName;
    }
    FPreviousName = std::move(newName);
}

} // namespace zd
