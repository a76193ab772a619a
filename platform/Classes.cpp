#include "platform/Classes.h"

#include <algorithm>
#include <mutex>

namespace zd {

namespace {

// Owner lists change while a module's server threads run: each request of an engine that many
// threads share gives the engine a component of its own (the session cookie) and frees it again.
// One lock for all lists; it is taken only to change one.
std::mutex& OwnerListLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

TComponent::TComponent(TComponent* owner)
    : FOwner(owner) {
    if (FOwner) {
        FOwner->InsertComponent(this);
    }
}

TComponent::~TComponent() {
    DestroyComponents();
    if (FOwner) {
        FOwner->RemoveComponent(this);
    }
}

void TComponent::DestroyComponents() noexcept {
    for (;;) {
        TComponent* last = nullptr;
        {
            const std::lock_guard<std::mutex> hold(OwnerListLock());
            if (FComponents.empty()) {
                return;
            }
            last = FComponents.back();
        }
        // The child's destructor removes it from the list.
        delete last;
    }
}

void TComponent::InsertComponent(TComponent* child) {
    const std::lock_guard<std::mutex> hold(OwnerListLock());
    FComponents.push_back(child);
}

void TComponent::RemoveComponent(TComponent* child) noexcept {
    const std::lock_guard<std::mutex> hold(OwnerListLock());
    const auto it = std::find(FComponents.rbegin(), FComponents.rend(), child);
    if (it != FComponents.rend()) {
        FComponents.erase(std::next(it).base());
    }
}

TForm::TForm(TComponent* owner)
    : TComponent(owner) {}

TForm::~TForm() {
    // Owned components go first, while the form is still a form.
    DestroyComponents();
    Application().ForgetForm(this);
}

void TForm::LoadComponents() {
    const std::vector<TComponent*> snapshot = Components();
    for (TComponent* c : snapshot) {
        c->Loaded();
    }
}

TApplication::TApplication()
    : TComponent(nullptr) {}

void TApplication::AddForm(TForm* form) {
    FForms.push_back(form);
    if (!FMainForm) {
        FMainForm = form;
    }
}

void TApplication::ForgetForm(TForm* form) noexcept {
    FForms.erase(std::remove(FForms.begin(), FForms.end(), form), FForms.end());
    if (FMainForm == form) {
        FMainForm = nullptr;
    }
}

void TApplication::FreeForms() noexcept {
    // Each form's destructor takes it out of both lists, and may free forms it owns.
    for (;;) {
        const auto& owned = Components();
        const auto last = std::find_if(owned.rbegin(), owned.rend(), [](TComponent* c) {
            return dynamic_cast<TForm*>(c) != nullptr;
        });
        if (last == owned.rend()) {
            break;
        }
        delete *last;
    }
    while (!FForms.empty()) {
        delete FForms.back();
    }
}

TApplication& Application() {
    static TApplication* app = new TApplication();
    return *app;
}

} // namespace zd
