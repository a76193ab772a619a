#pragma once
// THttpCookie: the cookie component. Its cookie name follows the component's name until it is
// set to something else.

#include "platform/Classes.h"

#include <cstdint>
#include <string>

namespace zd {

class THttpCookie : public TComponent {
public:
    explicit THttpCookie(TComponent* owner)
        : TComponent(owner) {}

    // Renames the component; CookieName follows when it still equals the previous name (case-blind,
    // two empty names count as equal) or, at design time, when it is empty.
    void SetName(std::string newName) override;

    const std::string& CookieName() const noexcept { return FCookieName; }
    void SetCookieName(std::string value) { FCookieName = std::move(value); }
    const std::string& Domain() const noexcept { return FDomain; }
    void SetDomain(std::string value) { FDomain = std::move(value); }
    const std::string& Path() const noexcept { return FPath; }
    void SetPath(std::string value) { FPath = std::move(value); }
    bool Secure() const noexcept { return FSecure; }
    void SetSecure(bool value) noexcept { FSecure = value; }
    bool Coded() const noexcept { return FCoded; }
    void SetCoded(bool value) noexcept { FCoded = value; }
    std::int32_t CodeKey() const noexcept { return FCodeKey; }
    void SetCodeKey(std::int32_t value) noexcept { FCodeKey = value; }

private:
    std::string FCookieName;
    std::string FDomain;
    std::string FPath;
    bool FSecure = false;
    bool FCoded = false;
    std::int32_t FCodeKey = 0;
    std::string FPreviousName;
};

} // namespace zd
