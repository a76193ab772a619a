#pragma once
// Components with owners, forms and the application object: the object model the kit is built on.

#include <string>
#include <vector>

namespace zd {

// A component owns the components created with it as owner and frees them, newest first, when it
// is destroyed. Ownership is by raw pointer on purpose: this is the one layer that news and
// deletes, so that a component can be freed by its owner or on its own (it then leaves the list).
class TComponent {
public:
    explicit TComponent(TComponent* owner);
    virtual ~TComponent();
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    // Called once after the component's stored properties are set (form "streaming").
    virtual void Loaded() {}

    TComponent* Owner() const noexcept { return FOwner; }
    const std::vector<TComponent*>& Components() const noexcept { return FComponents; }
    int ComponentCount() const noexcept { return static_cast<int>(FComponents.size()); }
    const std::string& Name() const noexcept { return FName; }
    // The rename operation; virtual so that a component can follow its own name (THttpCookie).
    virtual void SetName(std::string name) { FName = std::move(name); }

    // Design time: false when the program runs; tests may set it.
    bool Designing() const noexcept { return FDesigning; }
    void SetDesigning(bool value) noexcept { FDesigning = value; }

    // Frees every owned component, newest first, leaving the list empty.
    void DestroyComponents() noexcept;

private:
    void InsertComponent(TComponent* child);
    void RemoveComponent(TComponent* child) noexcept;

    TComponent* FOwner = nullptr;
    std::vector<TComponent*> FComponents;
    std::string FName;
    bool FDesigning = false;
};

enum class TWindowState { Normal, Minimized, Maximized };

// A form never shows a window here; it keeps the state the kit sets, for the kit and for tests.
class TForm : public TComponent {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    bool Visible() const noexcept { return FVisible; }
    void Hide() noexcept { FVisible = false; }
    void Show() noexcept { FVisible = true; }
    TWindowState WindowState() const noexcept { return FWindowState; }
    void SetWindowState(TWindowState state) noexcept { FWindowState = state; }
    // Calls Loaded() on each owned component in creation order, as streaming would.
    void LoadComponents();

private:
    bool FVisible = false;
    TWindowState FWindowState = TWindowState::Normal;
};

// The application object: owns the forms, knows whether the main form shows when the loop starts,
// and whether it has been asked to terminate.
class TApplication : public TComponent {
public:
    TApplication();

    void Initialize() {}
    bool ShowMainForm() const noexcept { return FShowMainForm; }
    void SetShowMainForm(bool value) noexcept { FShowMainForm = value; }
    TForm* MainForm() const noexcept { return FMainForm; }
    // The form becomes owned by the application; the first one is the main form.
    void AddForm(TForm* form);
    const std::vector<TForm*>& Forms() const noexcept { return FForms; }
    void ForgetForm(TForm* form) noexcept;
    // Frees the forms, newest first: those owned as components, then any other added form.
    void FreeForms() noexcept;

    bool Terminated() const noexcept { return FTerminated; }
    void Terminate() noexcept { FTerminated = true; }

private:
    bool FShowMainForm = true;
    bool FTerminated = false;
    TForm* FMainForm = nullptr;
    std::vector<TForm*> FForms;
};

// The process's application object (constructed on first use, never destroyed).
TApplication& Application();

} // namespace zd
